#include "cli/commands.h"

#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_list.h"
#include "jobs/job_options.h"
#include "jobs/path_names.h"
#include "pipeline/frame_rate_match.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace kestrel::cli {

namespace {

// Remembers the last message box text while passing everything on.
class CapturingOwner : public ConsoleOwner {
public:
    using ConsoleOwner::ConsoleOwner;
    BoxAnswer OnMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                           BoxButtons buttons) override
    {
        lastBox = std::string(text);
        return ConsoleOwner::OnMessageBox(text, title, icon, buttons);
    }
    std::string lastBox;
};

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::string AbsolutePath(const std::string& path)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

int ExitStatus(int code)
{
    return code < 0 ? -code : code;
}

// The job list file, locked for the whole read-modify-write so concurrent
// commands on one list do not lose each other's changes.
class LockedJobList {
public:
    explicit LockedJobList(const std::string& path) : path_(path)
    {
        std::error_code ec;
        const std::filesystem::path p(path);
        if (p.has_parent_path())
            std::filesystem::create_directories(p.parent_path(), ec);
        lockFd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lockFd_ >= 0)
            ::flock(lockFd_, LOCK_EX);
        list.Load(path);
    }
    ~LockedJobList()
    {
        if (lockFd_ >= 0)
            ::close(lockFd_);
    }
    bool Save()
    {
        std::string error;
        if (list.Save(path_, &error))
            return true;
        std::cerr << "kestrel: " << error << '\n';
        return false;
    }
    JobList list;

private:
    std::string path_;
    int lockFd_ = -1;
};

std::string JobListPath(const CommonOptions& common)
{
    return common.jobList.empty() ? DefaultJobListPath() : common.jobList;
}

int ProfileNumber(const std::string& name)
{
    static const char* const kNames[kProfileCount] = {
        "auto", "internet-low", "half-screen", "full-screen", "ntsc", "pal", "vcd"};
    for (int i = 0; i < kProfileCount; ++i) {
        if (name == kNames[i])
            return i;
    }
    return -1;
}

int FrameRateIndex(const std::string& rate)
{
    static const char* const kRates[5] = {"23.976", "24", "25", "29.97", "30"};
    for (int i = 0; i < 5; ++i) {
        if (rate == kRates[i])
            return i;
    }
    return -1;
}

// The Options dialog's controls operated as the options ask. False after
// the owner was told why a choice cannot be made.
bool ApplyChoices(OptionsModel& options, const JobChoices& choices, EncoderOwner& owner)
{
    auto refuse = [&](const std::string& text) {
        owner.OnMessageBox(text, kAppTitle, BoxIcon::None, BoxButtons::Ok);
        return false;
    };
    if (choices.profile)
        options.ClickProfile(ProfileNumber(*choices.profile));
    if (choices.videoOnly)
        options.SetVideoOnly(true);
    if (choices.stereo) {
        if (*choices.stereo)
            options.ClickStereo();
        else
            options.ClickMono();
    }
    if (choices.audioKbps) {
        int button = -1;
        for (int i = 0; i < 6; ++i) {
            if (kAudioButtonKbps[i] == *choices.audioKbps)
                button = i;
        }
        if (button < 0 || !options.AudioRateEnabled(button))
            return refuse("The audio bit rate " + std::to_string(*choices.audioKbps) +
                          " kbit/s cannot be chosen with " +
                          (options.videoOnly() ? std::string("Make Video Only")
                           : options.audioModeButton() == kAudioModeMono ? std::string("Mono")
                                                                         : std::string("Stereo")) +
                          ".");
        options.ClickAudioRate(button);
    }
    if (choices.frameRate)
        options.SelectFrameRate(FrameRateIndex(*choices.frameRate));
    if (choices.crop) {
        const auto x = choices.crop->find('x');
        if (x == std::string::npos)
            return refuse("The crop size must be given as WIDTHxHEIGHT.");
        options.SetCrop(true, choices.crop->substr(0, x), choices.crop->substr(x + 1));
    }
    return true;
}

// The resampling choice into useParameterFile; without the option the
// setting stays as it was.
void ApplyResampling(const JobChoices& choices, JobSettings& settings)
{
    if (!choices.resample)
        return;
    if (*choices.resample == "filter")
        settings.useParameterFile |= kResampleFilterBit;
    else
        settings.useParameterFile &= ~kResampleFilterBit;
}

