// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/system_multiplexer.h"

#include "pipeline/output_file.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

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

void SystemMultiplexer::MultiplexStreams(const std::string& videoPath, const std::string& audioPath,
                                         const std::string& targetPath, ConversionContext& context)
{
    m_reporter.bind(context.owner);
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

    ScratchFiles scratch;
    std::string failedPath;
    if (!scratch.create(targetPath, failedPath)) {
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
    scratch.addTo(files);

    StreamScanner scanner(m_reporter);
    scanner.setFiles(&files);
    StartupDelay delay;
    {
        RecordFile records;
        records.openWrite(scratch.video(), &files);
        scanner.scanVideo(videoPath, records, m_videoInfo, delay, videoLength);
        if (!records.close() && !scanner.recordWriteFailed()) {
            m_reporter.messageBox("Could not write the multiplexer's scratch file.\r\n");
            m_reporter.ReportFailure();
            return;
        }
    }
    {
        RecordFile records;
        records.openWrite(scratch.audio(), &files);
        scanner.scanAudio(audioPath, records, m_audioInfo, delay, audioLength);
        if (!records.close() && !scanner.recordWriteFailed()) {
            m_reporter.messageBox("Could not write the multiplexer's scratch file.\r\n");
            m_reporter.ReportFailure();
            return;
        }
    }
    // Missing records would silently cut the streams short.
    if (scanner.recordWriteFailed())
        return;

    SystemStreamInputs inputs;
    inputs.videoPath = videoPath;
    inputs.videoRecordsPath = scratch.video();
    inputs.video = m_videoInfo;
    inputs.videoPresent = true;
    inputs.audioPath = audioPath;
    inputs.audioRecordsPath = scratch.audio();
    inputs.audio = m_audioInfo;
    inputs.audioPresent = true;
    const MuxFormat format =
        context.settings.videoCdFormat ? MuxFormat::videoCd() : MuxFormat::normal();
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
