// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/conversion_driver.h"

#include "avi/libav_file.h"
#include "avi/video_decoder.h"
#include "jobs/encoder_settings.h"
#include "jobs/job_options.h"
#include "jobs/path_names.h"
#include "jobs/source_checks.h"
#include "jobs/source_probe.h"
#include "mux/split_parts.h"
#include "pipeline/cpu_budget.h"
#include "pipeline/frame_rate_match.h"
#include "pipeline/output_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel {

namespace {

// Unreadable pictures a job may replace before its share decides: a short
// damaged stretch of a long source converts with a warning.
constexpr std::uint32_t kMaxUnreadablePictures = 25;

// What says that a file is still the one the job opened.
struct SourceStamp {
    bool exists = false;
    off_t size = 0;
    std::int64_t modified = 0; // nanoseconds
    static SourceStamp of(const std::string& path)
    {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return {};
        return {true, st.st_size,
                std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    bool operator==(const SourceStamp&) const = default;
};

} // namespace

namespace {

std::string printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf(const char* format, ...)
{
    char text[StageReporter::kMessageBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The audio stage on a thread of its own while the video stage runs. It
// reads the source through a second opening of the file and reports to this
// owner, which holds everything it says until the driver reaches the audio
// step; from then on the driver's thread hands it on in the order it came.
// So the log reads as when the stages run one after the other, every box is
// asked on the conversion thread after the video stage's, and a box the
// audio stage asks early waits for its turn. Status and progress said before
// the audio step are dropped: the bar shows the video stage.
class AudioBesideVideo final : public EncoderOwner {
public:
    explicit AudioBesideVideo(EncoderOwner& owner) : m_owner(owner) {}
    AudioBesideVideo(const AudioBesideVideo&) = delete;
    AudioBesideVideo& operator=(const AudioBesideVideo&) = delete;
    ~AudioBesideVideo() override { cancel(); }

    // Opens the source again and starts the stage; false (nothing started)
    // when the second opening fails.
    bool start(ConversionStages& stages, const std::string& sourcePath, Resampling resampling,
               const EncoderSettings& settings, const std::string& audioPath,
               const StageFiles* files, std::atomic<int>* threadsHeld)
    {
        m_context.owner = this;
        m_context.settings = settings;
        m_context.files = files;
        if (openSource(sourcePath, m_context.source) != OpenStep::Ok ||
            openAudio(m_context.source, resampling, true) != AudioStep::Ok) {
            m_context.source.release();
            return false;
        }
        m_context.source.closeFrameReader();
        // The stage's thread is one of the conversion's, given back at its
        // end.
        threadsHeld->fetch_add(1);
        m_thread = std::thread([this, &stages, audioPath, threadsHeld] {
            try {
                stages.encodeAudio(audioPath, m_context);
            } catch (...) {
                m_error = std::current_exception();
            }
            threadsHeld->fetch_sub(1);
            m_context.source.release();
            std::lock_guard lock(m_mutex);
            m_done = true;
            m_changed.notify_all();
        });
        return true;
    }

    // The job ends before its audio step: stops the stage, answers a box it
    // waits on with the default, and forgets everything it said.
    void cancel()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
            m_changed.notify_all();
        }
        requestStop();
        m_thread.join();
        m_events.clear();
    }

    // The audio step, on the driver's thread: hands on what the stage said
    // and says, passes a stop on to it, and waits for its end. Then its
    // failure flags and counters become the job's; an exception it threw is
    // thrown here.
    void finish(RunCounters& counters)
    {
        using namespace std::chrono_literals;
        std::unique_lock lock(m_mutex);
        m_released = true;
        for (;;) {
            m_changed.wait_for(lock, 20ms, [this] { return !m_events.empty() || m_done; });
            if (m_events.empty() && m_done)
                break;
            std::deque<Event> batch;
            batch.swap(m_events);
            lock.unlock();
            for (const Event& event : batch)
                handOn(event);
            if (m_owner.stopEvent.poll())
                requestStop();
            lock.lock();
        }
        lock.unlock();
        m_thread.join();
        counters.corruptAudioSamples = m_context.counters.corruptAudioSamples;
        if (stopRequested.load())
            m_owner.stopRequested.store(true);
        if (closePending.load())
            m_owner.closePending.store(true);
        if (m_error)
            std::rethrow_exception(m_error);
    }

    void onLogLine(const std::string& line, MessageId id) override
    {
        push({Event::Log, line, {}, BoxIcon::None, BoxButtons::Ok, 0, id});
    }
    void onStatus(std::string_view text) override
    {
        if (released())
            push({Event::Status, std::string(text), {}});
    }
    void onProgress(int percent) override
    {
        if (released())
            push({Event::Progress, {}, {}, BoxIcon::None, BoxButtons::Ok, percent});
    }
    BoxAnswer onMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                           BoxButtons buttons, MessageId id) override
    {
        std::unique_lock lock(m_mutex);
        if (m_cancelled)
            return defaultAnswer(buttons);
        m_answer.reset();
        m_events.push_back(
            {Event::Box, std::string(text), std::string(title), icon, buttons, 0, id});
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_answer.has_value() || m_cancelled; });
        return m_answer ? *m_answer : defaultAnswer(buttons);
    }

private:
    struct Event {
        enum Kind { Log, Status, Progress, Box } kind;
        std::string text;
        std::string title;
        BoxIcon icon = BoxIcon::None;
        BoxButtons buttons = BoxButtons::Ok;
        int percent = 0;
        MessageId id = MessageId::None;
    };

