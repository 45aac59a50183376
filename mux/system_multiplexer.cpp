// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/system_multiplexer.h"

#include "mux/split_parts.h"
#include "pipeline/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

namespace kestrel {

namespace {

// The two scratch files of one call: made beside the target under names of
// their own, so that conversions into the same folder never share them,
// written and read through the descriptors that made them, and removed
// whatever way the call ends.
class ScratchFiles {
public:
    // False when a file cannot be made; `error` then says why.
    bool create(const std::string& targetPath, std::string& error)
    {
        return m_video.create(targetPath, &error, ".tmp_v") &&
               m_audio.create(targetPath, &error, ".tmp_a");
    }
    const std::string& video() const { return m_video.path(); }
    const std::string& audio() const { return m_audio.path(); }
    void addTo(StageFiles& files) const
    {
        files.add(m_video.path(), m_video.fd());
        files.add(m_audio.path(), m_audio.fd());
    }

private:
    TemporaryOutput m_video;
    TemporaryOutput m_audio;
};

std::uint64_t fileLength(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0)
        return 0;
    long length = std::ftell(file);
    return length > 0 ? std::uint64_t(length) : 0;
}

} // namespace

bool SystemMultiplexer::checkFiles(const std::string& videoPath, const std::string& audioPath,
                                   std::uint64_t& videoLength, std::uint64_t& audioLength,
                                   const StageFiles* files)
{
    bool found = true;
    for (auto [path, length] : {std::pair{&videoPath, &videoLength}, {&audioPath, &audioLength}}) {
        std::FILE* file = openStageFileForReading(files, *path);
        if (!file) {
            m_reporter.messageBox(m_reporter.format("File %s not found.\r\n", path->c_str()));
            m_reporter.ReportFailure();
            found = false;
            continue;
        }
        *length = fileLength(file);
        std::fclose(file);
    }
    return found;
}

namespace {

constexpr std::uint8_t kSequenceEnd[4] = {0x00, 0x00, 0x01, 0xB7};

// Copies bytes begin .. end - 1 of `from` to the descriptor; false when a
// read or write fails.
bool copyRange(std::FILE* from, std::uint64_t begin, std::uint64_t end, int fd)
{
    if (::fseeko(from, off_t(begin), SEEK_SET) != 0)
        return false;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::uint64_t left = end - begin; left > 0;) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
        if (std::fread(chunk.data(), 1, want, from) != want)
            return false;
        for (std::size_t done = 0; done < want;) {
            const ssize_t put = ::write(fd, chunk.data() + done, want - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += std::size_t(put);
        }
        left -= want;
    }
    return true;
}

} // namespace

void SystemMultiplexer::multiplexParts(const std::string& videoPath, const std::string& audioPath,
                                       const std::string& targetPath, ConversionContext& context)
{
    using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
    FilePtr video(openStageFileForReading(context.files, videoPath), &std::fclose);
    FilePtr audio(openStageFileForReading(context.files, audioPath), &std::fclose);
    if (!video || !audio) {
        m_reporter.messageBox(
            m_reporter.format("File %s not found.\r\n", (video ? audioPath : videoPath).c_str()));
        m_reporter.ReportFailure();
        return;
    }
    std::string error;
    const std::vector<StreamPart> parts = findStreamParts(video.get(), audio.get(), &error);
    if (parts.empty()) {
        m_reporter.messageBox(
            m_reporter.format("Cannot split the streams: %s.\r\n", error.c_str()));
        m_reporter.ReportFailure();
        return;
    }
    // Each part is multiplexed as a stream of its own.
    std::vector<std::int32_t> cuts;
    cuts.swap(context.settings.splitFrames);
    std::uint32_t videoTimeouts = 0, audioTimeouts = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const StreamPart& part = parts[p];
        const std::string partTarget = splitPartPath(targetPath, int(p + 1));
        m_reporter.ReportLog(m_reporter.format(
            "part %d of %d: pictures %lld to %lld, %s", int(p + 1), int(parts.size()),
            static_cast<long long>(part.firstPicture),
            static_cast<long long>(part.firstPicture + part.pictures - 1), partTarget.c_str()));
        TemporaryOutput partVideo, partAudio;
        bool ok = partVideo.create(partTarget, &error, ".m1v") &&
                  partAudio.create(partTarget, &error, ".mp2");
        ok = ok && copyRange(video.get(), part.videoBegin, part.videoEnd, partVideo.fd());
        // Every part but the last ends its sequence.
        if (ok && p + 1 < parts.size())
            ok = ::write(partVideo.fd(), kSequenceEnd, sizeof kSequenceEnd) == sizeof kSequenceEnd;
        ok = ok && copyRange(audio.get(), part.audioBegin, part.audioEnd, partAudio.fd());
        if (!ok) {
            m_reporter.messageBox(
                m_reporter.format("Could not write the streams of \"%s\"%s%s.\r\n",
                                  partTarget.c_str(), error.empty() ? "" : ": ", error.c_str()));
            m_reporter.ReportFailure();
            break;
        }
        MultiplexStreams(partVideo.path(), partAudio.path(), partTarget, context);
        videoTimeouts += context.counters.videoTimeouts;
        audioTimeouts += context.counters.audioTimeouts;
        if (!m_result.written)
            break;
    }
    context.counters.videoTimeouts = videoTimeouts;
    context.counters.audioTimeouts = audioTimeouts;
    cuts.swap(context.settings.splitFrames);
}

