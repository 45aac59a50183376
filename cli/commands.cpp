// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/commands.h"

#include "avi/avi_file.h"
#include "cli/choice_names.h"
#include "cli/disc_commands.h"
#include "cli/json_output.h"
#include "cli/text_width.h"
#include "disc/disc_plan.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_settings.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_claims.h"
#include "jobs/job_editing.h"
#include "jobs/job_list.h"
#include "jobs/job_logs.h"
#include "jobs/job_options.h"
#include "jobs/job_target.h"
#include "jobs/path_names.h"
#include "jobs/run_controller.h"
#include "jobs/shared_job_list.h"
#include "jobs/source_probe.h"
#include "mux/split_parts.h"
#include "pipeline/output_file.h"
#include "pipeline/video_budget.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::cli {

namespace {

std::string absolutePath(const std::string& path)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

std::string jobListPath(const CommonOptions& common)
{
    return common.jobList.empty() ? defaultJobListPath() : common.jobList;
}

int profileNumber(const std::string& name)
{
    for (int i = 0; i < kProfileCount; ++i) {
        if (name == kProfileOptionNames[i])
            return i;
    }
    for (const char* system : kVideoCdSystemOptionNames) {
        if (name == system)
            return kProfileVideoCd;
    }
    return -1;
}

// The frame-rate list position vcd-pal and vcd-ntsc force; -1 for the
// other profiles.
int videoCdSystemPosition(const std::string& name)
{
    for (int i = 0; i < kVideoCdSystemCount; ++i) {
        if (name == kVideoCdSystemOptionNames[i])
            return kVideoCdSystemFrameRatePositions[i];
    }
    return -1;
}

int frameRateIndex(const std::string& rate)
{
    for (int i = 0; i < kFrameRateItemCount; ++i) {
        if (rate == kFrameRateOptionNames[i])
            return i;
    }
    return -1;
}

void listError(const std::string& error)
{
    printMessage(error.empty() ? std::string("the job list cannot be used") : error);
}

// What the target file was before a job, to tell afterwards whether the job
// left anything of it behind.
struct FileStamp {
    bool exists = false;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    // A file that cannot be examined gives the default stamp, so two stamps of a missing file
    // compare equal.
    static FileStamp of(const std::string& path)
    {
        FileStamp stamp;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            stamp.exists = true;
            stamp.size = st.st_size;
            // The time is kept in nanoseconds, so that a rewrite to the same length shortly
            // afterwards can still be told apart: 3 s and 5 ns become 3000000005.
            stamp.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        }
        return stamp;
    }
    bool operator==(const FileStamp&) const = default;
};

// "left on disk: ..." after a stop: the target when the job wrote to it.
std::string leftOnDisk(const std::string& target, const FileStamp& before)
{
    const FileStamp after = FileStamp::of(target);
    if (!after.exists || after == before)
        return "nothing of it is left on disk (the temporary streams were removed)";
    return "left on disk: " + target + " (incomplete, " + std::to_string(after.size) + " bytes)";
}

// The source's length in seconds from its video stream; 0 when unknown.
double sourceSeconds(const std::string& sourcePath)
{
    const auto file = AviFile::open(sourcePath);
    if (!file || file->info().rate == 0)
        return 0;
    const AviFileInfo& info = file->info();
    const double seconds = double(info.length) * info.scale / info.rate;
    // Shorter than one picture at the fastest MPEG-1 rate: a damaged rate
    // (billions of frames a second), no length to rate a stream by.
    return seconds >= 1.0 / 60 ? seconds : 0;
}

// "1.23 MB, 1150 kbit/s" of a finished target.
std::string outputFacts(const std::string& target, const std::string& sourcePath)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(target, ec);
    if (ec)
        return "not found";
    char text[96];
    const double seconds = sourceSeconds(sourcePath);
    if (seconds > 0)
        std::snprintf(text, sizeof text, "%.2f MB, %.0f kbit/s", double(size) / 1e6,
                      double(size) * 8 / seconds / 1000);
    else
        std::snprintf(text, sizeof text, "%.2f MB", double(size) / 1e6);
    return text;
}

// The index of `name` in `names` (the option's check has let only these
// through).
template <std::size_t N> int choiceIndex(const char* const (&names)[N], const std::string& name)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i])
            return int(i);
    }
    return 0;
}

// The Options dialog's controls operated as the options ask. A status
// other than 0 after the user was told why a choice cannot be made.
int applyChoices(OptionsModel& options, const JobChoices& choices, Prompter& prompter)
{
    if (choices.profile) {
        options.clickProfile(profileNumber(*choices.profile), prompter);
        // The TV system chosen by name instead of by the source's rate; an
        // explicit --frame-rate below still decides.
        if (const int position = videoCdSystemPosition(*choices.profile); position >= 0)
            options.selectFrameRate(position);
    }
    if (choices.videoKbps)
        options.setVideoKbpsText(std::to_string(*choices.videoKbps));
    if (choices.videoOnly)
        options.setVideoOnly(true);
    if (choices.stereo) {
        if (*choices.stereo)
            options.clickStereo();
        else
            options.clickMono();
    }
    if (choices.audioKbps && !options.chooseAudioKbps(*choices.audioKbps)) {
        std::string allowed = "--video-only";
        if (!options.videoOnly()) {
            const bool mono = options.audioModeButton() == kAudioModeMono;
            allowed =
                std::string(mono ? "--mono (" : "--stereo (") + layer2RatesText(mono) + " kbit/s)";
        }
        printMessage("the audio bit rate " + std::to_string(*choices.audioKbps) +
                     " kbit/s cannot be chosen with " + allowed);
        return kExitUsage;
    }
    if (choices.frameRate)
        options.selectFrameRate(frameRateIndex(*choices.frameRate));
    // Before the crop: with fit and fill it is the output picture's size.
    if (choices.fit)
        options.setFitChoice(choiceIndex(kFitChoiceNames, *choices.fit));
    if (choices.crop) {
        const auto x = choices.crop->find('x');
        if (x == std::string::npos) {
            printMessage("--crop must be given as WIDTHxHEIGHT");
            return kExitUsage;
        }
        options.setCrop(true, choices.crop->substr(0, x), choices.crop->substr(x + 1));
    }
    return kExitDone;
}

// The tuning, resampling and deinterlacing choices into useParameterFile
// (the fitting choice is the dialog's); without an option its setting stays
// as it was.
void applyParameterChoices(const JobChoices& choices, JobSettings& settings)
{
    if (choices.deinterlace)
        setDeinterlaceChoice(settings, choiceIndex(kDeinterlaceChoiceNames, *choices.deinterlace));
    if (choices.tuning) {
        if (*choices.tuning == "quality")
            settings.useParameterFile |= kQualityTuningBit;
        else
            settings.useParameterFile &= ~kQualityTuningBit;
    }
    if (!choices.resample)
        return;
    if (*choices.resample == "filter")
        settings.useParameterFile |= kResampleFilterBit;
    else
        settings.useParameterFile &= ~kResampleFilterBit;
}

