// SPDX-License-Identifier: GPL-2.0-or-later
// The quality tuning's rate control: the same GOP budget and per-type
// targets as the classic one, but one quantiser per picture from a
// bits x quantiser model of the picture type (no activity modulation: it
// costs PSNR), a gentle correction per macroblock, and a decoder-buffer
// model that bounds every picture: a picture never takes more bits than have
// arrived by its decoding time (no underflow), and zero bytes are stuffed
// after a picture when the buffer would otherwise overflow before the next
// one is taken out.
#pragma once

#include "video/rate_control.h"

#include <cstdint>
#include <vector>

namespace kestrel {

struct VideoSequence;

// Buffer size the quality tuning keeps to, bits: the coded vbv_buffer_size,
// and no more than a vbv_delay of 65535 ticks can describe.
double qualityBufferBits(const VideoSequence& sequence);

// Pictures per group the quality tuning needs at the sequence's rate: an I
// picture of the cheapest coding (its DC levels) must take no more than a
// third of its group's bits. At least `gopSize`; a multiple of ipDistance,
// at most ten seconds of pictures.
std::int32_t qualityGopSize(const VideoSequence& sequence);

class QualityRateControl final : public RateControl {
public:
    void RcInitSequence(const VideoEncoder& encoder) override;
    void RcInitGop(std::int32_t np, std::int32_t nb) override;
    void RcInitPicture(VideoEncoder& encoder, const Picture& source) override;
    std::int32_t ComputeVbvDelay(VideoEncoder& encoder) override;
    std::int32_t RcStartMacroblock() override;
    std::int32_t RcMacroblockQuant(const VideoEncoder& encoder, std::int32_t k) override;
    void RcUpdatePicture(const VideoEncoder& encoder) override;
    void VbvEndOfPicture(VideoEncoder& encoder) override;
    bool starved() const override { return m_starved != 0; }
    int keptCoefficients() const override { return m_macroblockKeep; }
    bool repeatsPicture() const override { return m_repeat; }
    int dcSnap() const override { return m_dcSnap; }
    PictureOutcome lastPicture() const override { return m_last; }

    // Average quantiser_scale of the last picture of the type (1 I, 2 P,
    // 3 B); 0 before the first. The motion search takes its lambdas from it.
    double lastQuantiser(std::int32_t pictureType) const;
    std::uint64_t stuffingBytes() const override { return m_stuffingBytes; }

private:
    double pictureTarget(const VideoEncoder& e, bool* cut) const;
    void planPicture(VideoEncoder& e);
    double pictureLimit(const VideoEncoder& e) const;
    double nextDecodingTime(const VideoEncoder& e) const;
    int lastIPictureAfter(const VideoEncoder& e) const;
    int nextIPictureAfter(const VideoEncoder& e) const;
    int gopLengthFrom(const VideoEncoder& e, int start) const;
    double iPictureShare(const VideoEncoder& e, int start) const;

    // ---- The job ---------------------------------------------------------------
    double m_bitRate = 0.0;      // bit/s
    double m_frameRate = 0.0;    // pictures/s
    std::int32_t m_reaction = 0; // bits of deviation that move the quantiser by 31/2
    GopBudget m_gop;
    VbvModel m_vbv;
    double m_complexity[3] = {0.0, 0.0, 0.0};    // bits x quantiser_scale per I, P, B picture
    double m_lastQuantiser[3] = {0.0, 0.0, 0.0}; // average quantiser_scale per I, P, B picture
    std::int32_t m_codedPictures = 0;            // pictures finished so far
    std::uint64_t m_stuffingBytes = 0;
    // Content that cannot fit: set at each I picture, from the quantisers.
    bool m_cannotFit = false;
    std::int32_t m_gopStart = 0; // coding-order index of the GOP's I picture
    double m_gopBump = 0.0;      // bits its I picture took beyond the budget
    double m_iBudgetLimit = 0.0; // the I picture's limit without that
    double m_iNeed = 0.0;        // bits the last I picture wanted at its planned quantiser
    bool m_iShort = false;       // whether it fitted only near the coarsest quantiser

    // ---- The current picture -----------------------------------------------------
    double m_pictureQuantiser = 0.0;    // quantiser_scale planned for it
    std::int64_t m_pictureBitLimit = 0; // most bits it may take (buffer and clip budget)
    std::int32_t m_targetBits = 0;
    std::int64_t m_pictureStartBits = 0; // BitCount at its start, then the bits it used
    std::int64_t m_quantSum = 0;         // mquant of its macroblocks so far
    std::int32_t m_prevMquant = 0;
    std::int32_t m_starved = 0; // the rest of it must take as few bits as it can
    // The plan: bits before each macroblock at the planned quantiser and
    // detail (mbCount + 1 entries, the last the whole picture).
    std::vector<double> m_plan;
    double m_plannedBits = 0.0; // m_plan's total
    double m_usableBits = 0.0;  // what the plan may use of the limit
    int m_keep = 64;            // zig-zag positions kept per block (64: all)
    int m_macroblockKeep = 64;  // the same for the macroblock being coded
    bool m_repeat = false;      // the picture repeats its reference (all skipped)
    int m_dcSnap = 0;           // intra DC levels this near their predictor take its value
    bool m_lowRateLogged = false;
    PictureOutcome m_last;
};

} // namespace kestrel