    bool released()
    {
        std::lock_guard lock(m_mutex);
        return m_released;
    }
    void push(Event event)
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return;
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    void handOn(const Event& event)
    {
        switch (event.kind) {
        case Event::Log:
            m_owner.onLogLine(event.text, event.id);
            break;
        case Event::Status:
            m_owner.onStatus(event.text);
            break;
        case Event::Progress:
            m_owner.onProgress(event.percent);
            break;
        case Event::Box: {
            const BoxAnswer answer =
                m_owner.onMessageBox(event.text, event.title, event.icon, event.buttons, event.id);
            std::lock_guard lock(m_mutex);
            m_answer = answer;
            m_changed.notify_all();
            break;
        }
        }
    }

    EncoderOwner& m_owner;
    ConversionContext m_context;
    std::thread m_thread;
    std::exception_ptr m_error;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Event> m_events;
    std::optional<BoxAnswer> m_answer;
    bool m_released = false;
    bool m_cancelled = false;
    bool m_done = false;
};

} // namespace

int conversionThreads()
{
    if (const char* text = std::getenv("KESTREL_THREADS"); text && *text) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end == '\0' && value >= 1)
            return int(std::min(value, 256L));
    }
    return usableCpus();
}

namespace {

// Adds in unsigned arithmetic: a record from outside may hold any value, and
// the range check that refuses it comes after the hand-over.
std::int32_t shifted(std::int32_t value, std::int32_t by)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) +
                                     static_cast<std::uint32_t>(by));
}

// The three settings the hand-over moves, moved by `by`.
JobSettings shiftedSettings(JobSettings settings, std::int32_t by)
{
    settings.frameRateCode = shifted(settings.frameRateCode, by);
    settings.audioRateIndex = shifted(settings.audioRateIndex, by);
    settings.audioRateRow = shifted(settings.audioRateRow, by);
    return settings;
}

} // namespace

JobSettings storedSettings(const JobSettings& handedOver)
{
    return shiftedSettings(handedOver, -1);
}

CurrentJob handOverJob(CurrentJob job)
{
    job.settings = shiftedSettings(job.settings, 1);
    return job;
}

CurrentJob handOverJob(const ConversionJob& job)
{
    CurrentJob current;
    current.sourcePath = job.sourcePath.str();
    current.outputPath = job.outputPath.str();
    current.profileState = job.profileState.str();
    current.settings = job.settings;
    return handOverJob(std::move(current));
}

void ConversionDriver::logV(MessageId id, const char* format, va_list args)
{
    char text[StageReporter::kMessageBufferSize];
    std::vsnprintf(text, sizeof text, format, args);
    if (m_context.owner)
        m_context.owner->AppendLogLine(text, id);
}

void ConversionDriver::log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logV(MessageId::None, format, args);
    va_end(args);
}

void ConversionDriver::log(MessageId id, const std::string& text)
{
    // Cut to the message buffer, as every line of the driver's.
    const std::string_view line =
        std::string_view(text.c_str()).substr(0, StageReporter::kMessageBufferSize - 1);
    if (m_context.owner)
        m_context.owner->AppendLogLine(line, id);
}

