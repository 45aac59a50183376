#include "jobs/job_list.h"

#include "jobs/path_names.h"
#include "pipeline/frame_rate_match.h"

#include <cerrno>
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

bool NoUsableAudio(int probeResult)
{
    return probeResult == kProbeNoAudio || probeResult == kProbeBadAudio;
}

std::string VideoText(const CurrentJob& current)
{
    char text[64];
    std::snprintf(text, sizeof text, "%ux%u, %ubpp", current.sourceWidth, current.sourceHeight,
                  current.sourceBitsPerPixel);
    return text;
}

std::int64_t FileSize(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_size;
}

// A job's texts must fit their fields; paths are never cut.
bool TextsFit(const CurrentJob& current, EncoderOwner& owner)
{
    const std::string name = StripExtension(FileNamePart(current.sourcePath));
    const char* problem = nullptr;
    std::string what;
    if (current.sourcePath.size() > 254) {
        problem = "The source path is too long for the job list (at most 254 characters):\n%s";
        what = current.sourcePath;
    } else if (current.outputPath.size() > 254) {
        problem = "The output path is too long for the job list (at most 254 characters):\n%s";
        what = current.outputPath;
    } else if (name.size() > 31) {
        problem = "The source file name is too long for the job list (at most 31 characters "
                  "without its extension):\n%s";
        what = name;
    } else if (current.profileState.size() > 254) {
        problem = "The options of this job cannot be stored:\n%s";
        what = current.profileState;
    }
    if (!problem)
        return true;
    char text[1024];
    std::snprintf(text, sizeof text, problem, what.c_str());
    owner.OnMessageBox(text, kAppTitle, BoxIcon::Exclamation, BoxButtons::Ok);
    return false;
}

} // namespace

std::string DefaultJobListPath()
{
    if (const char* explicitPath = std::getenv("KESTREL_JOB_LIST"); explicitPath && *explicitPath)
        return std::string(explicitPath);
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/kestrel/jobList.dat";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/kestrel/jobList.dat";
    return std::string("./kestrel/jobList.dat");
}

std::string TargetFpsText(JobSettings& settings, float sourceFrameRate)
{
    if (settings.fixedFrameRate == 0) {
        std::int32_t code = 0;
        float ratio = 0;
        MatchFrameRate(static_cast<std::int32_t>(sourceFrameRate * 100), &code, &ratio);
        settings.frameRateCode = code;
    }
    return FpsText(FrameRateValue(settings.frameRateCode));
}

ConversionJob* JobList::FindJob(std::string_view targetPath)
{
    for (auto& job : jobs_) {
        if (job->targetPath.view() == targetPath)
            return job.get();
    }
    return nullptr;
}

std::ptrdiff_t JobList::IndexOf(const ConversionJob* job) const
{
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        if (jobs_[i].get() == job)
            return std::ptrdiff_t(i);
    }
    return -1;
}

void JobList::Remove(std::size_t index)
{
    if (index < jobs_.size())
        jobs_.erase(jobs_.begin() + std::ptrdiff_t(index));
}

bool CheckOutputFile(const std::string& outputPath, EncoderOwner& owner, bool titledInUseBox)
{
    int fd = ::open(outputPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        if (::stat(outputPath.c_str(), &st) == 0) {
            owner.OnMessageBox("This mpeg file is on using in now at somewhere.",
                               titledInUseBox ? kAppTitle : "", BoxIcon::None, BoxButtons::Ok);
            return false;
        }
        // O_EXCL: the probe file is ours alone, so deleting it loses nothing.
        fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            owner.OnMessageBox("Please, Check your mpeg file name.", kAppTitle, BoxIcon::None,
                               BoxButtons::Ok);
            return false;
        }
        ::close(fd);
        ::unlink(outputPath.c_str());
        return true;
    }
    ::close(fd);
    if (::access(outputPath.c_str(), R_OK) == 0) {
        if (owner.OnMessageBox("There is a same mpeg file! Do you want to remake?", kAppTitle,
                               BoxIcon::Question, BoxButtons::YesNo) != BoxAnswer::Yes)
            return false;
    }
    return true;
}

