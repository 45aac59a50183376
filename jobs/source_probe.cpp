// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/source_probe.h"

#include "avi/video_decoder.h"
#include "jobs/source_checks.h"
#include "pipeline/frame_rate_match.h"
#include "pipeline/video_budget.h"

#include <cstdarg>
#include <cstdio>

namespace kestrel {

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

} // namespace

bool audioUnusable(ProbeResult result)
{
    return result == ProbeResult::NoAudio || result == ProbeResult::BadAudio;
}

void defaultVideoRate(std::uint32_t width, std::uint32_t height, float sourceFrameRate,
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

ProbeResult ProbeSource(CurrentJob& job, EncoderSettings& settings, Prompter& prompter)
{
    SourceMedia source;
    const std::string& path = job.sourcePath;
    auto fail = [&](ProbeResult code, const std::string& text) {
        source.release();
        prompter.ask(BoxRequest{withReason(text, source.reason), kAppTitle, BoxIcon::Exclamation,
                                BoxButtons::Ok});
        return code;
    };

    switch (openSource(path, source)) {
    case OpenStep::CannotOpen:
        return fail(ProbeResult::Unusable, printf("Could not open filename %s!", path.c_str()));
    case OpenStep::NotAvi:
        return fail(ProbeResult::Unusable,
                    printf("%s does not appear to be an AVI file!", path.c_str()));
    case OpenStep::NoVideo:
        return fail(ProbeResult::Unusable,
                    printf("Could not retrieve video stream from %s!", path.c_str()));
    case OpenStep::NoFrame:
        return fail(ProbeResult::Unusable,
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
    job.videoCodec = videoCompressionName(source.video->format());
    job.videoAction = isUncompressedDib(source.video->format()) ? "read as stored" : "decoded";
    job.audio = SourceAudioFacts{};
    if (!validBitCount(source.frame0Header.biBitCount))
        return fail(ProbeResult::Unusable,
                    printf("Can only handle 8 bit palletized, 16, 24, or 32 bit RGB video!,\nthis "
                           "file is %i bits!",
                           int(source.frame0Header.biBitCount)));
    if (info.width > 4095)
        return fail(ProbeResult::Unusable, "Horizontal width must < 4096!");
    if (info.height > 4095)
        return fail(ProbeResult::Unusable, "Verical height must be < 4096!");

    job.sourceFrameRate = info.scale ? float(info.rate) / float(info.scale) : 0.0f;

    if (settings.videoRateKB == 0) {
        defaultVideoRate(info.width, info.height, job.sourceFrameRate, &job.settings.videoKbps,
                         &job.settings.videoRateKB);
        settings.videoRateKB = std::uint32_t(job.settings.videoRateKB);
    }

    if (!settings.videoCdFormat && !settings.videoOnly) {
        if (!leavesEnoughForVideo(
                videoBudget(settings.videoRateKB, settings.audioBitrateKbps, false, false)))
            return fail(ProbeResult::TooLittleRate,
                        "Specified parameters would result in video bitrate of less than 15000!"
                        "         Try adjusting audio bit-rate, or use video only stream ");
    }

    // A source below half a frame per second would divide by zero; count
    // its length at one frame per second. A huge rate from a damaged header
    // is clamped rather than converted out of range.
    const std::uint32_t wholeRate = wholeFrameRate(job.sourceFrameRate);
    job.sourceLengthSeconds = info.length / wholeRate;
    job.sourceLengthText = printf("%u sec", job.sourceLengthSeconds);

    if (source.frame0Header.biCompression != 0)
        return fail(ProbeResult::Unusable, "Can not handle compressed DIBs from codec!");

    if (settings.videoOnly) {
        source.release();
        return ProbeResult::Ok;
    }

    AudioDelivery delivery;
    AudioStep audio = openAudio(source, resamplingOf(job.settings), false, &delivery);
    if (audio == AudioStep::Ok && delivery.kind == AudioDelivery::Kind::Decoded) {
        // The decoder the conversion opens, opened here: what it refuses,
        // the probe refuses in the same words.
        std::string why;
        if (!openDecodedAudio(*source.audio, &why)) {
            delivery.kind = AudioDelivery::Kind::Unusable;
            audio = checkAudioFormat(source.audioFormat, &delivery);
            source.reason = why;
        }
    }
    if (audio != AudioStep::NoStream && audio != AudioStep::NoInfo &&
        audio != AudioStep::NoFormat) {
        job.audioFound = true;
        job.audio.formatTag = source.audioFormat.wFormatTag;
        job.audio.channels = source.audioFormat.nChannels;
        job.audio.samplesPerSecond = source.audioFormat.nSamplesPerSec;
        job.audio.bitsPerSample = source.audioFormat.wBitsPerSample;
        // Compressed formats state no sample size; they are decoded to 16 bits.
        if (job.audio.bitsPerSample == 0)
            job.audio.bitsPerSample = 16;
        job.audio.codec = delivery.codec;
        job.audio.action = delivery.action;
        job.audio.deliverable = audio == AudioStep::Ok;
        job.audio.deliveredChannels = job.audio.deliverable ? delivery.channels : 0;
    }
    switch (audio) {
    case AudioStep::NoStream:
        return fail(ProbeResult::NoAudio, "Could not open avi audio stream!");
    case AudioStep::NoInfo:
        return fail(ProbeResult::BadAudio, "Could not retrieve avi audio stream info!");
    case AudioStep::NoFormat:
        return fail(ProbeResult::BadAudio, "Could not retrieve avi audio format info!");
    case AudioStep::NotPcm:
        return fail(ProbeResult::BadAudio, "Input avi audio must be uncompressed PCM!");
    case AudioStep::BadRate:
        return fail(ProbeResult::BadAudio,
                    "Input avi audio sample rate must = 11.025, 22.05, or 44.1 kHz!");
    case AudioStep::BadBits:
        return fail(ProbeResult::BadAudio,
                    printf("Input avi audio must be 8 or 16 bit!, this file is %i bits",
                           int(source.audioFormat.wBitsPerSample)));
    case AudioStep::BadChannels:
        return fail(ProbeResult::BadAudio,
                    printf("Input avi audio must be mono or stereo!, this file has %i channels",
                           int(source.audioFormat.nChannels)));
    case AudioStep::BadBlockAlign:
        return fail(ProbeResult::BadAudio, blockAlignMessage(source.audioFormat));
    case AudioStep::Ok:
        break;
    }
    source.release();
    return ProbeResult::Ok;
}

} // namespace kestrel