void SystemMultiplexer::prescanAudio(const std::string& audioPath, const StageFiles* files)
{
    auto scan = std::make_shared<AudioScan>();
    if (!prescanAudioStream(audioPath, files, *scan)) {
        m_audioScan.reset();
        return;
    }
    m_audioScan = scan;
    m_streamed.audioScanned(m_audioScan);
}

void SystemMultiplexer::expectJob(const std::string& videoPath, const std::string& audioPath,
                                  const std::string& targetPath)
{
    m_expectedVideo = videoPath;
    m_expectedAudio = audioPath;
    m_expectedTarget = targetPath;
}

void SystemMultiplexer::followVideo(const std::string& videoPath, const StageFiles* files,
                                    bool videoCdFormat)
{
    m_videoAhead.cancel();
    m_streamed.drop();
    VideoScanListener* listener = nullptr;
    if (!m_expectedVideo.empty() && videoPath == m_expectedVideo &&
        m_streamed.prepare(videoPath, m_expectedAudio, m_expectedTarget,
                           videoCdFormat ? MuxFormat::videoCd() : MuxFormat::normal(), files))
        listener = &m_streamed;
    if (!m_videoAhead.start(videoPath, files, listener))
        m_streamed.drop();
}

void SystemMultiplexer::endJob()
{
    m_videoAhead.cancel();
    m_streamed.drop();
    m_expectedVideo.clear();
    m_expectedAudio.clear();
    m_expectedTarget.clear();
}

