// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/system_multiplexer.h"

#include "pipeline/output_file.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace kestrel {

namespace {

// The two scratch files of one call: uniquely named in the target's folder,
// so that conversions into the same folder never share them, and removed
// whatever way the call ends.
class ScratchFiles {
public:
    ~ScratchFiles()
    {
        for (const std::string& path : {video, audio}) {
            if (!path.empty())
                std::remove(path.c_str());
        }
    }

    // False when a file cannot be made; `failedPath` then names it.
    bool Create(const std::string& targetPath, std::string& failedPath)
    {
        std::filesystem::path target(targetPath);
        std::filesystem::path folder = target.parent_path();
        const std::string stem = target.stem().string();
        return Make(folder, stem + ".tmp_v.", video, failedPath) &&
               Make(folder, stem + ".tmp_a.", audio, failedPath);
    }

    std::string video;
    std::string audio;

private:
    static bool Make(const std::filesystem::path& folder, const std::string& prefix,
                     std::string& path, std::string& failedPath)
    {
        std::string pattern = (folder / (prefix + "XXXXXX")).string();
        int fd = mkstemp(pattern.data());
        if (fd < 0) {
            failedPath = (folder / (prefix + "*")).string();
            return false;
        }
        close(fd);
        path = pattern;
        return true;
    }
};

std::uint64_t FileLength(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0)
        return 0;
    long length = std::ftell(file);
    return length > 0 ? std::uint64_t(length) : 0;
}

} // namespace

bool SystemMultiplexer::checkFiles(const std::string& videoPath, const std::string& audioPath,
                                   std::uint64_t& videoLength, std::uint64_t& audioLength)
{
    bool found = true;
    for (auto [path, length] : {std::pair{&videoPath, &videoLength}, {&audioPath, &audioLength}}) {
        std::FILE* file = std::fopen(path->c_str(), "rb");
        if (!file) {
            reporter_.MessageBox(reporter_.Format("File %s not found.\r\n", path->c_str()));
            reporter_.ReportFailure();
            found = false;
            continue;
        }
        *length = FileLength(file);
        std::fclose(file);
    }
    return found;
}

void SystemMultiplexer::MultiplexStreams(const std::string& videoPath, const std::string& audioPath,
                                         const std::string& targetPath, ConversionContext& context)
{
    reporter_.Bind(context.owner);
    context.counters.videoTimeouts = 0;
    context.counters.audioTimeouts = 0;
    videoInfo_ = VideoStreamInfo();
    audioInfo_ = AudioStreamInfo();
    result_ = SystemStreamResult();

    // Without both streams there is nothing to join; the target is not made.
    std::uint64_t videoLength = 0;
    std::uint64_t audioLength = 0;
    if (!checkFiles(videoPath, audioPath, videoLength, audioLength))
        return;

    ScratchFiles scratch;
    std::string failedPath;
    if (!scratch.Create(targetPath, failedPath)) {
        reporter_.MessageBox(reporter_.Format("Could not create \"%s\".\r\n", failedPath.c_str()));
        reporter_.ReportFailure();
        return;
    }

    StreamScanner scanner(reporter_);
    StartupDelay delay;
    {
        RecordFile records;
        records.OpenWrite(scratch.video);
        scanner.scanVideo(videoPath, records, videoInfo_, delay, videoLength);
        if (!records.Close() && !scanner.recordWriteFailed()) {
            reporter_.MessageBox("Could not write the multiplexer's scratch file.\r\n");
            reporter_.ReportFailure();
            return;
        }
    }
    {
        RecordFile records;
        records.OpenWrite(scratch.audio);
        scanner.scanAudio(audioPath, records, audioInfo_, delay, audioLength);
        if (!records.Close() && !scanner.recordWriteFailed()) {
            reporter_.MessageBox("Could not write the multiplexer's scratch file.\r\n");
            reporter_.ReportFailure();
            return;
        }
    }
    // Missing records would silently cut the streams short.
    if (scanner.recordWriteFailed())
        return;

    SystemStreamInputs inputs;
    inputs.videoPath = videoPath;
    inputs.videoRecordsPath = scratch.video;
    inputs.video = videoInfo_;
    inputs.videoPresent = true;
    inputs.audioPath = audioPath;
    inputs.audioRecordsPath = scratch.audio;
    inputs.audio = audioInfo_;
    inputs.audioPresent = true;
    const MuxFormat format =
        context.settings.videoCdFormat ? MuxFormat::VideoCd() : MuxFormat::Normal();
    // The target appears only complete: written beside it under another
    // name and renamed into place when the whole stream was written and no
    // stop or failure came. Otherwise a target that was there stays as it was.
    TemporaryOutput output;
    std::string error;
    std::error_code folderCheck;
    if (std::filesystem::is_directory(targetPath, folderCheck) ||
        !output.create(targetPath, &error)) {
        reporter_.MessageBox(reporter_.Format("Could not create \"%s\".\r\n", targetPath.c_str()));
        reporter_.ReportFailure();
        return;
    }
    inputs.shownPath = targetPath;
    result_ = writeSystemStream(inputs, output.path(), format, context.counters, reporter_);
    EncoderOwner* owner = context.owner;
    if (!result_.written || (owner && owner->stopRequested)) {
        result_.written = false;
        return; // the temporary file goes with `output`
    }
    if (!output.commit(&error)) {
        result_.written = false;
        reporter_.MessageBox(
            reporter_.Format("Could not write \"%s\": %s.\r\n", targetPath.c_str(), error.c_str()));
        reporter_.ReportFailure();
    }
}

} // namespace kestrel
