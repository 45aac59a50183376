// SPDX-License-Identifier: GPL-2.0-or-later
// The quality tuning: wider motion search with a predictive search and a
// cost-based mode decision, the buffer-bounded rate control, the picture as
// one slice, exact quantisers with the levels chosen by cost (a trellis over
// each non-intra block), studio levels, and the source width coded as it is.

#include "video/motion_search.h"
#include "video/picture_coding.h"
#include "video/quality_rate_control.h"
#include "video/quantise.h"
#include "video/tuning.h"
#include "video/video_encoder.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kestrel {

namespace {

// The predictive search costs little per whole sample of reach, so every
// distance gets at least the reach of f_code 2 per picture of distance (P
// pictures are three pictures apart).
void widenSearchRanges(VideoSequence& e)
{
    auto widen = [](std::int32_t& fCode, std::int32_t& sx, std::int32_t& sy, int wanted) {
        if (fCode < wanted) {
            fCode = wanted;
            sx = sy = (4 << wanted) - 1;
        }
    };
    widen(e.motionSearch[0].forwardHorFCode, e.motionSearch[0].sxf, e.motionSearch[0].syf, 3);
    widen(e.motionSearch[1].forwardHorFCode, e.motionSearch[1].sxf, e.motionSearch[1].syf, 2);
    widen(e.motionSearch[1].backwardHorFCode, e.motionSearch[1].sxb, e.motionSearch[1].syb, 3);
    widen(e.motionSearch[2].forwardHorFCode, e.motionSearch[2].sxf, e.motionSearch[2].syf, 3);
    widen(e.motionSearch[2].backwardHorFCode, e.motionSearch[2].sxb, e.motionSearch[2].syb, 2);
    for (MotionSearchRange& r : e.motionSearch) {
        r.forwardVertFCode = r.forwardHorFCode;
        r.backwardVertFCode = r.backwardHorFCode;
    }
}

class QualityTuning final : public VideoTuning {
public:
    std::int32_t horizontalSize(std::int32_t, std::int32_t wantedWidth, bool) const override
    {
        // The width made even; the padding up to the macroblock edge stays
        // out of the displayed picture.
        return (wantedWidth + 1) & ~1;
    }
    std::int32_t centreWidth(const PictureGeometry& g) const override { return g.horizontal_size; }
    void finishSequence(VideoSequence& s) const override
    {
        widenSearchRanges(s);
        // The buffer model runs at the rate the sequence header states
        // (a whole number of 400 bit/s units), not at the rate before the
        // rounding, so that vbv_delay stays true over a long stream.
        s.bit_rate = 400.0 * std::ceil(s.bit_rate / 400.0);
        // At low rates the groups grow until their I pictures fit.
        s.gopSize = qualityGopSize(s);
    }
    bool codesEveryFrame() const override { return true; }
    bool studioLevels() const override { return true; }

    bool startMotion(VideoEncoder& e) const override { return startMotionQuality(e); }
    void estimateMotionRow(VideoEncoder& e, MotionRows& rows, int row, bool pump) const override
    {
        estimateMotionQualityRow(e, rows, row, pump, m_rateControl.lastQuantiser(e.pictureType()));
    }
    bool rowsReadRowAbove() const override { return true; }
    bool picturesAhead() const override { return false; }

    RateControl& rateControl() override { return m_rateControl; }
    // The picture is one slice: no slice headers after the first, and the
    // predictors and skipping run on across row ends.
    bool startsSlice(const PictureGeometry&, int k) const override { return k == 0; }
    bool isSliceEdge(const PictureGeometry& g, int k) const override
    {
        return k == 0 || k == g.macroblockCount() - 1;
    }
    void quantiseIntra(const VideoEncoder& e, std::int16_t* block, int mquant) const override
    {
        e.kernels().quantIntraExact(block, block, e.sequence().intra_dc_precision,
                                  e.sequence().intraQuantMatrix.data(), mquant);
    }
    int quantiseNonIntra(const VideoEncoder& e, std::int16_t* block, int mquant) const override
    {
        std::int16_t coef[64];
        std::copy(block, block + 64, coef);
        int coded = e.kernels().quantNonIntraExact(coef, block, mquant);
        if (coded && !trellisLevels(coef, block, mquant))
            coded = 0;
        return coded;
    }

private:
    QualityRateControl m_rateControl;
};

} // namespace

std::unique_ptr<VideoTuning> makeQualityTuning()
{
    return std::make_unique<QualityTuning>();
}

} // namespace kestrel