// The probe after the Options dialog, with its settings as inputs.
int ProbeWithChoices(CurrentJob& current, EncoderOwner& owner)
{
    EncoderSettings settings;
    settings.videoRateKB = std::uint32_t(current.settings.videoRateKB);
    settings.audioBitrateKbps =
        current.settings.videoOnly ? 0u : std::uint32_t(AudioRateOf(current.settings));
    settings.videoCdFormat = current.settings.videoCdFormat;
    settings.videoOnly = current.settings.videoOnly;
    return ProbeSource(current, settings, owner);
}

SourceFacts FactsOf(const CurrentJob& current)
{
    SourceFacts facts;
    facts.width = current.sourceWidth;
    facts.height = current.sourceHeight;
    facts.frameRate = current.sourceFrameRate;
    // As the dialog's own audio check: stereo only for audio the AVI
    // service can deliver, in two channels.
    const AudioDelivery& audio = current.audioDelivery;
    const bool usable = current.audioFound && (audio.kind == AudioDelivery::Kind::Direct ||
                                               audio.kind == AudioDelivery::Kind::Decoded);
    facts.stereo = usable && audio.channels == 2;
    return facts;
}

// A job made as Add makes it: probe, Options dialog rules, probe again.
struct PreparedJob {
    CurrentJob current;
    int probeResult = 0;
    int exitStatus = 0; // non-zero: no job
};

PreparedJob PrepareJob(const std::string& sourceArgument, const JobChoices& choices,
                       EncoderOwner& owner)
{
    PreparedJob prepared;
    CurrentJob& current = prepared.current;
    const std::string source = AbsolutePath(sourceArgument);
    const std::string extension = ExtensionPart(source);
    if (extension != ".avi" && extension != ".AVI") {
        owner.OnMessageBox("You have to choose an avi file...", kAppTitle, BoxIcon::None,
                           BoxButtons::Ok);
        prepared.exitStatus = kExitUsage;
        return prepared;
    }
    current.sourcePath = source;
    current.outputPath =
        choices.output ? AbsolutePath(*choices.output) : StripExtension(source) + ".mpg";
    // The exchange values of a new job.
    current.settings = JobSettings{};
    current.settings.fixedFrameRate = 0;
    current.settings.videoKbps = -1;
    current.settings.audioRateIndex = -1;

    EncoderSettings probeSettings;
    probeSettings.videoRateKB = 0;
    probeSettings.audioBitrateKbps = 0;
    const int first = ProbeSource(current, probeSettings, owner);
    if (first == kProbeUnusable) {
        prepared.exitStatus = ExitStatus(first);
        return prepared;
    }
    std::int32_t code = 1;
    float ratio = 1;
    MatchFrameRate(static_cast<std::int32_t>(current.sourceFrameRate * 100), &code, &ratio);
    current.settings.frameRateCode = code;

    OptionsModel options(FactsOf(current), "", current.settings, false);

    if (!ApplyChoices(options, choices, owner)) {
        prepared.exitStatus = kExitUsage;
        return prepared;
    }

    std::string profileState;
    if (!options.Accept(owner, &current.settings, &profileState)) {
        prepared.exitStatus = kExitUsage;
        return prepared;
    }
    current.profileState = profileState;
    current.settings.useParameterFile = 0;
    ApplyResampling(choices, current.settings);

    prepared.probeResult = ProbeWithChoices(current, owner);
    if (prepared.probeResult != kProbeOk && prepared.probeResult != kProbeNoAudio &&
        prepared.probeResult != kProbeBadAudio)
        prepared.exitStatus = ExitStatus(prepared.probeResult);
    return prepared;
}