// The Options dialog as the options operate it: opened on the exchange
// values (with its audio probe), the choices applied, then OK; then the
// resampling choice, which is not the dialog's. A status other than 0 after
// the user was told why.
int runOptionsDialog(PendingJob& pending, const JobChoices& choices, ConsolePrompter& prompter)
{
    if (choices.output && *choices.output == "-") {
        printMessage("-o -: a system stream is not written to standard output; name a .mpg file");
        return kExitUsage;
    }
    OptionsModel options = OptionsModel::open(pending.exchange, pending.facts, prompter);
    if (choices.output)
        options.setOutputPath(absolutePath(*choices.output));
    if (const int status = applyChoices(options, choices, prompter))
        return status;
    // A Video CD's picture size is the disc's (the video stage sets it): a
    // crop is refused rather than dropped without a word.
    if (choices.crop && options.profile() == kProfileVideoCd &&
        options.audioModeButton() == kAudioModeStereo) {
        printMessage("--crop cannot be used with the Video CD profile: its picture is 352x288 "
                     "(PAL) or 352x240 (NTSC); choose one with --profile vcd-pal or vcd-ntsc");
        return kExitUsage;
    }
    HintValues& hints = prompter.hintValues();
    if (choices.crop) {
        const auto x = choices.crop->find('x');
        hints["cropWidth"] = choices.crop->substr(0, x);
        hints["cropHeight"] = choices.crop->substr(x + 1);
        hints["cropWidthLimit"] = std::to_string(options.maxCropWidth());
        hints["cropHeightLimit"] = std::to_string(options.maxCropHeight());
    }
    if (!options.accept(prompter, &pending.exchange))
        return kExitUsage;
    const JobSettings& settings = pending.exchange.settings;
    if (choices.videoKbps && settings.videoCdFormat) {
        printMessage("--video-kbps cannot be used with the Video CD profile: its streams have a "
                     "fixed rate");
        return kExitUsage;
    }
    applyParameterChoices(choices, pending.exchange.settings);
    // The rate the probe will check: the field's, or the default it
    // computes for an empty field.
    std::int32_t videoKbps = settings.videoKbps;
    std::int32_t videoRateKB = settings.videoRateKB;
    if (videoRateKB <= 0)
        defaultVideoRate(pending.facts.width, pending.facts.height, pending.facts.frameRate,
                         &videoKbps, &videoRateKB);
    const int audio = settings.videoOnly ? 0 : audioRateOf(settings);
    hints["videoKbps"] = std::to_string(videoKbps);
    hints["audioKbps"] = std::to_string(audio);
    hints["videoLeft"] = std::to_string(videoBudget(videoRateKB, audio, false, false));
    if (settings.videoOnly)
        hints["videoOnly"] = "1";
    return kExitDone;
}

// Exit status of Add's and Edit's outcomes.
int editStatus(const EditResult& result)
{
    switch (result.status) {
    case EditResult::Status::Done:
        return kExitDone;
    case EditResult::Status::BadExtension:
        return kExitUsage;
    case EditResult::Status::SourceUnusable:
    case EditResult::Status::ProbeRefused:
        return exitForProbe(result.probeResult);
    case EditResult::Status::ListError:
        listError(result.error);
        return kExitJobList;
    case EditResult::Status::NoSuchJob:
        printMessage("the job was changed or removed meanwhile; nothing was changed");
        return kExitRefused;
    case EditResult::Status::Refused:
        return kExitRefused;
    }
    return kExitRefused;
}

// The command line makes no silent video-only job: a source whose audio
// cannot be used is refused unless --video-only was given.
int refuseWithoutAudio(const std::string& source, const char* outcome)
{
    std::cout << std::flush;
    std::cerr << "kestrel: the audio of " << source << " cannot be used; " << outcome
              << " (pass --video-only for a video-only stream)\n";
    return kExitAudioUnusable;
}

// A record's text as a terminal may show it: bytes that are not UTF-8
// become "\xNN" (as in the JSON), and control characters, which could move
// the cursor or recolour the terminal, are written as escapes (\n, \t, \r,
// \x1B, \u009B) instead of being sent raw.
std::string shownText(std::string_view raw)
{
    const std::string text = validUtf8(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(c));
            out += escaped;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080..U+009F, the C1 controls (valid UTF-8 after validUtf8).
            std::snprintf(escaped, sizeof escaped, "\\u%04X",
                          unsigned(static_cast<unsigned char>(text[i + 1])));
            out += escaped;
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Warns on stderr about every job whose settings are outside their ranges
// or whose target may not be written: the job stays in the list as it is
// and a run refuses it.
void warnSettingsProblems(const JobList& list, const std::string& listPath)
{
    if (messageLevel() < Verbosity::Warning)
        return;
    for (const JobSettingsProblem& p : jobProblems(list, listPath)) {
        std::cout << std::flush;
        std::cerr << "kestrel: warning: job " << p.row + 1 << " ("
                  << shownText(list.at(p.row).name.view()) << "): " << shownText(p.problem)
                  << " It stays in the list and is not run.\n";
    }
}

// "host pid 123 since 18:02:11" of the jobs being converted, by row; an
// empty text for the others.
std::vector<std::string> convertingTexts(const JobList& list,
                                         const std::map<std::string, ClaimInfo>& claims)
{
    std::vector<std::string> texts(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto found = claims.find(list.at(i).targetPath.str());
        if (found == claims.end())
            continue;
        const ClaimInfo& claim = found->second;
        const std::time_t since = std::time_t(claim.since);
        struct tm parts {};
        ::localtime_r(&since, &parts);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &parts);
        // The host comes from a file any machine of the farm writes.
        std::string host = claim.host;
        for (char& c : host) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        }
        texts[i] = host + " pid " + std::to_string(claim.pid) + " since " + clock +
                   (claim.stale ? " (stale)" : "");
    }
    return texts;
}

// "Waiting (failed 2×: reason)" for a waiting job whose log holds failures
// since its last retry; empty for the others (the list's own text is shown).
struct JobFailures {
    int count = 0;
    std::string last;
};
std::vector<JobFailures> failuresOf(const JobList& list, const std::string& listPath)
{
    const JobLogs logs(JobLogs::directoryFor(listPath));
    std::vector<JobFailures> out(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string key = list.at(i).targetPath.str();
        out[i].count = logs.failuresSinceRetry(key);
        if (out[i].count > 0)
            out[i].last = logs.lastFailure(key);
    }
    return out;
}

std::string statusText(const ConversionJob& job, const JobFailures& failures)
{
    if (failures.count == 0 || job.status.view() != kStatusWaiting)
        return {};
    std::string text = std::string(kStatusWaiting) + " (failed ";
    text += std::to_string(failures.count) + "\u00d7"; // "2×"
    // The table shows the reason's start; the JSON and the log hold it whole.
    if (!failures.last.empty())
        text += ": " + truncateToWidth(failures.last, 60);
    return text + ")";
}

void printJobs(const JobList& list, const std::string& listPath,
               const std::vector<std::string>& converting, const std::vector<JobFailures>& failures)
{
    std::vector<std::string> statuses(list.size());
    for (std::size_t i = 0; i < list.size() && i < failures.size(); ++i)
        statuses[i] = statusText(list.at(i), failures[i]);
    auto cellOf = [&](std::size_t i, int c) -> std::string_view {
        if (c == 1 && !statuses[i].empty())
            return statuses[i];
        return list.jobs()[i]->column(c);
    };
    static const char* const kTitles[ConversionJob::kColumnCount] = {
        "Name",       "Status",     "Video",      "Audio",           "fps", "Size", "Duration",
        "Video rate", "Audio rate", "Target fps", "Target full path"};
    std::size_t widths[ConversionJob::kColumnCount];
    for (int c = 0; c < ConversionJob::kColumnCount; ++c) {
        widths[c] = std::string_view(kTitles[c]).size();
        for (std::size_t i = 0; i < list.size(); ++i)
            widths[c] = std::max(widths[c], displayWidth(shownText(cellOf(i, c))));
    }
    // A job with a setting outside its range is marked with "!" after its
    // number (the warning on stderr names the field).
    std::vector<bool> outOfRange(list.size(), false);
    for (const JobSettingsProblem& p : jobProblems(list, listPath))
        outOfRange[p.row] = true;
    const std::size_t numberWidth =
        std::find(outOfRange.begin(), outOfRange.end(), true) != outOfRange.end() ? 3 : 2;
    auto row = [&](auto cell, std::string number) {
        number.resize(std::max(number.size(), numberWidth), ' ');
        std::cout << number;
        for (int c = 0; c < ConversionJob::kColumnCount; ++c) {
            std::string text = shownText(cell(c));
            if (c + 1 < ConversionJob::kColumnCount)
                text = padToWidth(std::move(text), widths[c]);
            std::cout << "  " << text;
        }
        std::cout << '\n';
    };
    // Which jobs are being converted where: a column after the row number,
    // shown only while any job is.
    std::size_t convertingWidth = 0;
    for (const std::string& text : converting)
        convertingWidth = std::max(convertingWidth, displayWidth(text));
    auto withConverting = [&](std::string number, std::string text) {
        if (convertingWidth == 0)
            return number;
        text = padToWidth(std::move(text),
                          std::max(convertingWidth, std::string_view("Converting").size()));
        return number + "  " + text;
    };
    row([](int c) { return std::string_view(kTitles[c]); }, withConverting(" #", "Converting"));
    for (std::size_t i = 0; i < list.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%2zu%s", i + 1, outOfRange[i] ? "!" : "");
        row([&](int c) { return cellOf(i, c); },
            withConverting(number, i < converting.size() ? converting[i] : std::string()));
    }
}