ConversionJob* JobList::MakeJob(const CurrentJob& current, int probeResult, EncoderOwner& owner)
{
    if (!TextsFit(current, owner))
        return nullptr;

    if (ConversionJob* duplicate = FindJob(current.outputPath)) {
        if (owner.OnMessageBox("There is a same job in the list! Do you want to change?",
                               kDuplicateTitle, BoxIcon::Question,
                               BoxButtons::YesNo) != BoxAnswer::Yes)
            return nullptr;
        Remove(std::size_t(IndexOf(duplicate)));
    }

    if (!CheckOutputFile(current.outputPath, owner))
        return nullptr;

    auto job = std::make_unique<ConversionJob>();
    const bool noAudio = current.settings.videoOnly == 1 || NoUsableAudio(probeResult);
    job->name.Set(StripExtension(FileNamePart(current.sourcePath)));
    job->status.Set(kStatusWaiting);
    job->videoText.Set(VideoText(current));
    if (!noAudio)
        job->audioText.Set(AudioText(current.audioFormat.nChannels,
                                     current.audioFormat.nSamplesPerSec,
                                     current.audioFormat.wBitsPerSample));
    job->fpsText.Set(FpsText(current.sourceFrameRate));
    job->sizeText.Set(SizeText(FileSize(current.sourcePath)));
    job->durationText.Set(current.sourceLengthText);
    job->videoRateText.Set(VideoRateText(current.settings, true));
    if (!noAudio)
        job->audioRateText.Set(AudioRateText(AudioRateOf(current.settings)));
    job->settings = current.settings;
    job->targetFpsText.Set(TargetFpsText(job->settings, current.sourceFrameRate));
    job->targetPath.Set(current.outputPath);
    job->sourcePath.Set(current.sourcePath);
    job->outputPath.Set(current.outputPath);
    job->profileState.Set(current.profileState);
    if (NoUsableAudio(probeResult))
        job->settings.videoOnly = 1;
    // Only the choices a front end made are kept (the resampling bit).
    job->settings.useParameterFile &= kResampleFilterBit;

    jobs_.push_back(std::move(job));
    return jobs_.back().get();
}

bool JobList::RefreshJob(ConversionJob& job, const CurrentJob& current, int probeResult,
                         EncoderOwner& owner)
{
    if (!TextsFit(current, owner))
        return false;
    JobSettings settings = current.settings;
    if (NoUsableAudio(probeResult))
        settings.videoOnly = 1;
    settings.useParameterFile &= kResampleFilterBit;

    job.audioText.Clear();
    if (!settings.videoOnly)
        job.audioText.Set(AudioText(current.audioFormat.nChannels,
                                    current.audioFormat.nSamplesPerSec,
                                    current.audioFormat.wBitsPerSample));
    job.videoRateText.Set(VideoRateText(settings, false));
    job.audioRateText.Clear();
    if (!settings.videoOnly)
        job.audioRateText.Set(AudioRateText(AudioRateOf(settings)));
    job.targetFpsText.Set(TargetFpsText(settings, current.sourceFrameRate));
    job.targetPath.Set(current.outputPath);
    job.sourcePath.Set(current.sourcePath);
    job.outputPath.Set(current.outputPath);
    job.profileState.Set(current.profileState);
    job.settings = settings;
    return true;
}

bool JobList::Save(const std::string& path, std::string* error) const
{
    namespace fs = std::filesystem;
    auto failed = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return false;
    };
    const fs::path target(path);
    std::error_code ec;
    if (target.has_parent_path())
        fs::create_directories(target.parent_path(), ec);

    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return failed("cannot write the job list " + path);
    std::vector<std::uint8_t> record(ConversionJob::kRecordSize);
    bool ok = true;
    for (const auto& job : jobs_) {
        job->Serialize(record.data());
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
    if (ok)
        ok = ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    const int savedErrno = errno;
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        errno = savedErrno;
        ::unlink(temporary.c_str());
        return failed("cannot write the job list " + path);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        errno = renameErrno;
        return failed("cannot replace the job list " + path);
    }
    return true;
}

void JobList::Load(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return;
    std::vector<std::uint8_t> record(ConversionJob::kRecordSize);
    while (std::fread(record.data(), 1, record.size(), file) == record.size()) {
        auto job = std::make_unique<ConversionJob>();
        job->Deserialize(record.data());
        jobs_.push_back(std::move(job));
    }
    std::fclose(file);
}

} // namespace kestrel
