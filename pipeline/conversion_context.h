// SPDX-License-Identifier: GPL-2.0-or-later
// State shared by the driver and the three stages of one conversion: the
// settings as the encoders read them, the open source and the warning
// counters. One instance serves every job and is overwritten by the next.
#pragma once

#include "avi/avi_file.h"
#include "pipeline/output_file.h"
#include "pipeline/reporting.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

// How the source picture reaches the coded size. Crop is the centred cut or
// black padding jobs have always had; Fit scales the whole picture in with
// its display aspect kept (black bars where the shapes differ); Fill scales
// it to cover the coded picture and cuts the overflow.
enum class FitMode : std::int32_t { Crop = 0, Fit = 1, Fill = 2 };

// Whether fields are woven into progressive frames first: Auto when the
// container or codec marks the source interlaced.
enum class DeinterlaceMode : std::int32_t { Off = 0, Auto = 1, On = 2 };

struct EncoderSettings {
    std::uint32_t videoRateKB = 0;      // units of 8192 bit/s; 0 = compute the default
    std::uint32_t audioBitrateKbps = 0; // kbit/s
    std::int32_t audioLayer = 2;        // 1 or 2
    std::int32_t jointStereo = 0;
    // The job's Mono (0) or Stereo (1) choice; -1: the source's channels.
    std::int32_t audioMode = -1;
    std::int32_t videoCdFormat = 0;
    std::int32_t ignoreReadErrors = 1;
    std::int32_t videoOnly = 0;
    std::int32_t vbvBufferSize = 20; // units of 16384 bits
    std::int32_t searchMagnitude = 0;
    std::int32_t cropEnabled = 0;
    std::int32_t cropWidth = 0;
    std::int32_t cropHeight = 0;
    std::int32_t fixedFrameRate = 1;
    std::int32_t frameRateCode = 0; // MPEG frame_rate_code 1..5
    float frameRateRatio = 1.0f;    // output rate / source rate
    std::int32_t tuning = 0;        // kTuningClassic or kTuningQuality
    // With Fit and Fill, cropWidth x cropHeight is the output picture's size.
    FitMode fitMode = FitMode::Crop;
    DeinterlaceMode deinterlace = DeinterlaceMode::Off;
    // A stream cut into parts: the output frame numbers (ascending, after
    // 0) at which a part begins. The video stage starts a sequence with a
    // closed group there, the multiplexer a new system stream. Empty: one
    // stream.
    std::vector<std::int32_t> splitFrames;
};

// How the video encoder spends its effort: classic is the encoder as it has
// always been, bit for bit; quality searches motion wider, decides modes by
// cost, holds the rate and the decoder buffer, and codes studio levels.
inline constexpr std::int32_t kTuningClassic = 0;
inline constexpr std::int32_t kTuningQuality = 1;

struct RunCounters {
    std::uint32_t corruptVideoFrames = 0;
    std::uint32_t corruptAudioSamples = 0;
    std::uint32_t vbvOverflows = 0;
    std::uint32_t vbvUnderflows = 0;
    std::time_t encodeStartTime = 0;
    std::uint32_t videoTimeouts = 0;
    std::uint32_t audioTimeouts = 0;
};

struct SourceMedia {
    std::unique_ptr<AviFile> file;
    AviFileInfo fileInfo;
    AviStream* video = nullptr;
    std::unique_ptr<AviFrameReader> frameReader;
    BitmapInfoHeader frame0Header{};
    AviStream* audio = nullptr;
    // The decoding stream audio points to when the source's audio is not
    // read as stored (it reads the file's own audio stream).
    std::unique_ptr<AviStream> decodedAudio;
    AviStreamInfo audioInfo;
    WaveFormatEx audioFormat{};
    std::int32_t audioFormatSize = 0;
    // Source frame number of the last frame fetched successfully; the frame
    // input repeats it in place of an unreadable frame.
    std::int32_t previousGoodFrame = 0;
    // The reader's own words for why the last open step failed ("frame 0 is
    // truncated ...", "unsupported compression 'MJPG'"); empty when it
    // gave none. Shown as one line after the message.
    std::string reason;

    void closeFrameReader() { frameReader.reset(); }
    // Closes everything (frame reader first, then the file).
    void release()
    {
        frameReader.reset();
        video = nullptr;
        audio = nullptr;
        decodedAudio.reset();
        file.reset();
    }
};

struct ConversionContext {
    EncoderSettings settings;
    SourceMedia source;
    RunCounters counters;
    EncoderOwner* owner = nullptr;
    // Threads the video stage may use, its own included; 1 codes every
    // picture on the stage's thread alone. The output is the same for any.
    std::int32_t threads = 1;
    // Of those, the ones a stage beside the video stage holds (the audio
    // stage's thread, while it runs): the video stage starts with fewer
    // workers and takes them on when they are given back.
    std::atomic<int> threadsElsewhere{0};
    // The files the driver made for the stages (null: the stages open the
    // names they are given).
    const StageFiles* files = nullptr;
    // Asked right before the finished target is put in place: false when
    // the job is no longer this run's (its claim was taken over); the
    // result is then dropped. Null: always.
    std::function<bool()> mayCommit;
};

} // namespace kestrel