// What the Video CD jobs take of a 74-minute disc, each and together.
void printDiscNeeds(const JobList& list)
{
    std::vector<std::uint64_t> together;
    std::size_t count = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ConversionJob& job = list.at(i);
        const std::string text = jobDiscText(job);
        if (text.empty() || job.status.view() == "Skip")
            continue;
        ++count;
        std::cout << "Video CD job " << i + 1 << ": " << text << '\n';
        for (std::uint64_t t : jobTrackSectors(job))
            together.push_back(t);
    }
    if (count > 1) {
        const DiscCapacity capacity;
        std::cout << "Video CD jobs together: " << planDiscs(together, capacity).text(capacity)
                  << '\n';
    }
}

std::string targetFileName(const ConversionJob& job)
{
    return std::filesystem::path(job.targetPath.str()).filename().string();
}

// The console observer of a run, which also keeps what the summary and the
// stop message say.
class RunReport : public ConsoleObserver {
public:
    RunReport(Verbosity verbosity, const SharedJobList& list)
        : ConsoleObserver(verbosity), m_list(list)
    {
    }

    struct Job {
        int row = 0; // from 1
        std::string target;
        std::string source;
        FileStamp before;
        int code = 1; // the driver's code; 1 while it runs
        bool stopAsked = false;
        // Failed, not stopped: a stage failure ends a job as a stop does.
        bool failed() const
        {
            return code == kRunOutputInUse || (code < 0 && !(code == kDriverStopped && stopAsked));
        }
    };

    void jobStarted(int row) override
    {
        Job job;
        job.row = row + 1;
        if (std::size_t(row) < m_list.list().size()) {
            job.target = m_list.list().at(std::size_t(row)).targetPath.str();
            job.source = m_list.list().at(std::size_t(row)).sourcePath.str();
        }
        job.before = FileStamp::of(job.target);
        setJob(job.target, sourceSeconds(job.source), 0);
        m_jobs.push_back(job);
        ConsoleObserver::jobStarted(row);
    }
    void jobFinished(int, int code) override
    {
        if (!m_jobs.empty()) {
            m_jobs.back().code = code;
            m_jobs.back().stopAsked = m_flags && m_flags->stopAsked;
            jobEnded(code == kRunOutputInUse ? kDriverBadFolder : code, m_jobs.back().stopAsked);
        }
    }
    const std::vector<Job>& jobs() const { return m_jobs; }
    // The run's flags, to tell a stop that was asked for from a failure.
    void watch(const RunFlags& flags) { m_flags = &flags; }

private:
    const SharedJobList& m_list;
    const RunFlags* m_flags = nullptr;
    std::vector<Job> m_jobs;
};

} // namespace

std::optional<std::size_t> findJobRow(const JobList& list, const std::string& jobRef)
{
    if (!jobRef.empty() && jobRef.size() <= 9 &&
        std::all_of(jobRef.begin(), jobRef.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const std::size_t row = std::stoul(jobRef);
        if (row >= 1 && row <= list.size())
            return row - 1;
        printMessage("there is no job " + jobRef + " (the list has " + std::to_string(list.size()) +
                     ")");
        return std::nullopt;
    }
    const std::string absolute = absolutePath(jobRef);
    using Test = bool (*)(const ConversionJob&, const std::string&, const std::string&);
    const Test tests[] = {
        [](const ConversionJob& job, const std::string& text, const std::string& full) {
            return job.targetPath.view() == text || job.targetPath.view() == full;
        },
        [](const ConversionJob& job, const std::string& text, const std::string&) {
            return targetFileName(job) == text;
        },
        [](const ConversionJob& job, const std::string& text, const std::string&) {
            return job.name.view() == text;
        },
    };
    for (const Test test : tests) {
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (test(list.at(i), jobRef, absolute))
                rows.push_back(i);
        }
        if (rows.size() == 1)
            return rows.front();
        if (rows.size() > 1) {
            std::string numbers;
            for (std::size_t row : rows)
                numbers += (numbers.empty() ? "" : ", ") + std::to_string(row + 1);
            printMessage("'" + jobRef + "' names " + std::to_string(rows.size()) + " jobs (rows " +
                         numbers + "); give the row number or the full target path");
            return std::nullopt;
        }
    }
    printMessage("no job has the row, target or name '" + jobRef +
                 "' ('kestrel jobs list' shows them)");
    return std::nullopt;
}

namespace {

// The video stream's own bit rate in bit/s that the settings give: the
// total budget (videoRateKB units of 8192 bit/s) less the audio and 32768
// bit/s of multiplex overhead; a video-only stream gets the whole budget, a
// Video CD its fixed 1150000 bit/s.
std::int64_t videoStreamBitRate(const JobSettings& settings, std::int32_t videoRateKB)
{
    return videoBudget(videoRateKB, audioRateOf(settings), settings.videoOnly != 0,
                       settings.videoCdFormat != 0);
}

// "1900.8 kbit/s" (the stream header's 400 bit/s units, rounded up).
std::string headerRateText(std::int64_t bitsPerSecond)
{
    const std::int64_t units = (bitsPerSecond + 399) / 400;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f kbit/s", double(units) * 0.4);
    return text;
}

// Shows nothing: what the profiles would ask or note is not the listing's.
class SilentPrompter : public Prompter {
public:
    BoxAnswer ask(const BoxRequest& request) override
    {
        m_lastBox = request.text;
        return request.buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::No;
    }
    const std::string& lastBox() const { return m_lastBox; }

private:
    std::string m_lastBox;
};

} // namespace

namespace {

// "video stream 1900.8 kbit/s (the 2000 kbit/s budget less 112 kbit/s of
// audio and 32 kbit/s for the multiplex)": what the budget leaves the video.
std::string videoRateNote(const JobSettings& settings, const SourceFacts& facts)
{
    std::int32_t kbps = settings.videoKbps;
    std::int32_t rateKB = settings.videoRateKB;
    if (rateKB <= 0)
        defaultVideoRate(facts.width, facts.height, facts.frameRate, &kbps, &rateKB);
    const std::string video =
        "video stream " + headerRateText(videoStreamBitRate(settings, rateKB));
    if (settings.videoCdFormat)
        return video + " (fixed for Video CD)";
    const std::string budget = "the " + std::to_string(kbps) + " kbit/s budget";
    if (settings.videoOnly)
        return video + " (" + budget + ", video only)";
    return video + " (" + budget + " less " + std::to_string(audioRateOf(settings)) +
           " kbit/s of audio and 32 kbit/s for the multiplex)";
}

} // namespace