void PrintJobs(const JobList& list, bool json)
{
    static const char* const kTitles[ConversionJob::kColumnCount] = {
        "Name",       "Status",     "Video",      "Audio",           "fps", "Size", "Duration",
        "Video rate", "Audio rate", "Target fps", "Target full path"};
    static const char* const kKeys[ConversionJob::kColumnCount] = {
        "name",     "status",    "video",     "audio",     "fps",       "size",
        "duration", "videoRate", "audioRate", "targetFps", "targetPath"};
    if (json) {
        std::cout << "[";
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ConversionJob& job = *list.jobs()[i];
            std::cout << (i ? ",\n " : "\n ") << "{\"row\": " << i + 1;
            for (int c = 0; c < ConversionJob::kColumnCount; ++c)
                std::cout << ", \"" << kKeys[c] << "\": " << JsonString(job.Column(c));
            std::cout << ", \"sourcePath\": " << JsonString(job.sourcePath.view())
                      << ", \"profileState\": " << JsonString(job.profileState.view())
                      << ", \"settings\": [";
            for (int s = 0; s < JobSettings::kCount; ++s)
                std::cout << (s ? ", " : "") << job.settings[s];
            std::cout << "]}";
        }
        std::cout << (list.size() ? "\n]\n" : "]\n");
        return;
    }
    std::size_t widths[ConversionJob::kColumnCount];
    for (int c = 0; c < ConversionJob::kColumnCount; ++c) {
        widths[c] = std::string_view(kTitles[c]).size();
        for (const auto& job : list.jobs())
            widths[c] = std::max(widths[c], job->Column(c).size());
    }
    auto row = [&](auto cell, const std::string& number) {
        std::cout << number;
        for (int c = 0; c < ConversionJob::kColumnCount; ++c) {
            std::string text(cell(c));
            if (c + 1 < ConversionJob::kColumnCount)
                text.resize(widths[c], ' ');
            std::cout << "  " << text;
        }
        std::cout << '\n';
    };
    row([](int c) { return std::string_view(kTitles[c]); }, " #");
    for (std::size_t i = 0; i < list.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%2zu", i + 1);
        row([&](int c) { return list.jobs()[i]->Column(c); }, number);
    }
}

} // namespace

int RunProbe(const ProbeOptions& options)
{
    CapturingOwner owner(false, Verbosity::Normal);
    CurrentJob job;
    job.sourcePath = options.source;
    EncoderSettings settings;
    settings.videoRateKB = 0;
    settings.audioBitrateKbps = 0;
    settings.videoOnly = 0;
    const int result = ProbeSource(job, settings, owner);
    const std::string message = result == 0 ? std::string() : owner.lastBox;
    const bool audio = job.audioFound;
    if (options.json) {
        std::ostringstream out;
        out << "{\"result\": " << result << ", \"message\": " << JsonString(message)
            << ", \"width\": " << job.sourceWidth << ", \"height\": " << job.sourceHeight
            << ", \"bitsPerPixel\": " << job.sourceBitsPerPixel
            << ", \"frameRate\": " << job.sourceFrameRate << ", \"frames\": " << job.sourceFrames
            << ", \"lengthSeconds\": " << job.sourceLengthSeconds
            << ", \"videoKbps\": " << (job.settings.videoKbps < 0 ? 0 : job.settings.videoKbps)
            << ", \"videoCodec\": " << JsonString(job.videoCodec)
            << ", \"videoAction\": " << JsonString(job.videoAction) << ", \"audio\": ";
        if (audio)
            out << "{\"channels\": " << job.audioFormat.nChannels
                << ", \"samplesPerSecond\": " << job.audioFormat.nSamplesPerSec
                << ", \"bitsPerSample\": " << job.audioFormat.wBitsPerSample
                << ", \"formatTag\": " << job.audioFormat.wFormatTag
                << ", \"codec\": " << JsonString(job.audioDelivery.codec)
                << ", \"action\": " << JsonString(job.audioDelivery.action) << "}";
        else
            out << "null";
        out << "}";
        std::cout << out.str() << '\n';
    } else {
        std::cout << "result: " << result << '\n'
                  << "message: " << CleanLogLine(message) << '\n'
                  << "width: " << job.sourceWidth << '\n'
                  << "height: " << job.sourceHeight << '\n'
                  << "bitsPerPixel: " << job.sourceBitsPerPixel << '\n'
                  << "frameRate: " << job.sourceFrameRate << '\n'
                  << "frames: " << job.sourceFrames << '\n'
                  << "lengthSeconds: " << job.sourceLengthSeconds << '\n'
                  << "videoKbps: " << (job.settings.videoKbps < 0 ? 0 : job.settings.videoKbps)
                  << '\n';
        if (!job.videoCodec.empty())
            std::cout << "video: " << job.videoCodec << ", " << job.videoAction << '\n';
        if (audio)
            std::cout << "audio: " << job.audioFormat.nChannels << " channels, "
                      << job.audioFormat.nSamplesPerSec << " Hz, " << job.audioFormat.wBitsPerSample
                      << " bit, format tag " << job.audioFormat.wFormatTag << ", "
                      << job.audioDelivery.codec << ", " << job.audioDelivery.action << '\n';
        else
            std::cout << "audio: none\n";
    }
    return ExitStatus(result);
}

