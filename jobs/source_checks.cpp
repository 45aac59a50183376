// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/source_checks.h"

#include "avi/video_decoder.h"
#include "jobs/current_job.h"
#include "jobs/source_probe.h"
#include "pipeline/output_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace kestrel {

namespace {

// Why the source cannot be read; empty when it can. Opened without waiting,
// so that a FIFO or a device never blocks the run: only a regular file is
// read.
std::string unreadableSource(const std::string& path)
{
    const int fd = openRegularForReading(path);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EINVAL)
        return "it is not a regular file (a FIFO, device or folder is never read)";
    return std::strerror(errno);
}

} // namespace

OpenStep openSource(const std::string& path, SourceMedia& source)
{
    source.release();
    source.reason.clear();
    if (const std::string why = unreadableSource(path); !why.empty()) {
        source.reason = why;
        return OpenStep::CannotOpen;
    }
    source.file = AviFile::open(path, &source.reason);
    if (!source.file)
        return OpenStep::NotAvi;
    source.reason.clear();
    source.fileInfo = source.file->info();
    source.video = source.file->getStream(kStreamTypeVideo, 0);
    if (!source.video) {
        source.reason = "the file holds no video stream";
        return OpenStep::NoVideo;
    }
    source.frameReader = source.video->openFrameReader();
    if (!source.frameReader) {
        source.reason =
            "no decoder for the video format " + videoCompressionName(source.video->format());
        return OpenStep::NoFrame;
    }
    const std::uint8_t* frame = source.frameReader->getFrame(0);
    if (!frame) {
        source.reason = source.frameReader->lastError();
        return OpenStep::NoFrame;
    }
    std::memcpy(&source.frame0Header, frame, sizeof source.frame0Header);
    return OpenStep::Ok;
}

bool sourceLayerOpens(const std::string& path)
{
    const auto file = AviFile::open(path);
    return file && file->getStream(kStreamTypeVideo, 0) != nullptr;
}

// For the message "a!" and the reason "x\ny" the result is "a!\nReason: x y". A message that
// already ends in a newline gets no second one.
std::string withReason(std::string message, const std::string& reason)
{
    if (reason.empty())
        return message;
    if (!message.empty() && message.back() != '\n')
        message += '\n';
    // One line, whatever the reader's text holds.
    std::string line = "Reason: " + reason;
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return message + line;
}

// Bits are rounded up to whole bytes: two channels of 12 bits give 2 * ((12 + 7) / 8) = 4, the
// same as two channels of 16 bits.
int pcmBlockAlign(const WaveFormatEx& format)
{
    return int(format.nChannels) * ((int(format.wBitsPerSample) + 7) / 8);
}

// The order of the tests decides which fault is reported when a format has several. The block size
// is tested first, so it also binds formats that a plan would accept.
AudioStep checkAudioFormat(const WaveFormatEx& format, const AudioDelivery* plan)
{
    // Plain PCM is read, or handed to the decoder, in blocks of nBlockAlign
    // bytes taken for one sample of every channel: any other block size
    // would make the stream's length and every read wrong.
    if (format.wFormatTag == 1 && format.nChannels >= 1 && format.nChannels <= 2 &&
        validBitCount(format.wBitsPerSample) && format.nBlockAlign != pcmBlockAlign(format))
        return AudioStep::BadBlockAlign;
    // Here the plan's word is enough: 24-bit PCM at 44100 planned as Decoded passes, though the
    // checks without a plan would answer BadBits.
    if (plan &&
        (plan->kind == AudioDelivery::Kind::Direct || plan->kind == AudioDelivery::Kind::Decoded))
        return AudioStep::Ok;
    if (plan) {
        // Nothing reads or decodes it: refused as the plain PCM checks word it.
        if (format.wFormatTag != 1)
            return AudioStep::NotPcm;
        if (format.nChannels < 1 || format.nChannels > 2)
            return AudioStep::BadChannels;
        // A sample rate of 0 skips this test, so such a format is reported as BadRate whatever its
        // bit count.
        if (format.wBitsPerSample != 16 && format.wBitsPerSample != 8 && format.nSamplesPerSec != 0)
            return AudioStep::BadBits;
        return AudioStep::BadRate;
    }
    if (format.wFormatTag != 1)
        return AudioStep::NotPcm;
    if (format.nSamplesPerSec != 11025 && format.nSamplesPerSec != 22050 &&
        format.nSamplesPerSec != 44100)
        return AudioStep::BadRate;
    if (format.wBitsPerSample != 16 && format.wBitsPerSample != 8)
        return AudioStep::BadBits;
    if (format.nChannels < 1 || format.nChannels > 2)
        return AudioStep::BadChannels;
    return AudioStep::Ok;
}

