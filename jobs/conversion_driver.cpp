#include "jobs/conversion_driver.h"

#include "avi/video_decoder.h"
#include "jobs/path_names.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

namespace {

// How far opening a source got before it failed.
enum class OpenStep { Ok, CannotOpen, NotAvi, NoVideo, NoFrame };

OpenStep OpenSource(const std::string& path, SourceMedia& source)
{
    source.Release();
    if (std::FILE* probe = std::fopen(path.c_str(), "rb"))
        std::fclose(probe);
    else
        return OpenStep::CannotOpen;
    source.file = AviFile::Open(path);
    if (!source.file)
        return OpenStep::NotAvi;
    source.fileInfo = source.file->Info();
    source.video = source.file->GetStream(kStreamTypeVideo, 0);
    if (!source.video)
        return OpenStep::NoVideo;
    source.frameReader = source.video->OpenFrameReader();
    const std::uint8_t* frame = source.frameReader ? source.frameReader->GetFrame(0) : nullptr;
    if (!frame)
        return OpenStep::NoFrame;
    std::memcpy(&source.frame0Header, frame, sizeof source.frame0Header);
    return OpenStep::Ok;
}

enum class AudioStep { Ok, NoStream, NoInfo, NoFormat, NotPcm, BadRate, BadBits };

// What the AVI service can deliver for the source's first audio stream: the
// stream as stored, a decoding stream (opened when open is set: the driver),
// or a refusal in the terms of the PCM checks.
AudioStep OpenAudio(SourceMedia& source, Resampling resampling, bool open, AudioDelivery* delivery)
{
    source.audio = source.file->GetStream(kStreamTypeAudio, 0);
    if (!source.audio)
        return AudioStep::NoStream;
    source.audioInfo = source.audio->Info();
    std::int32_t size = 0;
    if (source.audio->ReadFormat(nullptr, &size) != 0 || size <= 0)
        return AudioStep::NoFormat;
    source.audioFormat = WaveFormatEx{};
    std::int32_t copied = std::int32_t(sizeof source.audioFormat);
    if (source.audio->ReadFormat(&source.audioFormat, &copied) != 0)
        return AudioStep::NoFormat;
    source.audioFormatSize = size;
    const WaveFormatEx& format = source.audioFormat;
    *delivery = planAudio(source.audio->Format(), resampling);
    if (delivery->kind == AudioDelivery::Kind::Direct)
        return AudioStep::Ok;
    if (delivery->kind == AudioDelivery::Kind::Decoded) {
        if (!open)
            return AudioStep::Ok;
        source.decodedAudio = openDecodedAudio(*source.audio);
        if (source.decodedAudio) {
            source.audio = source.decodedAudio.get();
            source.audioInfo = source.audio->Info();
            std::memcpy(&source.audioFormat, source.audio->Format().data(),
                        std::min(sizeof source.audioFormat, source.audio->Format().size()));
            return AudioStep::Ok;
        }
    }
    // Nothing can decode it: refused as the plain PCM checks word it.
    if (format.wFormatTag != 1)
        return AudioStep::NotPcm;
    if (format.wBitsPerSample != 16 && format.wBitsPerSample != 8 && format.nSamplesPerSec != 0)
        return AudioStep::BadBits;
    return AudioStep::BadRate;
}

bool ValidBitCount(int bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    char text[StageReporter::kMessageBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

CurrentJob HandOverJob(const ConversionJob& job)
{
    CurrentJob current;
    current.sourcePath = job.sourcePath.str();
    current.outputPath = job.outputPath.str();
    current.profileState = job.profileState.str();
    current.settings = job.settings;
    current.settings.frameRateCode += 1;
    current.settings.audioRateIndex += 1;
    current.settings.audioRateRow += 1;
    return current;
}

void DefaultVideoRate(std::uint32_t width, std::uint32_t height, float sourceFrameRate,
                      std::int32_t* videoKbps, std::int32_t* videoRateKB)
{
    const std::int64_t p = std::int64_t(width) * height;
    std::int64_t r;
    if (p < 80000)
        r = static_cast<std::int64_t>(((80000 - p) * double(0.00001f) + 1) * double(p));
    else
        r = static_cast<std::int64_t>((1 - double(p) * double(1.0f / 1200000)) * double(p));
    // From 1200000 pixels on the curve gives nothing; such frames get the
    // curve's peak (600000 pixels) rather than a zero or negative rate.
    if (r <= 0)
        r = 300000;
    const double fps = sourceFrameRate;
    r = static_cast<std::int64_t>(double(r) * fps);
    if (fps > 20)
        r = static_cast<std::int64_t>(double(r) / fps * 20);
    if (fps < 10 && fps > 0)
        r = static_cast<std::int64_t>(double(r) / fps * 10);
    const auto kbps = static_cast<std::uint32_t>(r) / 1024u;
    *videoKbps = static_cast<std::int32_t>(kbps);
    *videoRateKB = static_cast<std::int32_t>(kbps / 8u);
}

int ProbeSource(CurrentJob& job, EncoderSettings& settings, EncoderOwner& owner)
{
    SourceMedia source;
    const std::string& path = job.sourcePath;
    auto fail = [&](int code, const std::string& text) {
        source.Release();
        owner.OnMessageBox(text, kAppTitle, BoxIcon::Exclamation, BoxButtons::Ok);
        return code;
    };

    switch (OpenSource(path, source)) {
    case OpenStep::CannotOpen:
        return fail(kProbeUnusable, Printf("Could not open filename %s!", path.c_str()));
    case OpenStep::NotAvi:
        return fail(kProbeUnusable, Printf("%s does not appear to be an AVI file!", path.c_str()));
    case OpenStep::NoVideo:
        return fail(kProbeUnusable,
                    Printf("Could not retrieve video stream from %s!", path.c_str()));
    case OpenStep::NoFrame:
        return fail(kProbeUnusable,
                    "Could not retrieve video details!\nyou probably do not have a codec for this "
                    "compression scheme!\nor avi file may be corrupt!\n");
    case OpenStep::Ok:
        break;
    }

    const AviFileInfo& info = source.fileInfo;
    job.sourceBitsPerPixel = source.frame0Header.biBitCount;
    job.sourceWidth = info.width;
    job.sourceHeight = info.height;
    job.sourceFrames = info.length;
    job.audioFound = false;
    job.videoCodec = videoCompressionName(source.video->Format());
    job.videoAction = isUncompressedDib(source.video->Format()) ? "read as stored" : "decoded";
    job.audioDelivery = AudioDelivery{};
    if (!ValidBitCount(source.frame0Header.biBitCount))
        return fail(kProbeUnusable,
                    Printf("Can only handle 8 bit palletized, 16, 24, or 32 bit RGB video!,\nthis "
                           "file is %i bits!",
                           int(source.frame0Header.biBitCount)));
    if (info.width > 4095)
        return fail(kProbeUnusable, "Horizontal width must < 4096!");
    if (info.height > 4095)
        return fail(kProbeUnusable, "Verical height must be < 4096!");

    job.sourceFrameRate = info.scale ? float(info.rate) / float(info.scale) : 0.0f;

    if (settings.videoRateKB == 0) {
        DefaultVideoRate(info.width, info.height, job.sourceFrameRate, &job.settings.videoKbps,
                         &job.settings.videoRateKB);
        settings.videoRateKB = std::uint32_t(job.settings.videoRateKB);
    }

    if (!settings.videoCdFormat && !settings.videoOnly) {
        const std::int64_t left = std::int64_t(settings.videoRateKB) * 8192 -
                                  std::int64_t(settings.audioBitrateKbps) * 1024 - 32768;
        if (left <= 15000)
            return fail(kProbeTooLittleRate,
                        "Specified parameters would result in video bitrate of less than 15000!"
                        "         Try adjusting audio bit-rate, or use video only stream ");
    }

    // A source below half a frame per second would divide by zero; count
    // its length at one frame per second.
    std::uint32_t wholeRate = static_cast<std::uint32_t>(job.sourceFrameRate + 0.5f);
    if (wholeRate == 0)
        wholeRate = 1;
    job.sourceLengthSeconds = info.length / wholeRate;
    job.sourceLengthText = Printf("%u sec", job.sourceLengthSeconds);

    if (source.frame0Header.biCompression != 0)
        return fail(kProbeUnusable, "Can not handle compressed DIBs from codec!");

    if (settings.videoOnly) {
        source.Release();
        return kProbeOk;
    }

    const AudioStep audio =
        OpenAudio(source, ResamplingOf(job.settings), false, &job.audioDelivery);
    if (audio != AudioStep::NoStream && audio != AudioStep::NoInfo &&
        audio != AudioStep::NoFormat) {
        job.audioFound = true;
        job.audioFormat = source.audioFormat;
        // Compressed formats state no sample size; they are decoded to 16 bits.
        if (job.audioFormat.wBitsPerSample == 0)
            job.audioFormat.wBitsPerSample = 16;
    }
    switch (audio) {
    case AudioStep::NoStream:
        return fail(kProbeNoAudio, "Could not open avi audio stream!");
    case AudioStep::NoInfo:
        return fail(kProbeBadAudio, "Could not retrieve avi audio stream info!");
    case AudioStep::NoFormat:
        return fail(kProbeBadAudio, "Could not retrieve avi audio format info!");
    case AudioStep::NotPcm:
        return fail(kProbeBadAudio, "Input avi audio must be uncompressed PCM!");
    case AudioStep::BadRate:
        return fail(kProbeBadAudio,
                    "Input avi audio sample rate must = 11.025, 22.05, or 44.1 kHz!");
    case AudioStep::BadBits:
        return fail(kProbeBadAudio,
                    Printf("Input avi audio must be 8 or 16 bit!, this file is %i bits",
                           int(source.audioFormat.wBitsPerSample)));
    case AudioStep::Ok:
        break;
    }
    source.Release();
    return kProbeOk;
}

void ConversionDriver::LogV(const char* format, va_list args)
{
    char text[StageReporter::kMessageBufferSize];
    std::vsnprintf(text, sizeof text, format, args);
    if (context_.owner)
        context_.owner->AppendLogLine(text);
}

void ConversionDriver::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(format, args);
    va_end(args);
}

int ConversionDriver::Fail(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(format, args);
    va_end(args);
    context_.source.Release();
    return code;
}

int ConversionDriver::Run(CurrentJob& job)
{
    EncoderOwner& owner = *context_.owner;
    EncoderSettings& settings = context_.settings;
    SourceMedia& source = context_.source;
    RunCounters& counters = context_.counters;
    const JobSettings& js = job.settings;

    // The hand-over holds the audio row and index each increased by one.
    const auto audioKbps = std::uint32_t(AudioRateAt(js.audioRateRow - 1, js.audioRateIndex - 1));

    // 1. The probe's verdict is not used: the checks below repeat it. Its
    // other effects (source facts, a computed default rate) stand. Its
    // inputs are this job's own, so that a rate the job holds is never
    // replaced by a default because of what an earlier job left behind.
    settings.videoRateKB = std::uint32_t(std::max(js.videoRateKB, 0));
    settings.audioBitrateKbps = js.videoOnly ? 0 : audioKbps;
    settings.videoCdFormat = js.videoCdFormat;
    settings.videoOnly = js.videoOnly;
    ProbeSource(job, settings, owner);

    // 3. Counters and settings as the encoders read them.
    counters.corruptVideoFrames = 0;
    counters.corruptAudioSamples = 0;
    settings.videoRateKB = std::uint32_t(std::max(js.videoRateKB, 0));
    settings.audioBitrateKbps = audioKbps;
    settings.audioLayer = js.audioRateRow;
    settings.jointStereo = js.jointStereo;
    settings.videoCdFormat = js.videoCdFormat;
    settings.ignoreReadErrors = js.ignoreReadErrors;
    settings.videoOnly = js.videoOnly;
    settings.vbvBufferSize = js.vbvBufferSize;
    settings.searchMagnitude = js.searchMagnitude;
    settings.cropEnabled = 0;
    if (js.cropEnabled) {
        settings.cropEnabled = 1;
        settings.cropWidth = js.cropWidth;
        settings.cropHeight = js.cropHeight;
    }
    settings.fixedFrameRate = js.fixedFrameRate;
    settings.frameRateCode = js.frameRateCode - 1;

    // 4.-6.
    std::string sourcePath = job.sourcePath;
    const std::string targetPath = job.outputPath;
    const std::string extension = ExtensionPart(targetPath);
    if (settings.videoCdFormat) {
        settings.videoRateKB = 141;
        settings.audioBitrateKbps = 224;
        settings.audioLayer = 2;
        settings.jointStereo = 0;
    }
    if (StripExtension(sourcePath) == sourcePath)
        sourcePath += ".avi";

    // 7.-9. Open and validate the source.
    switch (OpenSource(sourcePath, source)) {
    case OpenStep::CannotOpen:
        return Fail(kDriverSourceUnusable, "could not open filename %s!", sourcePath.c_str());
    case OpenStep::NotAvi:
        return Fail(kDriverSourceUnusable, "%s does not appear to be an AVI file!",
                    sourcePath.c_str());
    case OpenStep::NoVideo:
        return Fail(kDriverSourceUnusable, "could not retrieve video stream from %s!",
                    sourcePath.c_str());
    case OpenStep::NoFrame:
        return Fail(kDriverSourceUnusable,
                    "could not retrieve video details!you probably do not have a codec for this "
                    "compression scheme!or avi file may be corrupt!");
    case OpenStep::Ok:
        break;
    }
    job.sourceBitsPerPixel = source.frame0Header.biBitCount;
    source.previousGoodFrame = 0;
    if (!ValidBitCount(source.frame0Header.biBitCount))
        return Fail(kDriverSourceUnusable,
                    "can only handle 8 bit palletized, 16, 24, or 32 bit RGB video!,this file is "
                    "%i bits!",
                    int(source.frame0Header.biBitCount));
    if (source.fileInfo.width > 4095)
        return Fail(kDriverSourceUnusable, "Horizontal width must < 4096!");
    if (source.fileInfo.height > 4095)
        return Fail(kDriverSourceUnusable, "Verical height must be < 4096!");
    if (source.frame0Header.biCompression != 0)
        return Fail(kDriverSourceUnusable, "can not handle compressed DIBs from codec!");

    // 10. The audio stream.
    if (!settings.videoOnly) {
        AudioDelivery delivery;
        switch (OpenAudio(source, ResamplingOf(js), true, &delivery)) {
        case AudioStep::NoStream:
            return Fail(kDriverAudioUnreadable, "Could not open avi audio stream!");
        case AudioStep::NoInfo:
            return Fail(kDriverAudioUnreadable, "Could not retrieve avi audio stream info!");
        case AudioStep::NoFormat:
            return Fail(kDriverAudioUnreadable, "Could not retrieve avi audio format info!");
        case AudioStep::NotPcm:
            return Fail(kDriverAudioUnsupported, "input avi audio must be uncompressed PCM!");
        case AudioStep::BadRate:
            return Fail(kDriverAudioUnsupported,
                        "input avi audio sample rate must = 11.025, 22.05, or 44.1 kHz!");
        case AudioStep::BadBits:
            return Fail(kDriverAudioUnsupported,
                        "input avi audio must be 8 or 16 bit!, this file is %i bits",
                        int(source.audioFormat.wBitsPerSample));
        case AudioStep::Ok:
            break;
        }
    }

    // 11. The target folder must be usable. The stages are given full paths
    // in it instead of changing the process's current directory, which a
    // conversion on a worker thread must not do.
    const std::string folder = FolderPart(targetPath);
    struct stat folderStat {};
    if (folder.empty() || ::stat(folder.c_str(), &folderStat) != 0 ||
        !S_ISDIR(folderStat.st_mode) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        source.Release();
        owner.OnMessageBox("Please, Check your mpeg folder name.", kAppTitle, BoxIcon::None,
                           BoxButtons::Ok);
        return kDriverBadFolder;
    }
    const std::string prefix = folder == "/" ? "/" : folder + "/";

    // 12. Names of the elementary streams.
    const std::string stem = FileNamePart(StripExtension(targetPath));
    const std::string videoName = stem + (settings.videoOnly ? extension : ".m1v");
    const std::string videoPath = prefix + videoName;

    // 13.-15. Video.
    Log("1.encoding video stream to %s", videoName.c_str());
    owner.OnStageStart("video");
    stages_.EncodeVideo(videoPath, context_);
    source.CloseFrameReader();
    if (counters.vbvOverflows)
        Log("*** WARNING: VBV_BUFFER OVERFLOWED %u TIMES.", counters.vbvOverflows);
    if (counters.vbvUnderflows)
        Log("*** WARNING: VBV_BUFFER UNDERFLOWED %u TIMES.", counters.vbvUnderflows);
    if (counters.corruptVideoFrames)
        Log("*** WARNING: %u CORRUPT VIDEO FRAMES REPLACED BY PREVIOUS GOOD FRAME!",
            counters.corruptVideoFrames);
    Log("video encoding complete,");
    // A stage that ended before its first picture never started the clock.
    const long elapsed =
        counters.encodeStartTime ? long(std::time(nullptr) - counters.encodeStartTime) : 0L;
    Log("elapsed time = %li seconds", elapsed);

    if (owner.stopRequested) {
        source.Release();
        return kDriverStopped;
    }

    // 17. Audio.
    const std::string audioName = stem + ".mp2";
    const std::string audioPath = prefix + audioName;
    if (!settings.videoOnly) {
        Log("%s", "");
        Log("2. encoding audio stream to %s", audioName.c_str());
        owner.OnStageStart("audio");
        stages_.EncodeAudio(audioPath, context_);
        Log("audio stream encoding complete.");
        if (counters.corruptAudioSamples)
            Log("***WARNING: %u CORRUPT AUDIO SAMPLES REPLACED BY 0 DATA!",
                counters.corruptAudioSamples);
    }

    // 18.
    source.Release();
    if (owner.stopRequested)
        return kDriverStopped;

    // 19. Multiplexing.
    if (!settings.videoOnly) {
        Log("%s", "");
        Log("3. multiplexing video and audio streams to under...");
        Log("%s", targetPath.c_str());
        owner.OnStageStart("multiplex");
        stages_.Multiplex(videoPath, audioPath, targetPath, context_);
        Log("multiplexing complete.");
        if (counters.videoTimeouts)
            Log("***WARNING: video stream timed out %u times.", counters.videoTimeouts);
        if (counters.audioTimeouts)
            Log("***WARNING: audio strean timed out %u times.", counters.audioTimeouts);
        Log("deleting temporary video and audio files.");
        std::remove(videoPath.c_str());
        std::remove(audioPath.c_str());
        Log("---------------------------------------------------------\n");
    }

    return owner.stopRequested ? kDriverStopped : kDriverDone;
}

} // namespace kestrel
