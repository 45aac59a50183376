// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a source through the AVI file service and the checks every caller
// shares: the driver, ProbeSource, and the Options dialog's own two probes
// (the audio check at opening, the automatic video rate).
#pragma once

#include "avi/audio_decoder.h"
#include "jobs/current_job.h"
#include "jobs/job_record.h"
#include "pipeline/conversion_context.h"

#include <string>

namespace kestrel {

// How far opening a source got before it failed.
enum class OpenStep { Ok, CannotOpen, NotAvi, NoVideo, NoFrame };
// Opens the file, its first video stream and a frame reader, and fetches
// frame 0 into source.frame0Header. On failure source.reason holds the
// reader's own words for it, when it has any.
OpenStep openSource(const std::string& path, SourceMedia& source);

// Whether the source layer opens the file: an AVI, or any other container
// with a video stream that libavformat reads.
bool sourceLayerOpens(const std::string& path);

// The message with the reader's reason as one more line ("Reason: ..."),
// or the message alone when there is no reason.
std::string withReason(std::string message, const std::string& reason);

// BadChannels: no channels, or more than the audio encoder takes (read as
// stored; decoded audio is mixed down to two). BadBlockAlign: PCM whose
// block is not one sample of every channel, which neither the reader nor
// the decoder can take apart.
enum class AudioStep {
    Ok,
    NoStream,
    NoInfo,
    NoFormat,
    NotPcm,
    BadRate,
    BadBits,
    BadChannels,
    BadBlockAlign
};

// The block alignment PCM of this format must have: channels times the
// bytes of one sample value.
int pcmBlockAlign(const WaveFormatEx& format);
// Opens the first audio stream of an open source, reads its format and asks
// checkAudioFormat what the AVI service can deliver for it. With
// openDecoder set (the driver), audio that is decoded is read from then on
// through a decoding stream: source.audio, audioInfo and audioFormat then
// describe the 44.1 kHz 16-bit PCM it delivers. delivery, when given,
// receives the plan for the stream as stored.
AudioStep openAudio(SourceMedia& source, Resampling resampling = Resampling::Repeat,
                    bool openDecoder = false, AudioDelivery* delivery = nullptr);
// The audio formats a conversion can use: those the AVI service reads as
// stored (PCM at 11025, 22050 or 44100 samples per second, 8 or 16 bits a
// sample) or decodes (plan, when given). A format neither can use is
// refused in the terms of the PCM checks. Every audio check goes here.
AudioStep checkAudioFormat(const WaveFormatEx& format, const AudioDelivery* plan = nullptr);

// The resampling choice a job's settings hold (kResampleFilterBit).
inline Resampling resamplingOf(const JobSettings& settings)
{
    return (settings.useParameterFile & kResampleFilterBit) ? Resampling::Filter
                                                            : Resampling::Repeat;
}

bool validBitCount(int bits);

// The message for AudioStep::BadBlockAlign.
std::string blockAlignMessage(const WaveFormatEx& format);

// The one check of a source, shared by the probe, the Options dialog's
// probes and the driver: what it found, and the message for it in the words
// of whoever reports it.
enum class SourceProblem {
    None,
    // Opening and the video (checkSourceVideo), in the order checked.
    CannotOpen,
    NotAvi,
    NoVideo,
    NoFrame,
    BadBitCount,
    TooWide,
    TooHigh,
    Compressed,
    // The audio (checkSourceAudio).
    NoAudio,
    NoAudioInfo,
    NoAudioFormat,
    NotPcm,
    BadRate,
    BadBits,
    BadChannels,
    BadBlockAlign,
};

// Who shows the message: the driver's log line, the probe's box, or the
// Options dialog's boxes. The texts differ in their capitals and line
// breaks only; each is the one that front has always shown.
enum class Wording { Log, Box, Dialog };

struct SourceCheck {
    SourceProblem problem = SourceProblem::None;
    std::string path;           // the file checked, as the messages name it
    int bitCount = 0;           // frame 0's bits per pixel
    WaveFormatEx audioFormat{}; // the audio format the failed check read
    WaveFormatEx storedAudio{}; // the audio format as the file stores it
    AudioDelivery delivery;     // what the AVI service does with that audio

    bool ok() const { return problem == SourceProblem::None; }
    // Whether the problem lies in the opening steps (no picture was read).
    bool notOpened() const;
    // Whether it is the source's audio that is missing or cannot be used.
    bool audioProblem() const;
    // The message, without the reader's reason; empty when ok().
    std::string message(Wording wording) const;
    // Which message that is, whatever its wording.
    MessageId id() const;
};

// Opens the source (openSource) and checks its video: bit count, size,
// frame 0 uncompressed. The source stays open for the caller.
SourceCheck checkSourceVideo(const std::string& path, SourceMedia& source);
// Opens the first audio stream of an open source and checks it. Audio that
// is decoded is read through its decoder from then on, and its first
// samples are decoded here, so that what the check accepts, the conversion
// can read; source.reason says why a decoder refused.
void checkSourceAudio(SourceMedia& source, Resampling resampling, SourceCheck* check);

// The Options dialog's audio probe when it opens: true for a usable stereo
// source. Failures of the stream information, the format or the checks are
// shown as the dialog shows them; a missing audio stream is silent.
bool probeDialogAudio(const std::string& sourcePath, Prompter& prompter);

// The Options dialog's automatic video rate (the Auto profile, and expanding
// while Auto is in force): probes the source's video and returns the rate in
// kbit/s, or -1 after a warning box when the source cannot give one.
int automaticVideoRate(const std::string& sourcePath, Prompter& prompter);

} // namespace kestrel
