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
    auto fail = [&](ProbeResult code, const std::string& text, MessageId id) {
        source.release();
        prompter.ask(BoxRequest{withReason(text, source.reason), kAppTitle, BoxIcon::Exclamation,
                                BoxButtons::Ok, id});
        return code;
    };

    SourceCheck check = checkSourceVideo(job.sourcePath, source);
    if (check.notOpened())
        return fail(ProbeResult::Unusable, check.message(Wording::Box), check.id());

    const AviFileInfo& info = source.fileInfo;
    job.sourceBitsPerPixel = source.frame0Header.biBitCount;
    job.sourceWidth = info.width;
    job.sourceHeight = info.height;
    job.sourceFrames = info.length;
    job.audioFound = false;
    job.videoCodec = videoCompressionName(source.video->format());
    job.videoAction = isUncompressedDib(source.video->format()) ? "read as stored" : "decoded";
    job.audio = SourceAudioFacts{};
    if (check.problem == SourceProblem::BadBitCount || check.problem == SourceProblem::TooWide ||
        check.problem == SourceProblem::TooHigh)
        return fail(ProbeResult::Unusable, check.message(Wording::Box), check.id());

    job.sourceFrameRate = info.scale ? float(info.rate) / float(info.scale) : 0.0f;

    if (settings.videoRateKB == 0) {
        defaultVideoRate(info.width, info.height, job.sourceFrameRate, &job.settings.videoKbps,
                         &job.settings.videoRateKB);
        settings.videoRateKB = std::uint32_t(job.settings.videoRateKB);
    }

    if (!settings.videoCdFormat && !settings.videoOnly) {
        if (!leavesEnoughForVideo(
                videoBudget(settings.videoRateKB, settings.audioBitrateKbps, false, false)))
            return fail(ProbeResult::TooLittleRate, tooLittleRateMessage(),
                        MessageId::TooLittleRate);
    }

    // A source below half a frame per second would divide by zero; count
    // its length at one frame per second. A huge rate from a damaged header
    // is clamped rather than converted out of range.
    const std::uint32_t wholeRate = wholeFrameRate(job.sourceFrameRate);
    job.sourceLengthSeconds = info.length / wholeRate;
    job.sourceLengthText = printf("%u sec", job.sourceLengthSeconds);

    if (!check.ok())
        return fail(ProbeResult::Unusable, check.message(Wording::Box), check.id());

    if (settings.videoOnly) {
        source.release();
        return ProbeResult::Ok;
    }

    checkSourceAudio(source, resamplingOf(job.settings), &check);
    const SourceProblem audio = check.problem;
    if (audio != SourceProblem::NoAudio && audio != SourceProblem::NoAudioInfo &&
        audio != SourceProblem::NoAudioFormat) {
        const WaveFormatEx& stored = check.storedAudio;
        job.audioFound = true;
        job.audio.formatTag = stored.wFormatTag;
        job.audio.channels = stored.nChannels;
        job.audio.samplesPerSecond = stored.nSamplesPerSec;
        job.audio.bitsPerSample = stored.wBitsPerSample;
        // Compressed formats state no sample size; they are decoded to 16 bits.
        if (job.audio.bitsPerSample == 0)
            job.audio.bitsPerSample = 16;
        job.audio.codec = check.delivery.codec;
        job.audio.action = check.delivery.action;
        job.audio.deliverable = check.ok();
        job.audio.deliveredChannels = job.audio.deliverable ? check.delivery.channels : 0;
    }
    if (audio == SourceProblem::NoAudio)
        return fail(ProbeResult::NoAudio, check.message(Wording::Box), check.id());
    if (!check.ok())
        return fail(ProbeResult::BadAudio, check.message(Wording::Box), check.id());
    source.release();
    return ProbeResult::Ok;
}

std::string tooLittleRateMessage()
{
    return "Specified parameters would result in video bitrate of less than 15000!"
           "         Try adjusting audio bit-rate, or use video only stream ";
}

} // namespace kestrel