int runProfiles(const ProfilesOptions& options)
{
    ConsolePrompter sourcePrompter(false, nullptr, true);
    SilentPrompter prompter;
    PendingJob pending;
    SourceFacts facts;
    if (!options.source.empty()) {
        sourcePrompter.hintValues()["source"] = options.source;
        const EditResult begun = beginAdd(absolutePath(options.source), sourcePrompter, &pending);
        if (!begun.done())
            return editStatus(begun);
        facts = OptionsModel::open(pending.exchange, pending.facts, prompter).source();
    } else {
        // The settings that do not depend on the source, shown for a
        // 352x240 stereo source at 29.97 frames per second.
        facts.width = 352;
        facts.height = 240;
        facts.frameRate = 29.97f;
        facts.stereo = true;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (int i = 0; i < kProfileCount; ++i) {
        nlohmann::ordered_json one;
        one["profile"] = kProfileOptionNames[i];
        if (i == kProfileAuto && options.source.empty()) {
            one["dependsOnSource"] = true;
            out.push_back(one);
            continue;
        }
        OptionsModel model(facts, pending.exchange.profileState, pending.exchange.settings, false);
        model.clickProfile(i, prompter);
        ConversionJob job;
        std::string state;
        if (!model.accept(prompter, &job.settings, &state)) {
            one["refused"] = cleanLogLine(prompter.lastBox());
            out.push_back(one);
            continue;
        }
        job.profileState.set(state);
        const nlohmann::ordered_json made = jobJson(job, 0);
        for (const char* key : {"videoKbps", "audioKbps", "audioMode", "targetFrameRate", "crop"})
            one[key] = made[key];
        std::int32_t kbps = job.settings.videoKbps;
        std::int32_t rateKB = job.settings.videoRateKB;
        if (rateKB <= 0)
            defaultVideoRate(facts.width, facts.height, facts.frameRate, &kbps, &rateKB);
        one["videoKbps"] = job.settings.videoCdFormat ? nlohmann::ordered_json(nullptr)
                                                      : nlohmann::ordered_json(kbps);
        one["videoStreamBitRate"] = videoStreamBitRate(job.settings, rateKB);
        out.push_back(one);
    }
    if (options.json) {
        std::cout << out.dump(2) << '\n';
        return kExitDone;
    }
    if (!options.source.empty())
        std::cout << "for " << shownText(options.source) << " (" << facts.width << "x"
                  << facts.height << ", " << facts.frameRate << " fps):\n";
    else
        std::cout << "for a 352x240 stereo source at 29.97 fps (--for SOURCE: for yours):\n";
    for (const auto& one : out) {
        std::string line = one["profile"].get<std::string>();
        line.resize(14, ' ');
        if (one.contains("dependsOnSource")) {
            std::cout << line << "chosen from the source\n";
            continue;
        }
        if (one.contains("refused")) {
            std::cout << line << "cannot be used: " << one["refused"].get<std::string>() << '\n';
            continue;
        }
        std::cout << line;
        if (one["videoKbps"].is_number())
            std::cout << "budget " << one["videoKbps"].get<int>() << " kbit/s, ";
        const std::int64_t video = one["videoStreamBitRate"].get<std::int64_t>();
        if (!leavesEnoughForVideo(video))
            std::cout << "leaves too little for the video (" << video << " bit/s)";
        else
            std::cout << "video " << headerRateText(video);
        if (one["audioKbps"].is_number())
            std::cout << ", audio " << one["audioKbps"].get<int>() << " kbit/s "
                      << (one["audioMode"].is_string() ? one["audioMode"].get<std::string>()
                                                       : std::string());
        if (one["targetFrameRate"].is_number())
            std::cout << ", " << one["targetFrameRate"].get<double>() << " fps";
        if (one["crop"].is_object())
            std::cout << ", picture " << one["crop"]["width"].get<int>() << "x"
                      << one["crop"]["height"].get<int>();
        std::cout << '\n';
    }
    return kExitDone;
}

int runProbe(const ProbeOptions& options)
{
    ConsolePrompter owner(false, nullptr);
    owner.hintValues()["source"] = options.source;
    CurrentJob job;
    job.sourcePath = options.source;
    EncoderSettings settings = newSourceProbeInputs();
    const ProbeResult result = ProbeSource(job, settings, owner);
    const std::string message = result == ProbeResult::Ok ? std::string() : owner.lastBox();
    const bool audio = job.audioFound;
    if (options.json) {
        std::string fourCC;
        MediaFacts facts;
        if (const auto file = AviFile::open(options.source)) {
            facts = file->facts();
            if (AviStream* video = file->getStream(kStreamTypeVideo, 0)) {
                const auto& format = video->format();
                if (format.size() >= 20 && (format[16] | format[17] | format[18] | format[19]) != 0)
                    fourCC.assign(format.begin() + 16, format.begin() + 20);
            }
        }
        std::cout << probeJson(options.source, job, int(result), message, fourCC, facts).dump(2)
                  << '\n';
    } else {
        std::cout << "result: " << int(result) << '\n'
                  << "message: " << cleanLogLine(message) << '\n'
                  << "width: " << job.sourceWidth << '\n'
                  << "height: " << job.sourceHeight << '\n'
                  << "bitsPerPixel: " << job.sourceBitsPerPixel << '\n'
                  << "frameRate: " << job.sourceFrameRate << '\n'
                  << "frames: " << job.sourceFrames << '\n'
                  << "lengthSeconds: " << job.sourceLengthSeconds << '\n'
                  << "videoKbps: " << (job.settings.videoKbps < 0 ? 0 : job.settings.videoKbps)
                  << '\n';
        if (result == ProbeResult::Ok || audioUnusable(result))
            std::cout << "videoCd: "
                      << videoCdDescription(videoCdFrameRatePosition(job.sourceFrameRate) + 1)
                      << '\n';
        if (!job.videoCodec.empty())
            std::cout << "video: " << job.videoCodec << ", " << job.videoAction << '\n';
        // What the source takes of a Video CD.
        const double seconds = job.sourceFrameRate > 0 ? job.sourceFrames / job.sourceFrameRate
                                                       : double(job.sourceLengthSeconds);
        if (result != ProbeResult::Unusable && seconds > 0) {
            const DiscCapacity capacity;
            std::cout << "videoCd: "
                      << planDiscs({trackSectorsForSeconds(seconds)}, capacity).text(capacity)
                      << '\n';
        }
        if (audio)
            std::cout << "audio: " << job.audio.channels << " channels, "
                      << job.audio.samplesPerSecond << " Hz, " << job.audio.bitsPerSample
                      << " bit, format tag " << job.audio.formatTag << ", " << job.audio.codec
                      << ", " << job.audio.action << '\n';
        else
            std::cout << "audio: none\n";
    }
    return exitForProbe(result);
}

namespace {

// One source converted as convert converts it; *target is the file made.
int convertOne(const std::string& source, const JobChoices& choices, const CommonOptions& common,
               int number, int count, std::string* madeTarget, std::string* lastMessage)
{
    ConsoleObserver observer(common.verbosity());
    if (count > 1)
        observer.setJobCount(count);
    observer.setJobNumber(number - 1);
    observer.setProgressFd(common.progressJsonFd);
    if (common.progress == "none")
        observer.hideProgressLine();
    ConsolePrompter prompter(common.yes, &observer, !common.informs());
    // The last message shown, for the summary, however the job ends (made
    // after the prompter, so gone before it).
    struct LastMessage {
        const ConsolePrompter& prompter;
        std::string* out;
        ~LastMessage()
        {
            if (out)
                *out = prompter.lastBox();
        }
    } lastMessageKept{prompter, lastMessage};
    prompter.hintValues()["source"] = source;
    if (choices.videoOnly)
        prompter.hintValues()["videoOnly"] = "1";
    PendingJob pending;
    EditResult begun = beginAdd(absolutePath(source), prompter, &pending);
    if (!begun.done())
        return editStatus(begun);
    if (const int status = runOptionsDialog(pending, choices, prompter))
        return status;
    const EditResult probed = probeChosenSettings(pending, prompter);
    if (!probed.done())
        return editStatus(probed);
    if (audioUnusable(probed.probeResult) && !pending.current.settings.videoOnly)
        return refuseWithoutAudio(source, "nothing was converted");
    // No record is made, so no field limits apply; the target is checked as
    // a new job's is.
    if (!checkNewTarget(pending.current.sourcePath, pending.current.outputPath, prompter)) {
        // Refused by a question or as the source itself, or a target that
        // cannot be written (its folder is missing, or the file is in use).
        const std::string& output = pending.current.outputPath;
        if (!sameFile(pending.current.sourcePath, output) && ::access(output.c_str(), W_OK) != 0)
            return kExitTargetUnusable;
        return kExitRefused;
    }
    CurrentJob current = handOverJob(pending.current);
    current.splitSeconds = splitSecondsFor(choices.split, pending.current.settings);
    if (current.splitSeconds < 0)
        return kExitUsage;
    const std::string target = pending.current.outputPath;
    *madeTarget = target;
    const FileStamp before = FileStamp::of(target);
    observer.setJob(target, sourceSeconds(pending.current.sourcePath),
                    pending.current.sourceFrameRate);
    observer.jobStarted(0);
    EncoderOwner owner(&observer, &prompter);
    owner.resetForRun();
    const InterruptHandler interrupts(owner);
    ConversionContext context;
    context.owner = &owner;
    auto stages = makeEncoderStages();
    ConversionDriver driver(context, *stages);
    const int result = driver.run(current);
    observer.finishStatusLine();
    observer.jobEnded(result, owner.stopAsked);
    const int status = exitForDriver(result, owner.closePending);
    if (status == kExitStopped)
        printMessage("stopped: " + target + " was not finished; " + leftOnDisk(target, before));
    else if (status == kExitDone && common.informs()) {
        // A split stream is its numbered parts (the target itself is not made).
        const std::vector<std::string> parts =
            current.splitSeconds > 0 ? existingSplitParts(target) : std::vector<std::string>();
        if (parts.empty())
            std::cout << "wrote " << target << ": "
                      << outputFacts(target, pending.current.sourcePath);
        for (const std::string& part : parts) {
            std::error_code ec;
            char size[32];
            std::snprintf(size, sizeof size, "%.2f MB",
                          double(std::filesystem::file_size(part, ec)) / 1e6);
            std::cout << (part == parts.front() ? "" : "\n") << "wrote " << part << ": " << size;
        }
        std::cout << "\n  " << videoRateNote(pending.exchange.settings, pending.facts) << '\n';
    }
    return status;
}

// Where a folder's sources come from, for the messages.
std::string sourcesOf(const std::string& folder, bool recursive)
{
    return "the folder " + folder + (recursive ? " and its subfolders" : "");
}

// The mirrored folder of a target below -O, made when it is missing.
bool makeTargetFolder(const PlannedSource& planned)
{
    const std::string folder = FolderPart(planned.target);
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec))
        return true;
    std::filesystem::create_directories(folder, ec);
    if (!ec)
        return true;
    printMessage("the folder " + folder + " cannot be made: " + ec.message());
    return false;
}