void SystemMultiplexer::MultiplexStreams(const std::string& videoPath, const std::string& audioPath,
                                         const std::string& targetPath, ConversionContext& context)
{
    m_reporter.bind(context.owner);
    // A stream scanned ahead serves this call only.
    std::shared_ptr<const AudioScan> audioScan;
    audioScan.swap(m_audioScan);
    // So is the video's, taken once the length is known.
    struct VideoAheadDone {
        VideoScanAhead& ahead;
        ~VideoAheadDone() { ahead.cancel(); }
    } videoAheadDone{m_videoAhead};
    // And so are the packs written beside it, when they are taken.
    struct StreamedDone {
        VideoScanAhead& ahead;
        StreamedPacks& streamed;
        ~StreamedDone()
        {
            ahead.cancel();
            streamed.drop();
        }
    } streamedDone{m_videoAhead, m_streamed};
    if (!context.settings.splitFrames.empty()) {
        multiplexParts(videoPath, audioPath, targetPath, context);
        return;
    }
    context.counters.videoTimeouts = 0;
    context.counters.audioTimeouts = 0;
    m_videoInfo = VideoStreamInfo();
    m_audioInfo = AudioStreamInfo();
    m_result = SystemStreamResult();

    // Without both streams there is nothing to join; the target is not made.
    std::uint64_t videoLength = 0;
    std::uint64_t audioLength = 0;
    if (!checkFiles(videoPath, audioPath, videoLength, audioLength, context.files))
        return;
    std::optional<VideoScan> videoScan = m_videoAhead.take(videoPath, videoLength);
    const MuxFormat format =
        context.settings.videoCdFormat ? MuxFormat::videoCd() : MuxFormat::normal();
    const bool audioAsScanned =
        audioScan && audioScan->path == audioPath && audioScan->fileLength == audioLength;
    // The packs written while the streams grew, when they are those of
    // these streams as they now are: the scans then only say what they found.
    const bool streamed =
        videoScan && audioAsScanned &&
        m_streamed.written(videoPath, audioPath, targetPath, format, audioScan.get());
    if (!streamed)
        m_streamed.drop(); // its temporary file is not needed

    ScratchFiles scratch;
    std::string failedPath;
    if (!streamed && !scratch.create(targetPath, failedPath)) {
        const std::filesystem::path target(targetPath);
        std::string name = ".";
        name.append(target.filename().string()).append(".kestrel-*.tmp_v");
        const std::string pattern = (target.parent_path() / name).string();
        m_reporter.messageBox(m_reporter.format("Could not create \"%s\": %s.\r\n",
                                                pattern.c_str(), failedPath.c_str()));
        m_reporter.ReportFailure();
        return;
    }
    StageFiles files = context.files ? *context.files : StageFiles();
    if (!streamed)
        scratch.addTo(files);

    StreamScanner scanner(m_reporter);
    scanner.setFiles(&files);
    scanner.dropRecords(streamed);
    StartupDelay delay;
    {
        RecordFile records;
        if (!streamed)
            records.openWrite(scratch.video(), &files);
        if (videoScan)
            scanner.writeVideoScan(*videoScan, records, m_videoInfo, delay, videoLength);
        else
            scanner.scanVideo(videoPath, records, m_videoInfo, delay, videoLength);
        if (!streamed && !records.close() && !scanner.recordWriteFailed()) {
            m_reporter.messageBox("Could not write the multiplexer's scratch file.\r\n");
            m_reporter.ReportFailure();
            return;
        }
    }
    {
        RecordFile records;
        if (!streamed)
            records.openWrite(scratch.audio(), &files);
        if (audioAsScanned)
            scanner.writeAudioScan(*audioScan, records, m_audioInfo, delay);
        else
            scanner.scanAudio(audioPath, records, m_audioInfo, delay, audioLength);
        if (!streamed && !records.close() && !scanner.recordWriteFailed()) {
            m_reporter.messageBox("Could not write the multiplexer's scratch file.\r\n");
            m_reporter.ReportFailure();
            return;
        }
    }
    // Missing records would silently cut the streams short.
    if (scanner.recordWriteFailed())
        return;
    if (streamed) {
        m_result = m_streamed.result();
        context.counters.videoTimeouts = m_streamed.counters().videoTimeouts;
        context.counters.audioTimeouts = m_streamed.counters().audioTimeouts;
        commitTarget(m_streamed.output(), targetPath, context);
        return;
    }

    SystemStreamInputs inputs;
    inputs.videoPath = videoPath;
    inputs.videoRecordsPath = scratch.video();
    inputs.video = m_videoInfo;
    inputs.videoPresent = true;
    inputs.audioPath = audioPath;
    inputs.audioRecordsPath = scratch.audio();
    inputs.audio = m_audioInfo;
    inputs.audioPresent = true;
    // The target appears only complete: written beside it under another
    // name and renamed into place when the whole stream was written and no
    // stop or failure came. Otherwise a target that was there stays as it was.
    TemporaryOutput output;
    std::string error;
    std::error_code folderCheck;
    if (std::filesystem::is_directory(targetPath, folderCheck) ||
        !output.create(targetPath, &error)) {
        m_reporter.messageBox(m_reporter.format("Could not create \"%s\"%s%s.\r\n",
                                                targetPath.c_str(), error.empty() ? "" : ": ",
                                                error.c_str()));
        m_reporter.ReportFailure();
        return;
    }
    inputs.shownPath = targetPath;
    files.add(output.path(), output.fd());
    inputs.files = &files;
    m_result = writeSystemStream(inputs, output.path(), format, context.counters, m_reporter);
    commitTarget(output, targetPath, context);
}

void SystemMultiplexer::commitTarget(TemporaryOutput& output, const std::string& targetPath,
                                     ConversionContext& context)
{
    std::string error;
    EncoderOwner* owner = context.owner;
    if (!m_result.written || (owner && owner->stopRequested)) {
        m_result.written = false;
        return; // the temporary file goes with `output`
    }
    if (context.mayCommit && !context.mayCommit()) {
        m_result.written = false;
        m_reporter.ReportLog("the job was taken over by another run: this stream is dropped");
        return;
    }
    if (!output.commit(&error)) {
        m_result.written = false;
        m_reporter.messageBox(m_reporter.format("Could not write \"%s\": %s.\r\n",
                                                targetPath.c_str(), error.c_str()));
        m_reporter.ReportFailure();
    }
}

} // namespace kestrel