int ConversionDriver::fail(int code, const std::string& message, MessageId id)
{
    log(id, message);
    // The reader's reason, when the source gave one, as the next line.
    if (!m_context.source.reason.empty())
        log("%s", withReason("", m_context.source.reason).c_str());
    m_context.source.release();
    return code;
}

int ConversionDriver::refuseSettings(const std::string& problem)
{
    log(MessageId::SettingsRefused, problem);
    m_context.owner->ask(BoxRequest{problem + "\nThe job is not converted.", kAppTitle,
                                    BoxIcon::Exclamation, BoxButtons::Ok,
                                    MessageId::SettingsRefused});
    return kDriverBadSettings;
}

int ConversionDriver::failSource(const std::string& problem, MessageId id)
{
    EncoderOwner& owner = *m_context.owner;
    log(id, problem);
    owner.ask(BoxRequest{problem, kAppTitle, BoxIcon::Exclamation, BoxButtons::Ok, id});
    owner.onEncoderFailed();
    return kDriverSourceUnusable;
}

ConversionDriver::ConversionDriver(ConversionContext& context, ConversionStages& stages)
    : m_context(context), m_stages(stages)
{
    ignoreFileSizeSignal();
}

// What the steps of one run share.
struct ConversionDriver::Run {
    explicit Run(CurrentJob& forJob) : job(forJob) {}
    CurrentJob& job;
    std::string sourcePath;
    std::string targetPath;
    Resampling resampling = Resampling::Repeat;
    SourceStamp openedSource;
    std::string videoName; // as the log names the streams
    std::string audioName;
    TemporaryOutput videoFile;
    TemporaryOutput audioFile;
    StageFiles stageFiles;
    std::optional<AudioBesideVideo> audioBeside;

    // Ends the audio stage that runs beside the video, if any.
    void cancelAudio()
    {
        if (audioBeside)
            audioBeside->cancel();
    }
};

int ConversionDriver::run(CurrentJob& job)
{
    Run run(job);
    // A record from the list file may hold anything: every setting is
    // checked before it steers any arithmetic.
    const JobSettings stored = storedSettings(job.settings);
    if (const std::string problem = settingsProblem(stored); !problem.empty())
        return refuseSettings(problem);
    const ProbeResult verdict = probe(job, stored);

    // Counters and settings as the encoders read them.
    m_context.counters.corruptVideoFrames = 0;
    m_context.counters.corruptAudioSamples = 0;
    m_context.settings = encoderSettingsFor(job);
    run.resampling = resamplingOf(job.settings);
    run.sourcePath = job.sourcePath;
    run.targetPath = job.outputPath;
    if (StripExtension(run.sourcePath) == run.sourcePath)
        run.sourcePath += ".avi";

    if (const int ended = openAndCheck(run))
        return ended;
    if (const int ended = probeVerdict(verdict))
        return ended;
    sayVideoCd();
    if (const int ended = prepareTarget(run))
        return ended;
    m_context.files = &run.stageFiles;
    struct FilesReset {
        ConversionContext& context;
        ~FilesReset() { context.files = nullptr; }
    } filesReset{m_context};
    m_stages.beginJob(run.videoFile.path(), run.audioFile.path(), run.targetPath);
    struct JobEnd {
        ConversionStages& stages;
        ~JobEnd() { stages.endJob(); }
    } jobEnd{m_stages};
    if (const int ended = encodeVideo(run))
        return ended;
    if (m_context.settings.videoOnly)
        return commitVideoOnly(run);
    if (const int ended = encodeAudio(run))
        return ended;
    multiplex(run);
    return m_context.owner->stopRequested ? kDriverStopped : kDriverDone;
}

ProbeResult ConversionDriver::probe(CurrentJob& job, const JobSettings& stored)
{
    // Its inputs are this job's own, so that a rate the job holds is never
    // replaced by a default because of what an earlier job left behind. Its
    // effects stand: the source facts, and a default rate it computed.
    m_context.settings = probeInputsFor(stored);
    return ProbeSource(job, m_context.settings, *m_context.owner);
}