AudioStep openAudio(SourceMedia& source, Resampling resampling, bool openDecoder,
                    AudioDelivery* delivery)
{
    source.audio = source.file->getStream(kStreamTypeAudio, 0);
    if (!source.audio)
        return AudioStep::NoStream;
    source.audioInfo = source.audio->info();
    std::int32_t size = 0;
    if (source.audio->readFormat(nullptr, &size) != 0 || size <= 0)
        return AudioStep::NoFormat;
    source.audioFormat = WaveFormatEx{};
    std::int32_t copied = std::int32_t(sizeof source.audioFormat);
    if (source.audio->readFormat(&source.audioFormat, &copied) != 0)
        return AudioStep::NoFormat;
    source.audioFormatSize = size;
    AudioDelivery plan = planAudio(source.audio->format(), resampling);
    if (delivery)
        *delivery = plan;
    const std::string refused = "refused: ";
    if (plan.kind == AudioDelivery::Kind::Unusable && plan.action.starts_with(refused + "the rate"))
        source.reason = "the audio's " + plan.action.substr(refused.size() + 4);
    if (plan.kind == AudioDelivery::Kind::Decoded && openDecoder) {
        source.decodedAudio = openDecodedAudio(*source.audio, &source.reason);
        if (source.decodedAudio) {
            source.audio = source.decodedAudio.get();
            source.audioInfo = source.audio->info();
            source.audioFormat = WaveFormatEx{};
            std::memcpy(&source.audioFormat, source.audio->format().data(),
                        std::min(sizeof source.audioFormat, source.audio->format().size()));
            return checkAudioFormat(source.audioFormat);
        }
        plan.kind = AudioDelivery::Kind::Unusable; // the decoder would not open
    }
    return checkAudioFormat(source.audioFormat, &plan);
}