// Existing targets, before anything starts: -n skips them (each reported),
// -y overwrites them, at a terminal each is asked about in turn; several
// sources without a terminal are refused as a whole, so a script does not
// half-convert a batch.
int settleExistingTargets(std::vector<PlannedSource>& planned, const SourceChoices& choices,
                          const CommonOptions& common, int* skipped)
{
    std::vector<PlannedSource> kept;
    std::vector<std::string> existing;
    for (PlannedSource& one : planned) {
        if (!one.exists) {
            kept.push_back(std::move(one));
            continue;
        }
        if (choices.noOverwrite) {
            ++*skipped;
            if (common.verbosity() >= Verbosity::Warning)
                std::cerr << "kestrel: skipped " << shownText(one.source) << ": "
                          << shownText(one.target) << " exists already (--no-overwrite)\n";
            continue;
        }
        existing.push_back(one.target);
        kept.push_back(std::move(one));
    }
    planned = std::move(kept);
    const bool asked = common.yes || (isatty(STDIN_FILENO) && common.informs());
    if (existing.empty() || asked || planned.size() < 2)
        return kExitDone;
    if (messageLevel() < Verbosity::Error)
        return kExitRefused;
    std::cout << std::flush;
    std::cerr << "kestrel: " << existing.size() << " of the " << planned.size()
              << " targets exist already; nothing was started:\n";
    for (const std::string& target : existing)
        std::cerr << "  " << shownText(target) << '\n';
    std::cerr << "kestrel: hint: pass -y to overwrite them or -n to skip them\n";
    return kExitRefused;
}

} // namespace

int planSources(const std::vector<std::string>& sources, const SourceChoices& choices,
                std::vector<PlannedSource>* planned)
{
    namespace fs = std::filesystem;
    planned->clear();
    std::optional<fs::path> outputDir;
    if (choices.outputDir) {
        std::error_code ec;
        if (fs::exists(*choices.outputDir, ec) && !fs::is_directory(*choices.outputDir, ec)) {
            printMessage("-O " + *choices.outputDir + " is not a folder");
            return kExitTargetUnusable;
        }
        outputDir = fs::path(absolutePath(*choices.outputDir));
    }
    // The target of a source: beside it, or below -O at its place relative
    // to the folder it was found in.
    auto add = [&](const fs::path& source, const fs::path& relative) {
        PlannedSource one;
        one.source = source.string();
        const std::string target = outputDir ? (*outputDir / relative).lexically_normal().string()
                                             : absolutePath(one.source);
        one.target = StripExtension(target) + ".mpg";
        std::error_code ec;
        one.exists = fs::exists(one.target, ec);
        planned->push_back(std::move(one));
    };
    for (const std::string& source : sources) {
        std::error_code ec;
        if (!fs::is_directory(source, ec)) {
            add(source, fs::path(source).filename());
            continue;
        }
        std::vector<fs::path> found;
        auto take = [&](const fs::directory_entry& entry) {
            std::error_code fileError;
            if (entry.is_regular_file(fileError) && isSourceName(entry.path().string()))
                found.push_back(entry.path());
        };
        const auto options = fs::directory_options::skip_permission_denied;
        if (choices.recursive) {
            fs::recursive_directory_iterator it(source, options, ec);
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                // Hidden files and folders are not the user's media.
                if (it->path().filename().string().front() == '.') {
                    it.disable_recursion_pending();
                    continue;
                }
                take(*it);
            }
        } else {
            fs::directory_iterator it(source, options, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                if (it->path().filename().string().front() != '.')
                    take(*it);
            }
        }
        if (ec) {
            printMessage(sourcesOf(source, choices.recursive) + " cannot be read: " + ec.message());
            return kExitSourceUnusable;
        }
        if (found.empty()) {
            printMessage(sourcesOf(source, choices.recursive) + " hold no .avi files" +
                         (choices.recursive ? "" : " (-r looks in its subfolders too)"));
            return kExitSourceUnusable;
        }
        std::sort(found.begin(), found.end());
        for (const fs::path& path : found)
            add(path, path.lexically_relative(source));
    }
    // Two sources that would make one target: nothing starts.
    std::map<std::string, std::vector<std::string>> byTarget;
    for (const PlannedSource& one : *planned)
        byTarget[one.target].push_back(one.source);
    int collisions = 0;
    const bool shown = messageLevel() >= Verbosity::Error;
    for (const auto& [target, from] : byTarget) {
        if (from.size() < 2 || !shown) {
            collisions += from.size() > 1;
            continue;
        }
        ++collisions;
        std::cout << std::flush;
        std::cerr << "kestrel: " << shownText(target) << " would be made from " << from.size()
                  << " sources:";
        for (const std::string& source : from)
            std::cerr << " " << shownText(source) << (&source == &from.back() ? "" : ",");
        std::cerr << '\n';
    }
    if (collisions) {
        if (shown)
            std::cerr << "kestrel: nothing was started; rename the sources or convert them apart "
                         "(with -o or into other folders with -O)\n";
        return kExitRefused;
    }
    return kExitDone;
}

