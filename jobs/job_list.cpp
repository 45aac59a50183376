// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/job_list.h"

#include "jobs/job_target.h"
#include "jobs/path_names.h"
#include "jobs/source_probe.h"
#include "pipeline/frame_rate_match.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

namespace {

constexpr const char* kDuplicateTitle = "Kestrel MPEG Encoder 1.1 Tundra 1.1";
constexpr const char* kDuplicateQuestion =
    "There is a same job in the list! Do you want to change?";

std::string videoText(const CurrentJob& current)
{
    char text[64];
    std::snprintf(text, sizeof text, "%ux%u, %ubpp", current.sourceWidth, current.sourceHeight,
                  current.sourceBitsPerPixel);
    return text;
}

std::int64_t fileSize(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_size;
}

// A job's paths must fit their fields (they are never cut); the display
// name is cut to fit.
bool pathsFit(const CurrentJob& current, Prompter& prompter)
{
    // Only the first field that is too long is reported. Sizes are in bytes, so a path with
    // multi-byte characters reaches the limit with fewer characters. Both callers run this before
    // changing anything, so a refusal leaves the list and the job as they were.
    const char* problem = nullptr;
    const std::string* what = nullptr;
    if (current.sourcePath.size() > kMaxRecordPath) {
        problem = "The source path is too long for the job list (at most 254 bytes):\n";
        what = &current.sourcePath;
    } else if (current.outputPath.size() > kMaxRecordPath) {
        problem = "The output path is too long for the job list (at most 254 bytes):\n";
        what = &current.outputPath;
    } else if (current.profileState.size() > kMaxRecordPath) {
        problem = "The options of this job cannot be stored:\n";
        what = &current.profileState;
    }
    if (!problem)
        return true;
    prompter.ask(BoxRequest{problem + *what, kAppTitle, BoxIcon::Exclamation, BoxButtons::Ok});
    return false;
}

} // namespace

// The first usable variable wins, and an empty one counts as unset. A relative XDG_CONFIG_HOME is
// passed over in favour of HOME. With none of them usable the path is relative, so the list then
// depends on the working directory.
std::string defaultJobListPath()
{
    if (const char* explicitPath = std::getenv("KESTREL_JOB_LIST"); explicitPath && *explicitPath)
        return std::string(explicitPath);
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/kestrel/jobList.dat";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/kestrel/jobList.dat";
    return std::string("./kestrel/jobList.dat");
}

