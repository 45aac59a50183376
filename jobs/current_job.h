// SPDX-License-Identifier: GPL-2.0-or-later
// The front end's current job: what a command hands on to the source probe,
// to job creation and to the driver, plus the source facts the probe learns.
// Kept free of the AVI reader so that the job list and the front ends can
// use it without it.
#pragma once

#include "jobs/job_record.h"

#include <cstdint>
#include <string>

namespace kestrel {

// The audio format of a source as the probe read it, and what the AVI
// service does with it.
struct SourceAudioFacts {
    int formatTag = 0; // 1 = PCM
    int channels = 0;
    std::uint32_t samplesPerSecond = 0;
    int bitsPerSample = 0;     // 16 for codecs that state no sample size (decoded to 16 bits)
    std::string codec;         // "pcm_s16le", "mp3", "ac3", "adpcm_ms"
    std::string action;        // "as is", "decoded, resampled from 48000 Hz"
    bool deliverable = false;  // read as stored or decoded
    int deliveredChannels = 0; // 1 or 2 when deliverable
};

struct CurrentJob {
    std::string sourcePath;
    std::string outputPath;
    std::string profileState;
    JobSettings settings;
    // Parts of at most this many seconds of output (0: one stream), for a
    // film longer than a disc; a choice of the run, not of the record.
    double splitSeconds = 0;

    // Written by ProbeSource.
    float sourceFrameRate = 0.0f;
    std::uint32_t sourceBitsPerPixel = 0;
    std::uint32_t sourceLengthSeconds = 0;
    std::string sourceLengthText;
    std::uint32_t sourceWidth = 0;
    std::uint32_t sourceHeight = 0;
    std::uint32_t sourceFrames = 0;
    bool audioFound = false; // an audio format was read into `audio`
    SourceAudioFacts audio;
    // What the AVI service does with the video: the codec ("MJPG", "DIB")
    // and what happens to it ("decoded", "read as stored").
    std::string videoCodec;
    std::string videoAction;
};

// useParameterFile bit 1: 11.025 and 22.05 kHz PCM is resampled with the
// low-pass filter instead of sample repetition.
inline constexpr std::int32_t kResampleFilterBit = 2;
// useParameterFile bit 0: the video encoder's quality tuning instead of the
// classic one. The record has always carried this bit without anything
// reading it (no conversion step, dialog or list column looks at
// useParameterFile, and jobs were stored with it 0), so a list written
// before reads as classic and the record's layout is unchanged.
inline constexpr std::int32_t kQualityTuningBit = 1;
// useParameterFile bits 2-3: how the picture reaches the coded size, in
// FitMode's values (0 crop, 1 fit, 2 fill); bits 4-5: deinterlacing, in
// DeinterlaceMode's values (0 off, 1 auto, 2 on). 3 is no choice in either.
// Lists written before hold 0 there: crop, and no deinterlacing.
inline constexpr int kFitChoiceShift = 2;
inline constexpr int kDeinterlaceChoiceShift = 4;
inline constexpr std::int32_t kFitChoiceBits = 3 << kFitChoiceShift;
inline constexpr std::int32_t kDeinterlaceChoiceBits = 3 << kDeinterlaceChoiceShift;
inline constexpr int kFitCrop = 0;
inline constexpr int kFitFit = 1;
inline constexpr int kFitFill = 2;
inline constexpr int kDeinterlaceOff = 0;
inline constexpr int kDeinterlaceAuto = 1;
inline constexpr int kDeinterlaceOn = 2;
// The names the command line, the list's JSON and the dialog use, by value.
inline constexpr int kFitChoiceCount = 3;
inline constexpr const char* kFitChoiceNames[kFitChoiceCount] = {"crop", "fit", "fill"};
inline constexpr int kDeinterlaceChoiceCount = 3;
inline constexpr const char* kDeinterlaceChoiceNames[kDeinterlaceChoiceCount] = {"off", "auto",
                                                                                 "on"};

inline int fitChoiceOf(const JobSettings& settings)
{
    return (settings.useParameterFile >> kFitChoiceShift) & 3;
}
inline int deinterlaceChoiceOf(const JobSettings& settings)
{
    return (settings.useParameterFile >> kDeinterlaceChoiceShift) & 3;
}
inline void setFitChoice(JobSettings& settings, int choice)
{
    settings.useParameterFile =
        (settings.useParameterFile & ~kFitChoiceBits) | ((choice & 3) << kFitChoiceShift);
}
inline void setDeinterlaceChoice(JobSettings& settings, int choice)
{
    settings.useParameterFile = (settings.useParameterFile & ~kDeinterlaceChoiceBits) |
                                ((choice & 3) << kDeinterlaceChoiceShift);
}

// The useParameterFile bits a front end sets; the rest are cleared.
inline constexpr std::int32_t kFrontEndChoiceBits =
    kResampleFilterBit | kQualityTuningBit | kFitChoiceBits | kDeinterlaceChoiceBits;
// What a new job starts with (the command line's and the dialog's Add): the
// quality tuning, the whole picture fitted in, deinterlacing where the
// source is marked interlaced. Jobs already in a list keep what they hold.
inline constexpr std::int32_t kNewJobChoices = kQualityTuningBit | (kFitFit << kFitChoiceShift) |
                                               (kDeinterlaceAuto << kDeinterlaceChoiceShift);

// The current job as Convert hands it to the driver: frameRateCode,
// audioRateIndex and audioRateRow each increased by one.
CurrentJob handOverJob(const ConversionJob& job);
// The same for a job that has no record (the command line's convert).
CurrentJob handOverJob(CurrentJob job);
// The settings as the record holds them, from the handed-over ones: the
// three fields back by one (in unsigned arithmetic, as any record may hold
// any value).
JobSettings storedSettings(const JobSettings& handedOver);

} // namespace kestrel