namespace {

// The checks convert and jobs add make before anything starts: -o against
// several sources or -O, -o naming a folder, the sources and their targets,
// and the targets that exist already. 0, or the status to end with.
int planBatch(const std::vector<std::string>& sources, const JobChoices& choices,
              const SourceChoices& sourceChoices, const CommonOptions& common,
              std::vector<PlannedSource>* planned, int* skipped)
{
    if (choices.output && (sources.size() > 1 || sourceChoices.outputDir)) {
        printMessage("-o names one target; " +
                     (sourceChoices.outputDir ? std::string("it cannot be given with -O")
                                              : "it cannot be given with " +
                                                    std::to_string(sources.size()) + " sources") +
                     " (-O FOLDER puts each target in a folder)");
        return kExitUsage;
    }
    std::error_code ec;
    if (choices.output && std::filesystem::is_directory(*choices.output, ec)) {
        printMessage("-o " + *choices.output +
                     " is a folder; -o names the target file, -O FOLDER puts the target in a "
                     "folder");
        return kExitTargetUnusable;
    }
    if (const int status = planSources(sources, sourceChoices, planned))
        return status;
    if (const int status = settleExistingTargets(*planned, sourceChoices, common, skipped))
        return status;
    return 0;
}

} // namespace

int runConvert(const std::vector<std::string>& sources, const JobChoices& choices,
               const SourceChoices& sourceChoices, const CommonOptions& common)
{
    std::vector<PlannedSource> planned;
    int skipped = 0;
    if (const int status =
            planBatch(sources, choices, sourceChoices, common, &planned, &skipped))
        return status;
    const bool several = planned.size() + std::size_t(skipped) > 1;
    struct Converted {
        std::string source;
        std::string target;
        int status;
        std::string reason;
    };
    std::vector<Converted> results;
    for (const PlannedSource& one : planned) {
        JobChoices mine = choices;
        if (sourceChoices.outputDir)
            mine.output = one.target;
        std::string target = one.target;
        std::string reason;
        int status = kExitTargetUnusable;
        if (!sourceChoices.outputDir || makeTargetFolder(one))
            status = convertOne(one.source, mine, common, int(results.size()) + 1,
                                int(planned.size()), &target, &reason);
        else
            reason = "its folder cannot be made";
        // One line: line ends become spaces, and runs of spaces one.
        std::string oneLine;
        for (char c : reason) {
            if (c == '\n' || c == '\r')
                c = ' ';
            if (c != ' ' || oneLine.empty() || oneLine.back() != ' ')
                oneLine.push_back(c);
        }
        reason = std::move(oneLine);
        while (!reason.empty() && reason.back() == ' ')
            reason.pop_back();
        results.push_back({one.source, target, status, reason});
        if (status == kExitStopped)
            break;
    }
    if (!several)
        return results.empty() ? kExitDone : results.front().status;
    int done = 0;
    for (const Converted& one : results)
        done += one.status == kExitDone;
    const int failed = int(results.size()) - done;
    if (common.informs()) {
        std::cout << "summary: " << done << " done, " << failed << " failed, " << skipped
                  << " skipped\n";
        for (const Converted& one : results) {
            std::cout << "  " << shownText(one.source) << "  ";
            if (one.status == kExitDone)
                std::cout << shownText(one.target) << "  " << outputFacts(one.target, one.source)
                          << '\n';
            else if (one.status == kExitStopped)
                std::cout << "stopped\n";
            else
                std::cout << "failed (status " << one.status
                          << (one.reason.empty() ? std::string() : ": " + shownText(one.reason))
                          << ")\n";
        }
    }
    if (!results.empty() && results.back().status == kExitStopped)
        return kExitStopped;
    return failed > 0 ? kExitJobsFailed : kExitDone;
}

int runJobsList(const CommonOptions& common, bool json)
{
    const std::string listPath = jobListPath(common);
    SharedJobList shared(listPath);
    shared.load();
    warnSettingsProblems(shared.list(), listPath);
    // The claims tell which jobs are being converted; the list holds no trace.
    std::map<std::string, ClaimInfo> claims;
    for (ClaimInfo& claim : LockFileClaims(LockFileClaims::directoryFor(listPath)).claims())
        claims[claim.key] = std::move(claim);
    const std::vector<JobFailures> failures = failuresOf(shared.list(), listPath);
    if (json) {
        nlohmann::ordered_json out = jobListJson(shared.list());
        for (std::size_t i = 0; i < shared.list().size(); ++i) {
            const auto found = claims.find(shared.list().at(i).targetPath.str());
            out[i]["converting"] =
                found == claims.end() ? nlohmann::ordered_json(nullptr) : claimJson(found->second);
            // Failures since the last retry, from the job's log.
            out[i]["failures"] = failures[i].count;
            out[i]["lastFailure"] = failures[i].count > 0
                                        ? nlohmann::ordered_json(validUtf8(failures[i].last))
                                        : nlohmann::ordered_json(nullptr);
            const std::string disc = jobDiscText(shared.list().at(i));
            out[i]["disc"] =
                disc.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(disc);
        }
        std::cout << out.dump(2) << '\n';
    } else {
        printJobs(shared.list(), listPath, convertingTexts(shared.list(), claims), failures);
        printDiscNeeds(shared.list());
    }
    return kExitDone;
}

namespace {

int addOne(const std::string& source, const JobChoices& choices, const CommonOptions& common,
           SharedJobList& shared, ConsolePrompter& prompter)
{
    prompter.hintValues().clear();
    prompter.hintValues()["source"] = source;
    if (choices.videoOnly)
        prompter.hintValues()["videoOnly"] = "1";
    if (choices.videoOnly)
        prompter.hintValues()["videoOnly"] = "1";
    PendingJob pending;
    EditResult begun = beginAdd(absolutePath(source), prompter, &pending);
    if (!begun.done())
        return editStatus(begun);
    if (const int status = runOptionsDialog(pending, choices, prompter))
        return status;
    // The probe with the chosen settings first, so that a job whose audio
    // cannot be used is not made at all.
    const EditResult probed = probeChosenSettings(pending, prompter);
    if (!probed.done())
        return editStatus(probed);
    if (audioUnusable(probed.probeResult) && !pending.exchange.settings.videoOnly)
        return refuseWithoutAudio(source, "no job was made");
    const EditResult added = finishAdd(pending, shared, prompter);
    if (!added.done())
        return editStatus(added);
    if (common.informs()) {
        const ConversionJob& job = shared.list().at(std::size_t(added.row));
        std::cout << "added job " << added.row + 1 << ": " << shownText(job.name.view()) << " -> "
                  << shownText(job.targetPath.view()) << (job.settings.videoOnly ? " (video only)" : "")
                  << "\n  " << videoRateNote(job.settings, pending.facts) << '\n';
    }
    return kExitDone;
}

} // namespace