int ConversionDriver::openAndCheck(Run& run)
{
    SourceMedia& source = m_context.source;
    const EncoderSettings& settings = m_context.settings;
    // The source's decoder shares the conversion's threads.
    setDecoderThreadBudget(m_threads > 0 ? m_threads : conversionThreads());
    SourceCheck check = checkSourceVideo(run.sourcePath, source);
    if (check.notOpened())
        return fail(kDriverSourceUnusable, check.message(Wording::Log), check.id());
    run.openedSource = SourceStamp::of(run.sourcePath);
    if (source.file->facts().variableFrameRate && source.fileInfo.scale != 0)
        log("the source's frame rate varies: it is read at its average rate of %.3f frames a "
            "second",
            double(source.fileInfo.rate) / source.fileInfo.scale);
    run.job.sourceBitsPerPixel = source.frame0Header.biBitCount;
    source.previousGoodFrame = 0;
    if (!check.ok())
        return fail(kDriverSourceUnusable, check.message(Wording::Log), check.id());
    // A crop that cuts cannot be larger than the source (a Video CD job's
    // crop is set by the video stage; with fit and fill it is the size the
    // picture is scaled to).
    if (settings.cropEnabled && !settings.videoCdFormat && settings.fitMode == FitMode::Crop) {
        const std::int64_t maxWidth = (std::int64_t(source.fileInfo.width) + 15) / 16 * 16;
        const std::int64_t maxHeight =
            std::int64_t(source.fileInfo.height) + (source.fileInfo.height & 1);
        if (settings.cropWidth > maxWidth || settings.cropHeight > maxHeight) {
            source.release();
            const bool width = settings.cropWidth > maxWidth;
            return refuseSettings(printf("The job's setting %s is %d, larger than the source "
                                         "allows (%lld).",
                                         width ? "cropWidth" : "cropHeight",
                                         int(width ? settings.cropWidth : settings.cropHeight),
                                         static_cast<long long>(width ? maxWidth : maxHeight)));
        }
    }
    if (settings.videoOnly)
        return 0;
    checkSourceAudio(source, run.resampling, &check);
    if (check.ok())
        return 0;
    const int code = check.problem == SourceProblem::NoAudio ||
                             check.problem == SourceProblem::NoAudioInfo ||
                             check.problem == SourceProblem::NoAudioFormat
                         ? kDriverAudioUnreadable
                         : kDriverAudioUnsupported;
    return fail(code, check.message(Wording::Log), check.id());
}

int ConversionDriver::probeVerdict(ProbeResult verdict)
{
    // The source's own problems the checks above found again, in the log's
    // words; what is left is the probe's refusal of the job's rates.
    if (verdict != ProbeResult::TooLittleRate)
        return 0;
    m_context.source.release();
    log(MessageId::TooLittleRate, tooLittleRateMessage());
    return kDriverBadSettings;
}

void ConversionDriver::sayVideoCd()
{
    // Which disc a Video CD job makes follows its frame rate (the profile
    // chose it by the source's TV system): said before the stages run.
    const EncoderSettings& settings = m_context.settings;
    if (!settings.videoCdFormat)
        return;
    const AviFileInfo& info = m_context.source.fileInfo;
    std::int32_t code = settings.frameRateCode;
    if (!settings.fixedFrameRate) {
        float ratio = 1;
        const std::uint64_t fps100 = info.scale ? std::uint64_t(info.rate) * 100 / info.scale : 0;
        MatchFrameRate(std::int32_t(std::min<std::uint64_t>(fps100, 0x7fffffff)), &code, &ratio);
    }
    log("Video CD: %s", videoCdDescription(code).c_str());
}

