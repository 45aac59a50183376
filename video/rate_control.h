// SPDX-License-Identifier: GPL-2.0-or-later
// Rate control as calls that follow the encode loop: sequence start, GOP
// start, picture start, the picture's vbv_delay, a quantiser per macroblock,
// picture end. Each tuning brings its own implementation (video/tuning.h
// chooses); their state is private and lives for one job. The decoder
// buffer (VBV) model that yields vbv_delay and the overflow and underflow
// counts is shared by both.
#pragma once

#include <cstdint>

namespace kestrel {

class VideoEncoder;
struct Picture;

// What the last finished picture took (for traces and benchmarks).
struct PictureOutcome {
    std::int64_t bits = 0;         // bits of the picture, headers included
    double averageQuantiser = 0.0; // mean quantiser_scale of its macroblocks
};

class RateControl {
public:
    virtual ~RateControl() = default;

    virtual void RcInitSequence(const VideoEncoder& encoder) = 0;
    // At every I picture with the GOP's P and B picture counts.
    virtual void RcInitGop(std::int32_t np, std::int32_t nb) = 0;
    // First thing of picture coding: target, fullness, macroblock activities.
    virtual void RcInitPicture(VideoEncoder& encoder, const Picture& source) = 0;
    // vbv_delay of the picture whose header follows (the writer is at its
    // start code), counting overflows and underflows in the job's counters.
    virtual std::int32_t ComputeVbvDelay(VideoEncoder& encoder) = 0;
    // mquant of the first macroblock (the slice header's quantiser).
    virtual std::int32_t RcStartMacroblock() = 0;
    // mquant of macroblock k (raster index), even, 2..62.
    virtual std::int32_t RcMacroblockQuant(const VideoEncoder& encoder, std::int32_t k) = 0;
    virtual void RcUpdatePicture(const VideoEncoder& encoder) = 0;
    // After RcUpdatePicture; may append stuffing to the stream.
    virtual void VbvEndOfPicture(VideoEncoder& encoder) = 0;

    // True once the picture must code the rest of its macroblocks as
    // cheaply as it can (its bit limit is near).
    virtual bool starved() const { return false; }
    // Zig-zag positions of every block of the current macroblock that are
    // coded (1..64); the rest are cleared before quantisation, so that a
    // picture that does not fit even at the coarsest quantiser loses detail
    // evenly rather than a region.
    virtual int keptCoefficients() const { return 64; }
    // True when the current P or B picture is coded as a repeat of its
    // reference (every macroblock skipped): the picture rate drops rather
    // than the buffer breaking. starved() is true throughout such a picture.
    virtual bool repeatsPicture() const { return false; }
    // Intra DC levels at most this far from their predictor are coded as
    // the predictor (0: none): an I picture that does not fit even with its
    // DC levels alone loses its finest DC steps evenly.
    virtual int dcSnap() const { return 0; }
    virtual PictureOutcome lastPicture() const = 0;
    // Zero bytes written after pictures against a buffer overflow.
    virtual std::uint64_t stuffingBytes() const { return 0; }
};

// The decoder's buffer in 90 kHz ticks: decodingTime is when the decoder
// removes the next picture, the bits arrive at bit_rate, and vbv_delay is
// the time the picture's first bit waits in the buffer.
class VbvModel {
public:
    // The step before a picture header: its vbv_delay (0..65535) for a
    // buffer of bufferBits that starts with initialBits in it.
    std::int32_t ComputeVbvDelay(VideoEncoder& encoder, double bufferBits,
                                 std::int64_t initialBits);
    // Where the picture just finished ends in the stream, bits.
    void endPicture(std::int64_t bits) { m_endOfPictureBits = bits; }

    double decodingTime() const { return m_decodingTime; } // 90 kHz ticks
    double nextIpDelay() const { return m_nextIpDelay; }   // 90 kHz ticks
    std::int64_t endOfPictureBits() const { return m_endOfPictureBits; }

    // Starts the model at a given point (tests of long streams).
    void restart(double decodingTime, std::int64_t endOfPictureBits)
    {
        m_decodingTime = decodingTime;
        m_endOfPictureBits = endOfPictureBits;
    }

private:
    double m_nextIpDelay = 0.0;          // 90 kHz ticks
    double m_decodingTime = 0.0;         // 90 kHz ticks; 0 before the first picture
    std::int64_t m_endOfPictureBits = 0; // stream position after the last picture
};

// The bits of a group of pictures and the P and B pictures left in it.
struct GopBudget {
    std::int32_t remainingBits = 0; // R, bits left for the GOP (the rest carries over)
    std::int32_t remainingP = 0;    // Np
    std::int32_t remainingB = 0;    // Nb

    // Adds the GOP's share at bitRate (bit/s) and frameRate (pictures/s).
    void start(double bitRate, double frameRate, std::int32_t np, std::int32_t nb);
    // A picture of `bits` is done (type 1 I, 2 P, 3 B).
    void spend(std::int64_t bits, std::int32_t pictureType);
};

// The classic tuning's rate control, of the Test Model 5 kind: bits are
// budgeted per GOP (R), split into a target per picture (T) by the
// complexities X = bits x average quantiser_scale of the last picture of
// each type, and turned into a quantiser per macroblock from the fullness d
// of a virtual buffer per picture type, modulated by the macroblock's
// spatial activity.
class Tm5RateControl final : public RateControl {
public:
    // The state between calls. The start values (reaction, complexities,
    // fullnesses, avgActivity) are 0 when not set: RcInitSequence then fills
    // the defaults.
    struct State {
        std::int32_t reaction = 0;                                      // r
        std::int32_t complexityI = 0, complexityP = 0, complexityB = 0; // Xi, Xp, Xb
        std::int32_t fullnessI = 0, fullnessP = 0, fullnessB = 0;       // d0i, d0p, d0b
        double avgActivity = 0.0;                                       // of the previous picture
        GopBudget gop;
        std::int32_t targetBits = 0; // T, bits for the current picture
        std::int32_t fullness = 0;   // d, virtual buffer at the picture start
        double activitySum = 0.0;    // of the macroblocks quantised so far
        std::int32_t prevMquant = 0;
        std::int64_t pictureStartBits = 0; // BitCount at picture start, then bits used
        std::int64_t quantSum = 0;         // mquant of the picture's macroblocks
    };

    Tm5RateControl() = default;
    // Starts from given values (tuned start values; tests).
    explicit Tm5RateControl(const State& start) : m_s(start) {}

    void RcInitSequence(const VideoEncoder& encoder) override;
    void RcInitGop(std::int32_t np, std::int32_t nb) override;
    void RcInitPicture(VideoEncoder& encoder, const Picture& source) override;
    std::int32_t ComputeVbvDelay(VideoEncoder& encoder) override;
    std::int32_t RcStartMacroblock() override;
    std::int32_t RcMacroblockQuant(const VideoEncoder& encoder, std::int32_t k) override;
    void RcUpdatePicture(const VideoEncoder& encoder) override;
    void VbvEndOfPicture(VideoEncoder& encoder) override;
    PictureOutcome lastPicture() const override { return m_last; }

    const State& state() const { return m_s; }
    VbvModel& vbv() { return m_vbv; }

private:
    State m_s;
    VbvModel m_vbv;
    PictureOutcome m_last;
    double m_bitRate = 0.0;   // of the sequence, bit/s
    double m_frameRate = 0.0; // of the sequence, pictures/s
};

} // namespace kestrel
