// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/source_checks.h"

#include "avi/video_decoder.h"
#include "jobs/current_job.h"
#include "jobs/source_probe.h"
#include "pipeline/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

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

int pcmBlockAlign(const WaveFormatEx& format)
{
    return int(format.nChannels) * ((int(format.wBitsPerSample) + 7) / 8);
}

AudioStep checkAudioFormat(const WaveFormatEx& format, const AudioDelivery* plan)
{
    // Plain PCM is read, or handed to the decoder, in blocks of nBlockAlign
    // bytes taken for one sample of every channel: any other block size
    // would make the stream's length and every read wrong.
    if (format.wFormatTag == 1 && format.nChannels >= 1 && format.nChannels <= 2 &&
        validBitCount(format.wBitsPerSample) && format.nBlockAlign != pcmBlockAlign(format))
        return AudioStep::BadBlockAlign;
    if (plan &&
        (plan->kind == AudioDelivery::Kind::Direct || plan->kind == AudioDelivery::Kind::Decoded))
        return AudioStep::Ok;
    if (plan) {
        // Nothing reads or decodes it: refused as the plain PCM checks word it.
        if (format.wFormatTag != 1)
            return AudioStep::NotPcm;
        if (format.nChannels < 1 || format.nChannels > 2)
            return AudioStep::BadChannels;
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

bool validBitCount(int bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

namespace {

void warn(Prompter& prompter, std::string text)
{
    prompter.ask(BoxRequest{std::move(text), kAppTitle, BoxIcon::Exclamation, BoxButtons::Ok});
}

} // namespace

std::string blockAlignMessage(const WaveFormatEx& format)
{
    return "Input avi audio blocks must be " + std::to_string(pcmBlockAlign(format)) +
           " bytes (one sample of every channel)!, this file has " +
           std::to_string(format.nBlockAlign) + " bytes";
}

bool probeDialogAudio(const std::string& sourcePath, Prompter& prompter)
{
    SourceMedia source;
    source.release();
    if (const std::string why = unreadableSource(sourcePath); !why.empty())
        source.reason = why;
    else
        source.file = AviFile::open(sourcePath, &source.reason);
    if (!source.file) {
        warn(prompter, withReason("Could not open filename " + sourcePath + "!", source.reason));
        return false;
    }
    // Stereo when the AVI service delivers the audio in two channels.
    AudioDelivery delivery;
    const AudioStep step = openAudio(source, Resampling::Repeat, false, &delivery);
    const int bits = source.audioFormat.wBitsPerSample;
    const int channels = source.audioFormat.nChannels;
    const bool stereo = step == AudioStep::Ok && delivery.channels == 2;
    source.release();
    switch (step) {
    case AudioStep::Ok:
    case AudioStep::NoStream:
        break;
    case AudioStep::NoInfo:
        warn(prompter, "Could not retrieve avi audio stream info!");
        break;
    case AudioStep::NoFormat:
        warn(prompter, "Could not retrieve avi audio format info!");
        break;
    case AudioStep::NotPcm:
        warn(prompter, "Input avi audio must be uncompressed PCM!");
        break;
    case AudioStep::BadRate:
        warn(prompter, "Input avi audio sample rate must = 11.025, 22.05, or 44.1 kHz!");
        break;
    case AudioStep::BadBits:
        warn(prompter, "Input avi audio must be 8 or 16 bit!, this file is " +
                           std::to_string(bits) + " bits");
        break;
    case AudioStep::BadChannels:
        warn(prompter, "Input avi audio must be mono or stereo!, this file has " +
                           std::to_string(channels) + " channels");
        break;
    case AudioStep::BadBlockAlign:
        warn(prompter, blockAlignMessage(source.audioFormat));
        break;
    }
    return stereo;
}

int automaticVideoRate(const std::string& sourcePath, Prompter& prompter)
{
    SourceMedia source;
    const OpenStep step = openSource(sourcePath, source);
    const AviFileInfo info = source.fileInfo;
    source.release();
    switch (step) {
    case OpenStep::CannotOpen:
        warn(prompter, withReason("could not open filename " + sourcePath + "!", source.reason));
        return -1;
    case OpenStep::NotAvi:
        warn(prompter,
             withReason(sourcePath + " does not appear to be an AVI file!", source.reason));
        return -1;
    case OpenStep::NoVideo:
        warn(prompter,
             withReason("could not retrieve video stream from " + sourcePath + "!", source.reason));
        return -1;
    case OpenStep::NoFrame:
        warn(prompter, withReason("could not retrieve video details!\nyou probably do not have a "
                                  "codec for this compression scheme!\nor avi file may be "
                                  "corrupt!\n",
                                  source.reason));
        return -1;
    case OpenStep::Ok:
        break;
    }
    if (info.width >= 4096) {
        warn(prompter, "Horizontal width must < 4096!");
        return -1;
    }
    if (info.height >= 4096) {
        warn(prompter, "Verical height must be < 4096!");
        return -1;
    }
    const float rate = info.scale ? float(info.rate) / float(info.scale) : 0.0f;
    std::int32_t kbps = 0;
    std::int32_t rateKB = 0;
    defaultVideoRate(info.width, info.height, rate, &kbps, &rateKB);
    return kbps;
}

} // namespace kestrel