int ConversionDriver::prepareTarget(Run& run)
{
    EncoderOwner& owner = *m_context.owner;
    SourceMedia& source = m_context.source;
    const bool videoOnly = m_context.settings.videoOnly != 0;
    const std::string& targetPath = run.targetPath;
    // The target folder must be usable. The stages are given full paths in
    // it instead of changing the process's current directory, which a
    // conversion on a worker thread must not do.
    const std::string folder = FolderPart(targetPath);
    struct stat folderStat {};
    std::string folderProblem;
    if (folder.empty())
        folderProblem = "the target " + targetPath + " names no folder";
    else if (::stat(folder.c_str(), &folderStat) != 0)
        folderProblem = "the folder " + folder + ": " + std::strerror(errno);
    else if (!S_ISDIR(folderStat.st_mode))
        folderProblem = folder + " is not a folder";
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
        folderProblem = "the folder " + folder + ": " + std::strerror(errno);
    if (!folderProblem.empty()) {
        source.release();
        // The box's text, then the folder and what the system says.
        owner.ask(BoxRequest{"Please, Check your mpeg folder name.\n" + folderProblem, kAppTitle,
                             BoxIcon::None, BoxButtons::Ok, MessageId::BadTargetFolder});
        return kDriverBadFolder;
    }

    // What a run of this job that was killed left beside the target.
    removeDeadTemporaries(targetPath);

    // Names of the elementary streams. The log names them as the target's
    // stem with ".m1v" and ".mp2"; on disk they are hidden names of their
    // own beside it (".film.mpg.kestrel-<pid>@<host>-XXXXXX.m1v"), so a
    // user's own "film.mp2" next to "film.mpg" and a second conversion into
    // the same folder are never touched. The stages write and read them
    // through the descriptors made here.
    const std::string stem = FileNamePart(StripExtension(targetPath));
    run.videoName = stem + (videoOnly ? ExtensionPart(targetPath) : ".m1v");
    run.audioName = stem + ".mp2";
    std::string createError;
    // A video-only job's stream is its target: renamed into place only
    // when the stage succeeded.
    if (!run.videoFile.create(targetPath, &createError, videoOnly ? ".part" : ".m1v") ||
        (!videoOnly && !run.audioFile.create(targetPath, &createError, ".mp2"))) {
        source.release();
        owner.ask(BoxRequest{"Please, Check your mpeg folder name.\n" + createError, kAppTitle,
                             BoxIcon::None, BoxButtons::Ok, MessageId::BadTargetFolder});
        return kDriverBadFolder;
    }
    run.stageFiles.add(run.videoFile.path(), run.videoFile.fd());
    if (!videoOnly)
        run.stageFiles.add(run.audioFile.path(), run.audioFile.fd());
    return 0;
}

int ConversionDriver::encodeVideo(Run& run)
{
    EncoderOwner& owner = *m_context.owner;
    SourceMedia& source = m_context.source;
    RunCounters& counters = m_context.counters;
    const EncoderSettings& settings = m_context.settings;
    // The audio beside the video, when there is a core for it.
    const int threads = m_threads > 0 ? m_threads : conversionThreads();
    if (!settings.videoOnly && threads > 1 && m_stages.audioBesideVideo()) {
        run.audioBeside.emplace(owner);
        m_context.threadsElsewhere.store(0);
        if (!run.audioBeside->start(m_stages, run.sourcePath, run.resampling, settings,
                                    run.audioFile.path(), &run.stageFiles,
                                    &m_context.threadsElsewhere))
            run.audioBeside.reset();
    }
    log("1.encoding video stream to %s", run.videoName.c_str());
    owner.onStageStart("video");
    // The video stage and the audio stage beside it share the threads: the
    // video stage takes on the audio stage's once that one has ended, long
    // before the video stage does.
    // A front end that must stay responsive runs the conversion at a lower
    // priority than its own thread (the threads started here inherit it).
    m_context.threads = threads;
    // A stream longer than a part is cut every splitSeconds of output.
    m_context.settings.splitFrames.clear();
    if (run.job.splitSeconds > 0 && !settings.videoOnly && source.fileInfo.rate > 0) {
        static constexpr double kTargetRates[6] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30};
        const double sourceRate =
            double(source.fileInfo.rate) / std::max<std::uint32_t>(1, source.fileInfo.scale);
        const double outputRate = settings.frameRateCode >= 1 && settings.frameRateCode <= 5
                                      ? kTargetRates[settings.frameRateCode]
                                      : sourceRate;
        const double seconds = double(source.fileInfo.length) / sourceRate;
        m_context.settings.splitFrames =
            splitFramesEvery(std::llround(run.job.splitSeconds * outputRate),
                             std::int64_t(std::ceil(seconds * outputRate)) + 1);
        if (!m_context.settings.splitFrames.empty())
            log("the stream is cut into %zu parts of at most %.0f seconds",
                m_context.settings.splitFrames.size() + 1, run.job.splitSeconds);
    }
    m_stages.encodeVideo(run.videoFile.path(), m_context);
    source.closeFrameReader();
    if (counters.vbvOverflows)
        log("*** WARNING: VBV_BUFFER OVERFLOWED %u TIMES.", counters.vbvOverflows);
    if (counters.vbvUnderflows)
        log("*** WARNING: VBV_BUFFER UNDERFLOWED %u TIMES.", counters.vbvUnderflows);
    if (counters.corruptVideoFrames)
        log("*** WARNING: %u CORRUPT VIDEO FRAMES REPLACED BY PREVIOUS GOOD FRAME!",
            counters.corruptVideoFrames);
    log("video encoding complete,");
    // A stage that ended before its first picture never started the clock.
    const long elapsed =
        counters.encodeStartTime ? long(std::time(nullptr) - counters.encodeStartTime) : 0L;
    log("elapsed time = %li seconds", elapsed);

    if (owner.stopRequested) {
        run.cancelAudio();
        source.release();
        return kDriverStopped;
    }
    // Pictures that could not be read were replaced; too many of them, or a
    // source that changed under the reader, is no conversion of it.
    const std::uint64_t pictures = std::max<std::uint64_t>(
        1, std::uint64_t(double(source.fileInfo.length) * settings.frameRateRatio));
    std::string sourceProblem;
    MessageId problemId = MessageId::None;
    if (counters.corruptVideoFrames > kMaxUnreadablePictures &&
        std::uint64_t(counters.corruptVideoFrames) * 10 > pictures) {
        sourceProblem =
            printf("%u of the source's %llu video frames could not be read: the "
                   "source is too damaged to convert.",
                   counters.corruptVideoFrames, static_cast<unsigned long long>(pictures));
        problemId = MessageId::SourceTooDamaged;
    } else if (SourceStamp::of(run.sourcePath) != run.openedSource) {
        sourceProblem = "the source changed while it was converted";
        problemId = MessageId::SourceChanged;
    }
    if (!sourceProblem.empty()) {
        run.cancelAudio();
        source.release();
        return failSource(sourceProblem, problemId);
    }
    return 0;
}