int runJobsAdd(const std::vector<std::string>& sources, const JobChoices& choices,
               const SourceChoices& sourceChoices, const CommonOptions& common)
{
    std::vector<PlannedSource> planned;
    int skipped = 0;
    if (const int status =
            planBatch(sources, choices, sourceChoices, common, &planned, &skipped))
        return status;
    ConsoleObserver observer(common.verbosity());
    ConsolePrompter prompter(common.yes, &observer, !common.informs());
    SharedJobList shared(jobListPath(common));
    // Each source is added as Add adds one; the first failure decides the
    // status, and the other sources are added all the same.
    int status = kExitDone;
    for (const PlannedSource& source : planned) {
        JobChoices mine = choices;
        if (sourceChoices.outputDir)
            mine.output = source.target;
        const int one = !sourceChoices.outputDir || makeTargetFolder(source)
                            ? addOne(source.source, mine, common, shared, prompter)
                            : kExitTargetUnusable;
        if (one != kExitDone && status == kExitDone)
            status = one;
    }
    warnSettingsProblems(shared.list(), shared.path());
    return status;
}

namespace {

// A locked change of the list, with the jobs named on the command line
// found in the list as the file holds it at that moment. The change gets
// the rows (0-based, in the order given) and returns whether it changed
// the list.
int changeJobs(const CommonOptions& common, const std::vector<std::string>& jobRefs,
               const std::function<bool(JobList&, const std::vector<std::size_t>&)>& change)
{
    SharedJobList shared(jobListPath(common));
    int status = kExitDone;
    std::string error;
    const auto applied = shared.apply(
        [&](JobList& list) {
            std::vector<std::size_t> rows;
            for (const std::string& jobRef : jobRefs) {
                const auto row = findJobRow(list, jobRef);
                if (!row) {
                    status = kExitUsage;
                    return false;
                }
                rows.push_back(*row);
            }
            return change(list, rows);
        },
        &error);
    warnSettingsProblems(shared.list(), shared.path());
    if (applied == SharedJobList::Applied::Failed) {
        listError(error);
        return kExitJobList;
    }
    return status;
}

} // namespace

int runJobsRemove(const std::vector<std::string>& jobs, const CommonOptions& common)
{
    return changeJobs(common, jobs, [&](JobList& list, const std::vector<std::size_t>& rows) {
        std::vector<std::size_t> sorted(rows);
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
            if (common.informs())
                std::cout << "removed job " << *it + 1 << ": " << shownText(list.at(*it).targetPath.view())
                          << '\n';
            list.remove(*it);
        }
        return !sorted.empty();
    });
}

int runJobsSkip(const std::string& job, const CommonOptions& common)
{
    return changeJobs(common, {job}, [&](JobList& list, const std::vector<std::size_t>& rows) {
        ConversionJob& changed = list.at(rows.front());
        changed.status.set(toggledStatus(changed.status.view()));
        if (common.informs())
            std::cout << "job " << rows.front() + 1 << ": " << changed.status.view() << '\n';
        return true;
    });
}

int runJobsRetry(const std::vector<std::string>& jobs, const CommonOptions& common)
{
    return changeJobs(common, jobs, [&](JobList& list, const std::vector<std::size_t>& named) {
        std::vector<std::size_t> rows(named);
        if (jobs.empty()) {
            for (std::size_t i = 0; i < list.size(); ++i)
                rows.push_back(i);
        }
        bool changed = false;
        const JobLogs logs(JobLogs::directoryFor(jobListPath(common)));
        for (std::size_t row : rows) {
            ConversionJob& job = list.at(row);
            // Farm workers skip a job that failed too often; a retry lets
            // them try it again.
            if (logs.failuresSinceRetry(job.targetPath.str()) > 0)
                logs.append(job.targetPath.str(), "retry", "", {});
            if (job.status.view() == kStatusWaiting)
                continue;
            job.status.set(kStatusWaiting);
            changed = true;
            if (common.informs())
                std::cout << "job " << row + 1 << ": " << kStatusWaiting << '\n';
        }
        return changed;
    });
}

int runJobsClean(const CommonOptions& common)
{
    const std::string listPath = jobListPath(common);
    SharedJobList shared(listPath);
    int removed = 0;
    std::string error;
    // Under the lock: the temporary lists are removed there.
    const auto applied = shared.apply(
        [&](JobList& list) {
            for (const auto& job : list.jobs()) {
                const std::string target = job->targetPath.str();
                if (!target.empty() && target.front() == '/') {
                    removed += removeDeadTemporaries(target);
                    removed += TargetClaims::claimsBeside(target).removeLeftovers();
                }
            }
            return false;
        },
        &error);
    if (applied == SharedJobList::Applied::Failed) {
        listError(error);
        return kExitJobList;
    }
    removed += LockFileClaims(LockFileClaims::directoryFor(listPath)).removeLeftovers();
    if (!common.quiet)
        std::cout << (removed ? "removed " + std::to_string(removed) +
                                    " files that ended runs left behind"
                              : std::string("nothing to clean"))
                  << '\n';
    return kExitDone;
}

int runJobsMove(const std::string& job, int to, const CommonOptions& common)
{
    if (to < 1) {
        printMessage("--to must be a row number from 1");
        return kExitUsage;
    }
    return changeJobs(common, {job}, [&](JobList& list, const std::vector<std::size_t>& rows) {
        const std::size_t from = rows.front();
        const std::size_t destination = std::min(std::size_t(to - 1), list.size() - 1);
        if (common.informs())
            std::cout << "job " << from + 1 << " -> row " << destination + 1 << ": "
                      << shownText(list.at(from).targetPath.view()) << '\n';
        if (from == destination)
            return false;
        list.move(from, destination);
        return true;
    });
}

int runJobsEdit(const std::string& job, const JobChoices& choices, const CommonOptions& common)
{
    ConsoleObserver observer(common.verbosity());
    ConsolePrompter prompter(common.yes, &observer, !common.informs());
    SharedJobList shared(jobListPath(common));
    shared.load();
    warnSettingsProblems(shared.list(), shared.path());
    const auto row = findJobRow(shared.list(), job);
    if (!row)
        return kExitUsage;
    prompter.hintValues()["source"] = shared.list().at(*row).sourcePath.str();
    PendingJob pending;
    const EditResult begun = beginEdit(shared.list(), *row, prompter, &pending);
    if (!begun.done())
        return editStatus(begun);
    if (const int status = runOptionsDialog(pending, choices, prompter))
        return status;
    return editStatus(finishEdit(pending, shared, prompter));
}

namespace {

int countWaiting(const JobList& list)
{
    int count = 0;
    for (const auto& job : list.jobs())
        count += job->status.view() == kStatusWaiting;
    return count;
}

int countSkipped(const JobList& list)
{
    int count = 0;
    for (const auto& job : list.jobs())
        count += job->status.view() == kStatusSkip;
    return count;
}

// "failed (REASON), stays Waiting" of a job, the reason from its log.
std::string failedText(const std::string& target, const std::string& listPath)
{
    const std::string reason = JobLogs(JobLogs::directoryFor(listPath)).lastFailure(target);
    return "failed" + (reason.empty() ? std::string() : " (" + shownText(reason) + ")") +
           ", stays Waiting";
}

// The summary at the end of a run: the counts, then each job converted
// with the size and bit rate of its output, each failed one with its reason.
void printSummary(const RunReport& report, const RunOutcome& outcome, int skipped,
                  const std::string& listPath)
{
    int done = 0;
    int failed = 0;
    for (const auto& job : report.jobs()) {
        done += job.code == kDriverDone;
        failed += job.failed();
    }
    if (report.jobs().empty() && skipped == 0 && outcome.skippedBusy == 0)
        return;
    std::cout << "summary: " << done << " done, " << failed << " failed, "
              << skipped + outcome.skippedBusy << " skipped";
    if (outcome.skippedBusy)
        std::cout << " (" << outcome.skippedBusy << " being converted by another process)";
    std::cout << '\n';
    for (const auto& job : report.jobs()) {
        std::cout << "  job " << job.row << "  " << shownText(job.target) << "  ";
        if (job.code == kDriverDone)
            std::cout << outputFacts(job.target, job.source) << '\n';
        else if (job.failed())
            std::cout << failedText(job.target, listPath) << '\n';
        else
            std::cout << "stopped, stays Waiting\n";
    }
}

} // namespace