std::string displayName(const std::string& sourcePath)
{
    std::string name = StripExtension(FileNamePart(sourcePath));
    constexpr std::size_t kMax = decltype(ConversionJob::name)::kMaxLength;
    if (name.size() > kMax) {
        // name[cut] is the first byte that would be dropped. If a two-byte character such as C3 A9
        // straddles the limit, name[cut] is A9, a continuation byte, so cut moves back one and C3
        // goes as well. Without this the name could end in half a character.
        std::size_t cut = kMax;
        // Back up over continuation bytes (10xxxxxx) to the start of the
        // character that does not fit.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name;
}

std::string targetFpsText(JobSettings& settings, float sourceFrameRate)
{
    if (settings.fixedFrameRate == 0) {
        std::int32_t code = 0;
        float ratio = 0;
        MatchFrameRate(frameRateHundredths(sourceFrameRate), &code, &ratio);
        settings.frameRateCode = code;
    }
    return fpsText(frameRateValue(settings.frameRateCode));
}

// Compares the stored text byte for byte, so two spellings of one file count as different targets.
// The first match wins. The list owns the returned job: the pointer survives growth of the list
// but not removal of that job.
ConversionJob* JobList::findJob(std::string_view targetPath)
{
    for (auto& job : m_jobs) {
        if (job->targetPath.view() == targetPath)
            return job.get();
    }
    return nullptr;
}

std::ptrdiff_t JobList::findSame(const ConversionJob& job, std::size_t hintRow) const
{
    std::vector<std::uint8_t> wanted(ConversionJob::kRecordSize);
    std::vector<std::uint8_t> record(ConversionJob::kRecordSize);
    ConversionJob key = job;
    key.status.clear();
    key.serialize(wanted.data());
    auto matches = [&](const ConversionJob& candidate) {
        ConversionJob other = candidate;
        other.status.clear();
        other.serialize(record.data());
        return record == wanted;
    };
    if (hintRow < m_jobs.size() && matches(*m_jobs[hintRow]))
        return std::ptrdiff_t(hintRow);
    for (std::size_t i = 0; i < m_jobs.size(); ++i) {
        if (matches(*m_jobs[i]))
            return std::ptrdiff_t(i);
    }
    return -1;
}

// The position in `to` counts after the job has been taken out. With A B C D, move(0, 2) first
// leaves B C D and then gives B C A D. A `to` past the end appends the job, while a bad `from`
// throws before anything is changed.
void JobList::move(std::size_t from, std::size_t to)
{
    auto job = std::move(m_jobs.at(from));
    m_jobs.erase(m_jobs.begin() + std::ptrdiff_t(from));
    m_jobs.insert(m_jobs.begin() + std::ptrdiff_t(std::min(to, m_jobs.size())), std::move(job));
}

// Compares addresses, not contents, so it finds this very object even when an identical job stands
// earlier.
std::ptrdiff_t JobList::indexOf(const ConversionJob* job) const
{
    for (std::size_t i = 0; i < m_jobs.size(); ++i) {
        if (m_jobs[i].get() == job)
            return std::ptrdiff_t(i);
    }
    return -1;
}

void JobList::remove(std::size_t index)
{
    if (index < m_jobs.size())
        m_jobs.erase(m_jobs.begin() + std::ptrdiff_t(index));
}

// Equal text settles it even for files that do not exist yet. Otherwise device and inode are
// compared, which also catches links and other spellings such as "./a.avi" for "a.avi". If either
// file cannot be examined, the answer is no.
bool sameFile(const std::string& first, const std::string& second)
{
    if (first == second)
        return true;
    struct stat a {};
    struct stat b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True means refused, the opposite sense of checkNewTarget and checkOutputFile. Writing to the
// source would destroy the input while it is being read.
bool refuseSourceAsTarget(const std::string& sourcePath, const std::string& outputPath,
                          Prompter& prompter)
{
    if (!sameFile(sourcePath, outputPath))
        return false;
    prompter.ask(BoxRequest{"The output file is the source file itself:\n" + outputPath +
                                "\nChoose another output file.",
                            kAppTitle, BoxIcon::Exclamation, BoxButtons::Ok});
    return true;
}

bool refuseBadTarget(const std::string& sourcePath, const std::string& outputPath,
                     Prompter& prompter)
{
    if (refuseSourceAsTarget(sourcePath, outputPath, prompter))
        return true;
    // A missing folder is the output-file check's to report.
    struct stat folder {};
    const std::string folderPath = FolderPart(outputPath);
    if (!folderPath.empty() && ::stat(folderPath.c_str(), &folder) != 0)
        return false;
    const std::string problem = targetPathProblem(outputPath, sourcePath);
    if (problem.empty())
        return false;
    prompter.ask(BoxRequest{escapedControls(problem) + "\nChoose another output file.", kAppTitle,
                            BoxIcon::Exclamation, BoxButtons::Ok});
    return true;
}

bool checkNewTarget(const std::string& sourcePath, const std::string& outputPath,
                    Prompter& prompter, bool titledInUseBox)
{
    return !refuseBadTarget(sourcePath, outputPath, prompter) &&
           checkOutputFile(outputPath, prompter, titledInUseBox);
}

bool checkOutputFile(const std::string& outputPath, Prompter& prompter, bool titledInUseBox)
{
    // The box's text, then what the system says (the path or its folder
    // and the reason).
    auto box = [&](const char* text, const char* title, const std::string& what, MessageId id) {
        prompter.ask(BoxRequest{std::string(text) + "\n" + escapedControls(what) + ": " +
                                    std::strerror(errno),
                                title, BoxIcon::None, BoxButtons::Ok, id});
    };
    // Never through a link or into a FIFO (whose opening would wait).
    int fd = ::open(outputPath.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        const int openErrno = errno;
        if (::lstat(outputPath.c_str(), &st) == 0) {
            errno = openErrno;
            box("This mpeg file is on using in now at somewhere.", titledInUseBox ? kAppTitle : "",
                outputPath, MessageId::TargetInUse);
            return false;
        }
        // O_EXCL: the probe file is ours alone, so deleting it loses nothing.
        fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const std::string folder = FolderPart(outputPath);
            box("Please, Check your mpeg file name.", kAppTitle,
                "the folder " + (folder.empty() ? std::string(".") : folder),
                MessageId::BadTargetName);
            return false;
        }
        ::close(fd);
        ::unlink(outputPath.c_str());
        return true;
    }
    ::close(fd);
    if (::access(outputPath.c_str(), R_OK) == 0) {
        if (prompter.ask(BoxRequest{"There is a same mpeg file! Do you want to remake?", kAppTitle,
                                    BoxIcon::Question, BoxButtons::YesNo}) != BoxAnswer::Yes)
            return false;
    }
    return true;
}

ConversionJob* JobList::makeJob(const CurrentJob& current, ProbeResult probeResult,
                                Prompter& prompter)
{
    if (!pathsFit(current, prompter))
        return nullptr;
    // Asked before the duplicate question, so a Yes there cannot remove a
    // job for a target that is refused anyway.
    if (refuseBadTarget(current.sourcePath, current.outputPath, prompter))
        return nullptr;

    if (ConversionJob* duplicate = findJob(current.outputPath)) {
        if (prompter.ask(BoxRequest{kDuplicateQuestion, kDuplicateTitle, BoxIcon::Question,
                                    BoxButtons::YesNo, MessageId::SameJob}) != BoxAnswer::Yes)
            return nullptr;
        remove(std::size_t(indexOf(duplicate)));
    }

    if (!checkOutputFile(current.outputPath, prompter))
        return nullptr;

    auto job = std::make_unique<ConversionJob>();
    const bool noAudio = current.settings.videoOnly == 1 || audioUnusable(probeResult);
    job->name.set(displayName(current.sourcePath));
    job->status.set(kStatusWaiting);
    job->videoText.set(videoText(current));
    if (!noAudio)
        job->audioText.set(audioText(current.audio.channels, current.audio.samplesPerSecond,
                                     current.audio.bitsPerSample));
    job->fpsText.set(fpsText(current.sourceFrameRate));
    job->sizeText.set(sizeText(fileSize(current.sourcePath)));
    job->durationText.set(current.sourceLengthText);
    job->videoRateText.set(videoRateText(current.settings, true));
    if (!noAudio)
        job->audioRateText.set(audioRateText(audioRateOf(current.settings)));
    job->settings = current.settings;
    job->targetFpsText.set(targetFpsText(job->settings, current.sourceFrameRate));
    job->targetPath.set(current.outputPath);
    job->sourcePath.set(current.sourcePath);
    job->outputPath.set(current.outputPath);
    job->profileState.set(current.profileState);
    if (audioUnusable(probeResult))
        job->settings.videoOnly = 1;
    // Only the choices a front end made are kept (tuning, resampling,
    // fitting, deinterlacing).
    job->settings.useParameterFile &= kFrontEndChoiceBits;

    m_jobs.push_back(std::move(job));
    return m_jobs.back().get();
}

bool JobList::refreshJob(ConversionJob& job, const CurrentJob& current, ProbeResult probeResult,
                         Prompter& prompter)
{
    if (!pathsFit(current, prompter))
        return false;
    JobSettings settings = current.settings;
    if (audioUnusable(probeResult))
        settings.videoOnly = 1;
    settings.useParameterFile &= kFrontEndChoiceBits;

    job.audioText.clear();
    if (!settings.videoOnly)
        job.audioText.set(audioText(current.audio.channels, current.audio.samplesPerSecond,
                                    current.audio.bitsPerSample));
    job.videoRateText.set(videoRateText(settings, false));
    job.audioRateText.clear();
    if (!settings.videoOnly)
        job.audioRateText.set(audioRateText(audioRateOf(settings)));
    job.targetFpsText.set(targetFpsText(settings, current.sourceFrameRate));
    job.targetPath.set(current.outputPath);
    job.sourcePath.set(current.sourcePath);
    job.outputPath.set(current.outputPath);
    job.profileState.set(current.profileState);
    job.settings = settings;
    return true;
}

std::vector<JobSettingsProblem> settingsProblems(const JobList& list)
{
    std::vector<JobSettingsProblem> problems;
    for (std::size_t row = 0; row < list.size(); ++row) {
        // The record holds the settings in the form the hand-over checks.
        std::string problem = settingsProblem(list.at(row).settings);
        if (!problem.empty())
            problems.push_back({row, std::move(problem)});
    }
    return problems;
}

// Follows links by hand so that a target that does not exist yet still resolves: the first path
// that is not a link is returned, present or not. If a link cannot be read or the chain does not
// end, the original path comes back.
std::string resolvedListPath(const std::string& path)
{
    namespace fs = std::filesystem;
    fs::path current(path);
    // More links than this in a row is a loop.
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec)))
            return current.string();
        const fs::path link = fs::read_symlink(current, ec);
        if (ec)
            return path;
        // A relative link counts from the folder that holds it. If /a/list points to ../b/list,
        // the next path is /a/../b/list.
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return path;
}