int RunConvert(const std::string& source, const JobChoices& choices, const CommonOptions& common)
{
    ConsoleOwner owner(common.yes, common.verbosity());
    PreparedJob prepared = PrepareJob(source, choices, owner);
    if (prepared.exitStatus)
        return prepared.exitStatus;
    JobList scratch;
    ConversionJob* job = scratch.MakeJob(prepared.current, prepared.probeResult, owner);
    if (!job)
        return 1;
    CurrentJob current = HandOverJob(*job);
    owner.InstallInterruptHandler();
    owner.ResetRunFlags();
    ConversionContext context;
    context.owner = &owner;
    auto stages = MakeEncoderStages();
    ConversionDriver driver(context, *stages);
    const int result = driver.Run(current);
    owner.FinishStatusLine();
    return ExitStatus(result);
}

int RunJobsList(const CommonOptions& common, bool json)
{
    JobList list;
    list.Load(JobListPath(common));
    PrintJobs(list, json);
    return 0;
}

int RunJobsAdd(const std::string& source, const JobChoices& choices, const CommonOptions& common)
{
    ConsoleOwner owner(common.yes, common.verbosity());
    PreparedJob prepared = PrepareJob(source, choices, owner);
    if (prepared.exitStatus)
        return prepared.exitStatus;
    LockedJobList locked(JobListPath(common));
    ConversionJob* job = locked.list.MakeJob(prepared.current, prepared.probeResult, owner);
    if (!job)
        return 1;
    if (!locked.Save())
        return 1;
    if (!common.quiet)
        std::cout << "added job " << locked.list.size() << ": " << job->name.view() << " -> "
                  << job->targetPath.view() << '\n';
    return 0;
}

int RunJobsRemove(const std::vector<int>& rows, const CommonOptions& common)
{
    LockedJobList locked(JobListPath(common));
    std::vector<int> sorted(rows);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (int row : sorted) {
        if (row < 1 || std::size_t(row) > locked.list.size()) {
            std::cerr << "kestrel: there is no job " << row << " (the list has "
                      << locked.list.size() << ")\n";
            return kExitUsage;
        }
    }
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
        locked.list.Remove(std::size_t(*it - 1));
    return locked.Save() ? 0 : 1;
}

int RunJobsSkip(int row, const CommonOptions& common)
{
    LockedJobList locked(JobListPath(common));
    if (row < 1 || std::size_t(row) > locked.list.size()) {
        std::cerr << "kestrel: there is no job " << row << " (the list has " << locked.list.size()
                  << ")\n";
        return kExitUsage;
    }
    ConversionJob& job = locked.list.at(std::size_t(row - 1));
    const std::string_view status = job.status.view();
    const bool toSkip =
        status == kStatusDone || (status != kStatusSkip && status == kStatusWaiting);
    job.status.Set(toSkip ? kStatusSkip : kStatusWaiting);
    if (!common.quiet)
        std::cout << "job " << row << ": " << job.status.view() << '\n';
    return locked.Save() ? 0 : 1;
}