namespace {

// A farm worker's run and its exit status: 0 when no job is left for it (its
// failed jobs stay Waiting, logged), 4 when stopped.
int runWorker(const RunChoices& choices, const CommonOptions& common)
{
    const std::string listPath = jobListPath(common);
    SharedJobList shared(listPath);
    shared.load();
    RunReport observer(common.verbosity(), shared);
    observer.setProgressFd(common.progressJsonFd);
    if (common.progress == "none")
        observer.hideProgressLine();
    observer.setJobCount(countWaiting(shared.list()));
    ConsolePrompter prompter(common.yes, &observer, !common.informs());
    LockFileClaims claims(LockFileClaims::directoryFor(listPath));
    RunController controller(shared, claims, observer, prompter, makeEncoderStages);
    observer.watch(controller.flags());
    controller.prepareRun();
    const InterruptHandler interrupts(controller.flags());

    RunOptions options;
    options.worker = true;
    options.maxJobs = choices.maxJobs;
    options.stopOnFailure = choices.stopOnFailure;
    options.maxFailures = choices.maxFailures;
    options.pollSeconds = std::min(2.0, claims.staleSeconds() / 4);
    options.watchFolders = {std::filesystem::path(listPath).parent_path().string(),
                            LockFileClaims::directoryFor(listPath)};
    const RunOutcome outcome = controller.run(options);
    observer.finishStatusLine();
    if (common.informs()) {
        std::cout << "worker " << hostName() << " pid " << ::getpid() << ": " << outcome.converted
                  << " done, " << outcome.failed << " failed";
        if (outcome.failed)
            std::cout << " (logged in " << JobLogs::directoryFor(listPath) << ")";
        if (outcome.skippedBusy)
            std::cout << ", " << outcome.skippedBusy << " being converted by other workers";
        std::cout << '\n';
        for (const auto& job : observer.jobs()) {
            if (job.failed())
                std::cout << "  job " << job.row << "  " << shownText(job.target) << "  "
                          << failedText(job.target, listPath) << '\n';
        }
    }
    switch (outcome.end) {
    case RunOutcome::End::Completed:
        return outcome.failed > 0 ? kExitJobsFailed : kExitDone;
    case RunOutcome::End::JobFailed:
        return exitForDriver(outcome.driverResult, outcome.closePending);
    case RunOutcome::End::Stopped: {
        const int status = exitForDriver(kDriverStopped, outcome.closePending);
        if (status == kExitStopped) {
            const auto& jobs = observer.jobs();
            if (!jobs.empty() && jobs.back().code == kDriverStopped)
                printMessage("stopped: job " + jobs.back().target + " stays Waiting; " +
                             leftOnDisk(jobs.back().target, jobs.back().before));
            else
                printMessage("stopped between two jobs");
        }
        return status;
    }
    case RunOutcome::End::OutputInUse:
        return kExitTargetUnusable;
    case RunOutcome::End::ListError:
    case RunOutcome::End::NoSuchJob:
        listError(outcome.error);
        return kExitJobList;
    }
    return kExitStageFailed;
}

} // namespace

int runJobsRun(const RunChoices& choices, const CommonOptions& common)
{
    if (choices.worker && !choices.job.empty()) {
        printMessage("--worker picks its jobs itself; it cannot be given with --job");
        return kExitUsage;
    }
    if (!choices.worker && (choices.maxJobs || choices.stopOnFailure || choices.maxFailures != 2)) {
        printMessage("--max-jobs, --stop-on-failure and --max-failures go with --worker");
        return kExitUsage;
    }
    if (choices.worker)
        return runWorker(choices, common);
    const std::string listPath = jobListPath(common);
    SharedJobList shared(listPath);
    shared.load();
    warnSettingsProblems(shared.list(), shared.path());
    std::optional<std::size_t> onlyRow;
    if (!choices.job.empty()) {
        onlyRow = findJobRow(shared.list(), choices.job);
        if (!onlyRow)
            return kExitUsage;
    }
    const int skipped = onlyRow ? 0 : countSkipped(shared.list());
    RunReport observer(common.verbosity(), shared);
    observer.setProgressFd(common.progressJsonFd);
    if (common.progress == "none")
        observer.hideProgressLine();
    observer.setJobCount(onlyRow ? 1 : countWaiting(shared.list()));
    ConsolePrompter prompter(common.yes, &observer, !common.informs());
    LockFileClaims claims(LockFileClaims::directoryFor(listPath));
    RunController controller(shared, claims, observer, prompter, makeEncoderStages);
    observer.watch(controller.flags());
    controller.prepareRun();
    const InterruptHandler interrupts(controller.flags());

    RunOptions options;
    options.onlyRow = onlyRow;
    options.keepGoing = choices.keepGoing;
    if (choices.split.any()) {
        // Checked against the jobs the run converts.
        for (std::size_t i = 0; i < shared.list().size(); ++i) {
            if (onlyRow && i != *onlyRow)
                continue;
            const double seconds = splitSecondsFor(choices.split, shared.list().at(i).settings);
            if (seconds < 0)
                return kExitUsage;
            options.splitSeconds = seconds;
        }
    }
    const RunOutcome outcome = controller.run(options);
    observer.finishStatusLine();
    if (common.informs())
        printSummary(observer, outcome, skipped, listPath);
    const int shownRow = onlyRow ? int(*onlyRow) + 1 : 0;
    switch (outcome.end) {
    case RunOutcome::End::Completed:
        if (onlyRow && outcome.converted == 0 && common.informs()) {
            if (outcome.skippedBusy)
                std::cout << "job " << shownRow
                          << " is being converted by another process; nothing to do\n";
            else
                std::cout << "job " << shownRow << " is not waiting; nothing to do\n";
        }
        return outcome.failed > 0 ? kExitJobsFailed : kExitDone;
    case RunOutcome::End::JobFailed:
        return exitForDriver(outcome.driverResult, outcome.closePending);
    case RunOutcome::End::Stopped: {
        const int status = exitForDriver(kDriverStopped, outcome.closePending);
        if (status != kExitStopped)
            return status;
        const auto& jobs = observer.jobs();
        if (!jobs.empty() && jobs.back().code == kDriverStopped)
            printMessage("stopped: job " + std::to_string(jobs.back().row) + " (" +
                         jobs.back().target + ") stays Waiting; " +
                         leftOnDisk(jobs.back().target, jobs.back().before));
        else
            printMessage("stopped between two jobs: nothing is left on disk; " +
                         std::to_string(countWaiting(shared.list())) + " jobs stay Waiting");
        return status;
    }
    case RunOutcome::End::OutputInUse:
        return kExitTargetUnusable;
    case RunOutcome::End::ListError:
        listError(outcome.error);
        return kExitJobList;
    case RunOutcome::End::NoSuchJob:
        printMessage("there is no job " + std::to_string(shownRow));
        return kExitUsage;
    }
    return kExitStageFailed;
}

} // namespace kestrel::cli