namespace {

constexpr char kNameDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// "<list>.<pid>-XXXXXX", created exclusively with mode 0666 less the umask;
// -1 when the folder refuses.
int createTemporaryList(const std::string& listPath, std::string* name)
{
    // The counter gives calls in the same clock tick different seeds, even from several threads.
    static std::atomic<unsigned> counter{0};
    const std::string prefix = listPath + "." + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t seed =
            std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) +
            std::uint64_t(counter.fetch_add(1)) * 0x9E3779B97F4A7C15ull;
        *name = prefix;
        // Takes base-62 digits from the low end of the seed. A seed of 63 gives 1, then 1, then
        // zeros: "110000".
        for (int i = 0; i < 6; ++i) {
            *name += kNameDigits[seed % 62];
            seed /= 62;
        }
        // O_EXCL makes an existing name fail rather than be overwritten, and only that failure
        // leads to another try. Other errors return at once with errno intact for the message in
        // save.
        const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The process id of a temporary list's name, or 0 when the name is not one.
pid_t temporaryListOwner(std::string_view fileName, std::string_view listName)
{
    // The shortest possible name adds nine characters to the list's: a dot, one digit, a dash and
    // six random characters.
    if (fileName.size() < listName.size() + 9 || !fileName.starts_with(listName) ||
        fileName[listName.size()] != '.')
        return 0;
    std::string_view rest = fileName.substr(listName.size() + 1);
    const std::size_t dash = rest.find('-');
    // In "jobList.dat.4711-a0Bc9Z" the rest is 11 characters with the dash at 4, and 4 + 7 = 11,
    // so it fits and gives 4711. At most nine digits are accepted, which keeps the number within
    // 32 bits.
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() != dash + 7)
        return 0;
    pid_t pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    // strchr also finds the terminating zero of the digit string, so a zero byte has to be ruled
    // out separately.
    for (char c : rest.substr(dash + 1)) {
        if (std::strchr(kNameDigits, c) == nullptr || c == 0)
            return 0;
    }
    return pid;
}

} // namespace

