#include "cli/commands.h"

#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_claims.h"
#include "jobs/job_editing.h"
#include "jobs/job_list.h"
#include "jobs/job_options.h"
#include "jobs/run_controller.h"
#include "jobs/shared_job_list.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

namespace kestrel::cli {

namespace {

// Remembers the last message box text while passing everything on.
class CapturingPrompter : public ConsolePrompter {
public:
    using ConsolePrompter::ConsolePrompter;
    BoxAnswer ask(const BoxRequest& request) override
    {
        lastBox = request.text;
        return ConsolePrompter::ask(request);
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

std::string JobListPath(const CommonOptions& common)
{
    return common.jobList.empty() ? defaultJobListPath() : common.jobList;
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
bool ApplyChoices(OptionsModel& options, const JobChoices& choices, Prompter& prompter)
{
    auto refuse = [&](const std::string& text) {
        prompter.ask(BoxRequest{text});
        return false;
    };
    if (choices.profile)
        options.clickProfile(ProfileNumber(*choices.profile), prompter);
    if (choices.videoOnly)
        options.setVideoOnly(true);
    if (choices.stereo) {
        if (*choices.stereo)
            options.clickStereo();
        else
            options.clickMono();
    }
    if (choices.audioKbps) {
        int button = -1;
        for (int i = 0; i < 6; ++i) {
            if (kAudioButtonKbps[i] == *choices.audioKbps)
                button = i;
        }
        if (button < 0 || !options.audioRateEnabled(button))
            return refuse("The audio bit rate " + std::to_string(*choices.audioKbps) +
                          " kbit/s cannot be chosen with " +
                          (options.videoOnly() ? std::string("Make Video Only")
                           : options.audioModeButton() == kAudioModeMono ? std::string("Mono")
                                                                         : std::string("Stereo")) +
                          ".");
        options.clickAudioRate(button);
    }
    if (choices.frameRate)
        options.selectFrameRate(FrameRateIndex(*choices.frameRate));
    if (choices.crop) {
        const auto x = choices.crop->find('x');
        if (x == std::string::npos)
            return refuse("The crop size must be given as WIDTHxHEIGHT.");
        options.setCrop(true, choices.crop->substr(0, x), choices.crop->substr(x + 1));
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

// The Options dialog as the options operate it: opened on the exchange
// values (with its audio probe), the choices applied, then OK; then the
// resampling choice, which is not the dialog's. False after the prompter
// was told why.
bool RunOptionsDialog(PendingJob& pending, const JobChoices& choices, Prompter& prompter)
{
    OptionsModel options = OptionsModel::open(pending.exchange, pending.facts, prompter);
    if (choices.output)
        options.setOutputPath(AbsolutePath(*choices.output));
    if (!ApplyChoices(options, choices, prompter))
        return false;
    if (!options.accept(prompter, &pending.exchange))
        return false;
    ApplyResampling(choices, pending.exchange.settings);
    return true;
}

// Exit status of Add's and Edit's outcomes.
int EditStatus(const EditResult& result)
{
    switch (result.status) {
    case EditResult::Status::Done:
        return 0;
    case EditResult::Status::BadExtension:
        return kExitUsage;
    case EditResult::Status::SourceUnusable:
    case EditResult::Status::ProbeRefused:
        return ExitStatus(result.probeResult);
    case EditResult::Status::ListError:
        std::cerr << "kestrel: " << result.error << '\n';
        return 1;
    case EditResult::Status::NoSuchJob:
        std::cerr << "kestrel: the job was changed or removed meanwhile\n";
        return 1;
    case EditResult::Status::Refused:
        return 1;
    }
    return 1;
}

void NoSuchRow(int row, std::size_t size)
{
    std::cerr << "kestrel: there is no job " << row << " (the list has " << size << ")\n";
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
    CapturingPrompter owner(false, nullptr);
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
            out << "{\"channels\": " << job.audio.channels
                << ", \"samplesPerSecond\": " << job.audio.samplesPerSecond
                << ", \"bitsPerSample\": " << job.audio.bitsPerSample
                << ", \"formatTag\": " << job.audio.formatTag
                << ", \"codec\": " << JsonString(job.audio.codec)
                << ", \"action\": " << JsonString(job.audio.action) << "}";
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
            std::cout << "audio: " << job.audio.channels << " channels, "
                      << job.audio.samplesPerSecond << " Hz, " << job.audio.bitsPerSample
                      << " bit, format tag " << job.audio.formatTag << ", " << job.audio.codec
                      << ", " << job.audio.action << '\n';
        else
            std::cout << "audio: none\n";
    }
    return ExitStatus(result);
}

int RunConvert(const std::string& source, const JobChoices& choices, const CommonOptions& common)
{
    ConsoleObserver observer(common.verbosity());
    ConsolePrompter prompter(common.yes, &observer);
    PendingJob pending;
    EditResult begun = beginAdd(AbsolutePath(source), prompter, &pending);
    if (!begun.done())
        return EditStatus(begun);
    if (!RunOptionsDialog(pending, choices, prompter))
        return kExitUsage;
    const EditResult probed = probeChosenSettings(pending, prompter);
    if (!probed.done())
        return EditStatus(probed);
    // No record is made, so no field limits apply; the target is checked as
    // a new job's is.
    if (!checkNewTarget(pending.current.sourcePath, pending.current.outputPath, prompter))
        return 1;
    if (probed.probeResult == kProbeNoAudio || probed.probeResult == kProbeBadAudio)
        pending.current.settings.videoOnly = 1;
    CurrentJob current = handOverJob(pending.current);
    EncoderOwner owner(&observer, &prompter);
    owner.resetForRun();
    const InterruptHandler interrupts(owner);
    ConversionContext context;
    context.owner = &owner;
    auto stages = MakeEncoderStages();
    ConversionDriver driver(context, *stages);
    const int result = driver.run(current);
    observer.finishStatusLine();
    return ExitStatus(result);
}

int RunJobsList(const CommonOptions& common, bool json)
{
    SharedJobList shared(JobListPath(common));
    shared.load();
    PrintJobs(shared.list(), json);
    return 0;
}

int RunJobsAdd(const std::string& source, const JobChoices& choices, const CommonOptions& common)
{
    ConsoleObserver observer(common.verbosity());
    ConsolePrompter prompter(common.yes, &observer);
    PendingJob pending;
    EditResult begun = beginAdd(AbsolutePath(source), prompter, &pending);
    if (!begun.done())
        return EditStatus(begun);
    if (!RunOptionsDialog(pending, choices, prompter))
        return kExitUsage;
    SharedJobList shared(JobListPath(common));
    const EditResult added = finishAdd(pending, shared, prompter);
    if (!added.done())
        return EditStatus(added);
    if (!common.quiet) {
        const ConversionJob& job = shared.list().at(std::size_t(added.row));
        std::cout << "added job " << added.row + 1 << ": " << job.name.view() << " -> "
                  << job.targetPath.view() << '\n';
    }
    return 0;
}

int RunJobsRemove(const std::vector<int>& rows, const CommonOptions& common)
{
    SharedJobList shared(JobListPath(common));
    std::vector<int> sorted(rows);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    int status = 0;
    std::string error;
    const auto applied = shared.apply(
        [&](JobList& list) {
            for (int row : sorted) {
                if (row < 1 || std::size_t(row) > list.size()) {
                    NoSuchRow(row, list.size());
                    status = kExitUsage;
                    return false;
                }
            }
            for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
                list.remove(std::size_t(*it - 1));
            return true;
        },
        &error);
    if (applied == SharedJobList::Applied::Failed) {
        std::cerr << "kestrel: " << error << '\n';
        return 1;
    }
    return status;
}

int RunJobsSkip(int row, const CommonOptions& common)
{
    SharedJobList shared(JobListPath(common));
    int status = 0;
    std::string error;
    std::string newStatus;
    const auto applied = shared.apply(
        [&](JobList& list) {
            if (row < 1 || std::size_t(row) > list.size()) {
                NoSuchRow(row, list.size());
                status = kExitUsage;
                return false;
            }
            ConversionJob& job = list.at(std::size_t(row - 1));
            job.status.Set(toggledStatus(job.status.view()));
            newStatus = job.status.str();
            return true;
        },
        &error);
    if (applied == SharedJobList::Applied::Failed) {
        std::cerr << "kestrel: " << error << '\n';
        return 1;
    }
    if (status == 0 && !common.quiet)
        std::cout << "job " << row << ": " << newStatus << '\n';
    return status;
}

int RunJobsEdit(int row, const JobChoices& choices, const CommonOptions& common)
{
    ConsoleObserver observer(common.verbosity());
    ConsolePrompter prompter(common.yes, &observer);
    SharedJobList shared(JobListPath(common));
    shared.load();
    if (row < 1 || std::size_t(row) > shared.list().size()) {
        NoSuchRow(row, shared.list().size());
        return kExitUsage;
    }
    PendingJob pending;
    const EditResult begun = beginEdit(shared.list(), std::size_t(row - 1), prompter, &pending);
    if (!begun.done())
        return EditStatus(begun);
    if (!RunOptionsDialog(pending, choices, prompter))
        return kExitUsage;
    return EditStatus(finishEdit(pending, shared, prompter));
}

int RunJobsRun(int onlyRow, const CommonOptions& common)
{
    if (onlyRow < 0) {
        std::cerr << "kestrel: rows are numbered from 1\n";
        return kExitUsage;
    }
    const std::string listPath = JobListPath(common);
    ConsoleObserver observer(common.verbosity());
    ConsolePrompter prompter(common.yes, &observer);
    SharedJobList shared(listPath);
    LockFileClaims claims(LockFileClaims::directoryFor(listPath));
    RunController controller(shared, claims, observer, prompter, MakeEncoderStages);
    controller.prepareRun();
    const InterruptHandler interrupts(controller.flags());

    RunOptions options;
    if (onlyRow != 0)
        options.onlyRow = std::size_t(onlyRow - 1);
    const RunOutcome outcome = controller.run(options);
    observer.finishStatusLine();
    switch (outcome.end) {
    case RunOutcome::End::Completed:
        if (onlyRow != 0 && outcome.converted == 0 && !common.quiet) {
            if (outcome.skippedBusy)
                std::cout << "job " << onlyRow
                          << " is being converted by another process; nothing to do\n";
            else
                std::cout << "job " << onlyRow << " is not waiting; nothing to do\n";
        }
        return 0;
    case RunOutcome::End::JobFailed:
        return ExitStatus(outcome.driverResult);
    case RunOutcome::End::Stopped:
        return ExitStatus(kDriverStopped);
    case RunOutcome::End::OutputInUse:
        return 1;
    case RunOutcome::End::ListError:
        std::cerr << "kestrel: " << outcome.error << '\n';
        return 1;
    case RunOutcome::End::NoSuchJob:
        std::cerr << "kestrel: there is no job " << onlyRow << '\n';
        return kExitUsage;
    }
    return 1;
}

} // namespace kestrel::cli