// Wider than the 8 and 16 bits that are read as stored: 24 and 32 count too, so that the block
// size test also covers PCM meant for the decoder.
bool validBitCount(int bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

namespace {

void warn(Prompter& prompter, std::string text, MessageId id = MessageId::None)
{
    prompter.ask(BoxRequest{std::move(text), kAppTitle, BoxIcon::Exclamation, BoxButtons::Ok, id});
}

} // namespace

// For 16-bit stereo with a block of 2 bytes the text asks for 4 and reports 2.
std::string blockAlignMessage(const WaveFormatEx& format)
{
    return "Input avi audio blocks must be " + std::to_string(pcmBlockAlign(format)) +
           " bytes (one sample of every channel)!, this file has " +
           std::to_string(format.nBlockAlign) + " bytes";
}

bool SourceCheck::notOpened() const
{
    return problem == SourceProblem::CannotOpen || problem == SourceProblem::NotAvi ||
           problem == SourceProblem::NoVideo || problem == SourceProblem::NoFrame;
}

bool SourceCheck::audioProblem() const
{
    return problem >= SourceProblem::NoAudio;
}

std::string SourceCheck::message(Wording wording) const
{
    const bool log = wording == Wording::Log;
    // The driver's lines start in lower case; the probe's boxes capitalise.
    // The dialog's rate probe words the opening steps as the driver does,
    // with the box's line breaks, and everything else as the probe does.
    const bool lower = log || (wording == Wording::Dialog && notOpened());
    auto lead = [&](std::string text) {
        if (!lower && !text.empty())
            text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
        return text;
    };
    switch (problem) {
    case SourceProblem::None:
        return {};
    case SourceProblem::CannotOpen:
        return lead("could not open filename " + path + "!");
    case SourceProblem::NotAvi:
        return path + " does not appear to be an AVI file!";
    case SourceProblem::NoVideo:
        return lead("could not retrieve video stream from " + path + "!");
    case SourceProblem::NoFrame:
        if (log)
            return "could not retrieve video details!you probably do not have a codec for this "
                   "compression scheme!or avi file may be corrupt!";
        return lead("could not retrieve video details!\nyou probably do not have a codec for this "
                    "compression scheme!\nor avi file may be corrupt!\n");
    case SourceProblem::BadBitCount:
        return lead(std::string("can only handle 8 bit palletized, 16, 24, or 32 bit RGB video!,") +
                    (log ? "" : "\n") + "this file is " + std::to_string(bitCount) + " bits!");
    case SourceProblem::TooWide:
        return "Horizontal width must < 4096!";
    case SourceProblem::TooHigh:
        return "Verical height must be < 4096!";
    case SourceProblem::Compressed:
        return lead("can not handle compressed DIBs from codec!");
    case SourceProblem::NoAudio:
        return "Could not open avi audio stream!";
    case SourceProblem::NoAudioInfo:
        return "Could not retrieve avi audio stream info!";
    case SourceProblem::NoAudioFormat:
        return "Could not retrieve avi audio format info!";
    case SourceProblem::NotPcm:
        return lead("input avi audio must be uncompressed PCM!");
    case SourceProblem::BadRate:
        return lead("input avi audio sample rate must = 11.025, 22.05, or 44.1 kHz!");
    case SourceProblem::BadBits:
        return lead("input avi audio must be 8 or 16 bit!, this file is " +
                    std::to_string(audioFormat.wBitsPerSample) + " bits");
    case SourceProblem::BadChannels:
        return lead("input avi audio must be mono or stereo!, this file has " +
                    std::to_string(audioFormat.nChannels) + " channels");
    case SourceProblem::BadBlockAlign:
        return blockAlignMessage(audioFormat);
    }
    return {};
}

// The problems and their message ids run in the same order.
static_assert(int(MessageId::AudioBadBlockAlign) - int(MessageId::SourceCannotOpen) ==
              int(SourceProblem::BadBlockAlign) - int(SourceProblem::CannotOpen));
static_assert(int(MessageId::AudioMissing) - int(MessageId::SourceCannotOpen) ==
              int(SourceProblem::NoAudio) - int(SourceProblem::CannotOpen));

MessageId SourceCheck::id() const
{
    if (problem == SourceProblem::None)
        return MessageId::None;
    return MessageId(int(MessageId::SourceCannotOpen) + int(problem) -
                     int(SourceProblem::CannotOpen));
}

SourceCheck checkSourceVideo(const std::string& path, SourceMedia& source)
{
    SourceCheck check;
    check.path = path;
    switch (openSource(path, source)) {
    case OpenStep::CannotOpen:
        check.problem = SourceProblem::CannotOpen;
        return check;
    case OpenStep::NotAvi:
        check.problem = SourceProblem::NotAvi;
        return check;
    case OpenStep::NoVideo:
        check.problem = SourceProblem::NoVideo;
        return check;
    case OpenStep::NoFrame:
        check.problem = SourceProblem::NoFrame;
        return check;
    case OpenStep::Ok:
        break;
    }
    check.bitCount = source.frame0Header.biBitCount;
    if (!validBitCount(check.bitCount))
        check.problem = SourceProblem::BadBitCount;
    else if (source.fileInfo.width > 4095)
        check.problem = SourceProblem::TooWide;
    else if (source.fileInfo.height > 4095)
        check.problem = SourceProblem::TooHigh;
    else if (source.frame0Header.biCompression != 0)
        check.problem = SourceProblem::Compressed;
    return check;
}

namespace {

// Whether the first samples of a decoded stream can be read: a decoder that
// opens on a damaged configuration may still give nothing.
bool firstSamplesDecode(AviStream& decoded, std::string* why)
{
    if (decoded.info().length == 0)
        return true; // nothing to decode: an empty stream, not a broken one
    std::vector<std::uint8_t> buffer(1152 * 4);
    std::int32_t bytes = 0;
    std::int32_t samples = 0;
    if (decoded.read(0, 1152, buffer.data(), std::int32_t(buffer.size()), &bytes, &samples) == 0 &&
        samples > 0)
        return true;
    *why = "the first audio frame cannot be decoded";
    return false;
}

} // namespace

void checkSourceAudio(SourceMedia& source, Resampling resampling, SourceCheck* check)
{
    AudioStep step = openAudio(source, resampling, false, &check->delivery);
    check->storedAudio = source.audioFormat;
    if (step == AudioStep::Ok && check->delivery.kind == AudioDelivery::Kind::Decoded) {
        source.decodedAudio = openDecodedAudio(*source.audio, &source.reason);
        if (source.decodedAudio && !firstSamplesDecode(*source.decodedAudio, &source.reason))
            source.decodedAudio.reset();
        if (source.decodedAudio) {
            source.audio = source.decodedAudio.get();
            source.audioInfo = source.audio->info();
            source.audioFormat = WaveFormatEx{};
            std::memcpy(&source.audioFormat, source.audio->format().data(),
                        std::min(sizeof source.audioFormat, source.audio->format().size()));
            step = checkAudioFormat(source.audioFormat);
        } else {
            // The decoder would not open or decode: refused in the terms of
            // the PCM checks, as the stored format is.
            AudioDelivery refused = check->delivery;
            refused.kind = AudioDelivery::Kind::Unusable;
            step = checkAudioFormat(source.audioFormat, &refused);
        }
    }
    check->audioFormat = source.audioFormat;
    switch (step) {
    case AudioStep::Ok:
        check->problem = SourceProblem::None;
        break;
    case AudioStep::NoStream:
        check->problem = SourceProblem::NoAudio;
        break;
    case AudioStep::NoInfo:
        check->problem = SourceProblem::NoAudioInfo;
        break;
    case AudioStep::NoFormat:
        check->problem = SourceProblem::NoAudioFormat;
        break;
    case AudioStep::NotPcm:
        check->problem = SourceProblem::NotPcm;
        break;
    case AudioStep::BadRate:
        check->problem = SourceProblem::BadRate;
        break;
    case AudioStep::BadBits:
        check->problem = SourceProblem::BadBits;
        break;
    case AudioStep::BadChannels:
        check->problem = SourceProblem::BadChannels;
        break;
    case AudioStep::BadBlockAlign:
        check->problem = SourceProblem::BadBlockAlign;
        break;
    }
}

bool probeDialogAudio(const std::string& sourcePath, Prompter& prompter)
{
    SourceMedia source;
    SourceCheck check = checkSourceVideo(sourcePath, source);
    if (check.problem == SourceProblem::CannotOpen || check.problem == SourceProblem::NotAvi) {
        check.problem = SourceProblem::CannotOpen;
        warn(prompter, withReason(check.message(Wording::Box), source.reason), check.id());
        return false;
    }
    // The video is the rate probe's and the job's check: the audio is
    // looked at whenever the file opens.
    if (!source.file)
        return false;
    source.reason.clear();
    checkSourceAudio(source, Resampling::Repeat, &check);
    source.release();
    // Stereo when the AVI service delivers the audio in two channels.
    if (check.ok())
        return check.delivery.channels == 2;
    // A missing audio stream is no news here: the job becomes video only.
    if (check.problem != SourceProblem::NoAudio)
        warn(prompter, check.message(Wording::Dialog), check.id());
    return false;
}

int automaticVideoRate(const std::string& sourcePath, Prompter& prompter)
{
    SourceMedia source;
    SourceCheck check = checkSourceVideo(sourcePath, source);
    const AviFileInfo info = source.fileInfo;
    source.release();
    // Only what stops a rate from being computed is refused here: the rest
    // is the job's check.
    if (!check.notOpened())
        check.problem = info.width > 4095    ? SourceProblem::TooWide
                        : info.height > 4095 ? SourceProblem::TooHigh
                                             : SourceProblem::None;
    if (!check.ok()) {
        warn(prompter, withReason(check.message(Wording::Dialog), source.reason), check.id());
        return -1;
    }
    const float rate = info.scale ? float(info.rate) / float(info.scale) : 0.0f;
    std::int32_t kbps = 0;
    std::int32_t rateKB = 0;
    defaultVideoRate(info.width, info.height, rate, &kbps, &rateKB);
    return kbps;
}

} // namespace kestrel