int RunJobsEdit(int row, const JobChoices& choices, const CommonOptions& common)
{
    ConsoleOwner owner(common.yes, common.verbosity());
    LockedJobList locked(JobListPath(common));
    if (row < 1 || std::size_t(row) > locked.list.size()) {
        std::cerr << "kestrel: there is no job " << row << " (the list has " << locked.list.size()
                  << ")\n";
        return kExitUsage;
    }
    ConversionJob& job = locked.list.at(std::size_t(row - 1));
    CurrentJob current;
    current.sourcePath = job.sourcePath.str();
    current.outputPath = choices.output ? AbsolutePath(*choices.output) : job.outputPath.str();
    current.profileState = job.profileState.str();
    current.settings = job.settings;

    // The dialog learns the source's size, rate and audio from a probe.
    EncoderSettings factsProbe;
    factsProbe.videoRateKB = 1;
    factsProbe.videoCdFormat = 1; // no rate check: only the facts matter here
    if (ProbeSource(current, factsProbe, owner) == kProbeUnusable)
        return 2;
    current.settings = job.settings;

    OptionsModel options(FactsOf(current), current.profileState, job.settings, true);
    if (!ApplyChoices(options, choices, owner))
        return kExitUsage;
    std::string profileState;
    if (!options.Accept(owner, &current.settings, &profileState))
        return kExitUsage;
    current.profileState = profileState;
    current.settings.useParameterFile = job.settings.useParameterFile & kResampleFilterBit;
    ApplyResampling(choices, current.settings);
    if (current.outputPath != job.outputPath.view() &&
        !CheckOutputFile(current.outputPath, owner, false))
        return 1;
    const int result = ProbeWithChoices(current, owner);
    if (result == kProbeNoAudio || result == kProbeBadAudio)
        current.settings.videoOnly = 1;
    if (result != kProbeOk && result != kProbeNoAudio && result != kProbeBadAudio)
        return ExitStatus(result);
    if (!JobList::RefreshJob(job, current, result, owner))
        return 1;
    return locked.Save() ? 0 : 1;
}

namespace {

// Takes a waiting job for conversion: its hand-over copy, read under the lock.
std::optional<CurrentJob> TakeJob(const std::string& listPath, std::size_t index,
                                  std::string* targetPath, bool* exists)
{
    LockedJobList locked(listPath);
    *exists = index < locked.list.size();
    if (!*exists)
        return std::nullopt;
    const ConversionJob& job = locked.list.at(index);
    if (job.status.view() != kStatusWaiting)
        return std::nullopt;
    *targetPath = job.targetPath.str();
    return HandOverJob(job);
}

// Writes a job's new status under the lock, re-reading the list first so
// that what other processes stored in the meantime is kept.
bool StoreStatus(const std::string& listPath, const std::string& targetPath,
                 std::string_view status)
{
    LockedJobList locked(listPath);
    ConversionJob* job = locked.list.FindJob(targetPath);
    if (!job)
        return true; // removed meanwhile
    job->status.Set(status);
    return locked.Save();
}

bool OutputWritable(const std::string& path)
{
    if (::access(path.c_str(), F_OK) != 0)
        return true;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

int RunJobsRun(int onlyRow, const CommonOptions& common)
{
    const std::string listPath = JobListPath(common);
    ConsoleOwner owner(common.yes, common.verbosity());
    owner.InstallInterruptHandler();
    ConversionContext context;
    context.owner = &owner;
    std::unique_ptr<ConversionStages> stages;

    std::size_t first = 0;
    std::size_t last = SIZE_MAX;
    if (onlyRow != 0) {
        if (onlyRow < 1) {
            std::cerr << "kestrel: rows are numbered from 1\n";
            return kExitUsage;
        }
        first = last = std::size_t(onlyRow - 1);
    }
    for (std::size_t index = first; index <= last; ++index) {
        std::string targetPath;
        bool exists = false;
        std::optional<CurrentJob> current = TakeJob(listPath, index, &targetPath, &exists);
        if (!exists) {
            if (onlyRow != 0) {
                std::cerr << "kestrel: there is no job " << onlyRow << '\n';
                return kExitUsage;
            }
            break;
        }
        if (!current) {
            if (onlyRow != 0 && !common.quiet)
                std::cout << "job " << onlyRow << " is not waiting; nothing to do\n";
            continue;
        }
        if (!OutputWritable(current->outputPath)) {
            owner.OnMessageBox("This mpeg file is on using in now at somewhere.", kAppTitle,
                               BoxIcon::None, BoxButtons::Ok);
            StoreStatus(listPath, targetPath, kStatusWaiting);
            return 1;
        }
        if (!stages)
            stages = MakeEncoderStages();
        owner.ResetRunFlags();
        ConversionDriver driver(context, *stages);
        const int result = driver.Run(*current);
        owner.FinishStatusLine();
        const bool saved =
            StoreStatus(listPath, targetPath, result < 0 ? kStatusWaiting : kStatusDone);
        if (result < 0)
            return ExitStatus(result);
        if (!saved)
            return 1;
    }
    return 0;
}

} // namespace kestrel::cli