void removeStaleTemporaryLists(const std::string& listPath)
{
    namespace fs = std::filesystem;
    const fs::path real(resolvedListPath(listPath));
    const std::string listName = real.filename().string();
    fs::path folder = real.parent_path();
    if (folder.empty())
        folder = ".";
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t pid = temporaryListOwner(name, listName);
        if (pid <= 0 || pid == ::getpid())
            continue;
        // Alive, or not ours to judge: left alone.
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        std::error_code statError;
        if (!it->is_regular_file(statError) || statError)
            continue;
        const auto modified = fs::last_write_time(it->path(), statError);
        if (statError || now - modified < std::chrono::minutes(1))
            continue;
        fs::remove(it->path(), statError);
    }
}

bool JobList::save(const std::string& path, std::string* error) const
{
    namespace fs = std::filesystem;
    auto failed = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return false;
    };
    if (m_partialBytes != 0) {
        if (error)
            *error = "the job list " + path + " ends with a partial record (" +
                     std::to_string(m_partialBytes) +
                     " bytes) that a save would drop; it is left as it is. Move the file aside "
                     "or cut it to whole records of 1332 bytes.";
        return false;
    }
    // A link stays a link: the real file is replaced, beside itself.
    const std::string real = resolvedListPath(path);
    const fs::path target(real);
    std::error_code ec;
    if (target.has_parent_path())
        fs::create_directories(target.parent_path(), ec);

    struct stat existing {};
    const bool exists = ::stat(real.c_str(), &existing) == 0;
    std::string temporary;
    const int fd = createTemporaryList(real, &temporary);
    if (fd < 0)
        return failed("cannot write the job list " + path);
    std::vector<std::uint8_t> record(ConversionJob::kRecordSize);
    bool ok = true;
    for (const auto& job : m_jobs) {
        job->serialize(record.data());
        std::size_t done = 0;
        while (ok && done < record.size()) {
            const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ok = false;
            else
                done += std::size_t(n);
        }
        if (!ok)
            break;
    }
    // The list keeps the mode it had (a private list stays private).
    if (ok && exists)
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    if (ok)
        ok = ::fsync(fd) == 0;
    const int savedErrno = errno;
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        errno = savedErrno;
        ::unlink(temporary.c_str());
        return failed("cannot write the job list " + path);
    }
    if (::rename(temporary.c_str(), real.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        errno = renameErrno;
        return failed("cannot replace the job list " + path);
    }
    return true;
}

void JobList::load(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return;
    std::vector<std::uint8_t> record(ConversionJob::kRecordSize);
    std::size_t got = 0;
    while ((got = std::fread(record.data(), 1, record.size(), file)) == record.size()) {
        auto job = std::make_unique<ConversionJob>();
        job->deserialize(record.data());
        m_jobs.push_back(std::move(job));
    }
    // A read error part way counts like a partial record: what follows is
    // unknown, so no save may replace it.
    m_partialBytes = got;
    if (got == 0 && std::ferror(file))
        m_partialBytes = 1;
    std::fclose(file);
}

} // namespace kestrel