int ConversionDriver::commitVideoOnly(Run& run)
{
    EncoderOwner& owner = *m_context.owner;
    SourceMedia& source = m_context.source;
    if (m_context.mayCommit && !m_context.mayCommit()) {
        source.release();
        log("the job was taken over by another run: this stream is dropped");
        return kDriverDone;
    }
    std::string error;
    if (!run.videoFile.commit(&error)) {
        source.release();
        owner.ask(BoxRequest{
            printf("Could not write \"%s\": %s.", run.targetPath.c_str(), error.c_str()), kAppTitle,
            BoxIcon::Exclamation, BoxButtons::Ok, MessageId::TargetNotWritten});
        owner.onEncoderFailed();
        return kDriverStopped;
    }
    source.release();
    return owner.stopRequested ? kDriverStopped : kDriverDone;
}

int ConversionDriver::encodeAudio(Run& run)
{
    EncoderOwner& owner = *m_context.owner;
    RunCounters& counters = m_context.counters;
    log("%s", "");
    log("2. encoding audio stream to %s", run.audioName.c_str());
    owner.onStageStart("audio");
    if (run.audioBeside)
        run.audioBeside->finish(counters);
    else
        m_stages.encodeAudio(run.audioFile.path(), m_context);
    log("audio stream encoding complete.");
    if (counters.corruptAudioSamples)
        log("***WARNING: %u CORRUPT AUDIO SAMPLES REPLACED BY 0 DATA!",
            counters.corruptAudioSamples);
    m_context.source.release();
    if (owner.stopRequested)
        return kDriverStopped;
    if (SourceStamp::of(run.sourcePath) != run.openedSource)
        return failSource("the source changed while it was converted", MessageId::SourceChanged);
    return 0;
}

void ConversionDriver::multiplex(Run& run)
{
    EncoderOwner& owner = *m_context.owner;
    const RunCounters& counters = m_context.counters;
    log("%s", "");
    log("3. multiplexing video and audio streams to under...");
    log("%s", run.targetPath.c_str());
    owner.onStageStart("multiplex");
    m_stages.multiplex(run.videoFile.path(), run.audioFile.path(), run.targetPath, m_context);
    log("multiplexing complete.");
    if (counters.videoTimeouts)
        log("***WARNING: video stream timed out %u times.", counters.videoTimeouts);
    if (counters.audioTimeouts)
        log("***WARNING: audio strean timed out %u times.", counters.audioTimeouts);
    log("deleting temporary video and audio files.");
    run.videoFile.discard();
    run.audioFile.discard();
    log("---------------------------------------------------------\n");
}

} // namespace kestrel
