// SPDX-License-Identifier: GPL-2.0-or-later
// The classic tuning: the encoder as it has always been, bit for bit. The
// step search by macroblock, the Test Model rate control, a slice per
// macroblock row, the kernel set's quantisers.

#include "video/motion_estimation.h"
#include "video/rate_control.h"
#include "video/stream_headers.h"
#include "video/tuning.h"
#include "video/video_encoder.h"

namespace kestrel {

namespace {

class ClassicTuning final : public VideoTuning {
public:
    std::int32_t horizontalSize(std::int32_t sourceWidth, std::int32_t wantedWidth,
                                bool cropping) const override
    {
        // The source width up to the macroblock edge, all of it displayed.
        return cropping ? (wantedWidth + 1) & ~1 : (sourceWidth + 15) & ~15;
    }
    std::int32_t centreWidth(const PictureGeometry&) const override { return 0; }
    void finishSequence(VideoSequence&) const override {}
    bool codesEveryFrame() const override { return false; }
    bool studioLevels() const override { return false; }

    bool startMotion(VideoEncoder&) const override { return true; }
    void estimateMotionRow(VideoEncoder& e, MotionRows&, int row, bool pump) const override
    {
        kestrel::estimateMotionRow({e.kernels(), e.geometry(), e.pictures(), e.picture()}, e.work(),
                                   row, pump ? &e.reporter() : nullptr);
    }
    bool rowsReadRowAbove() const override { return false; }
    bool picturesAhead() const override { return true; }

    RateControl& rateControl() override { return m_rateControl; }
    bool startsSlice(const PictureGeometry& g, int k) const override
    {
        return k % g.mbWidth == 0 && k / g.mbWidth < kSliceRows;
    }
    bool isSliceEdge(const PictureGeometry& g, int k) const override
    {
        const int i = k % g.mbWidth;
        return i == 0 || i == g.mbWidth - 1;
    }
    void quantiseIntra(const VideoEncoder& e, std::int16_t* block, int mquant) const override
    {
        e.kernels().quantIntra(block, block, e.sequence().intra_dc_precision,
                               e.sequence().intraQuantMatrix.data(), mquant);
    }
    int quantiseNonIntra(const VideoEncoder& e, std::int16_t* block, int mquant) const override
    {
        return e.kernels().quantNonIntra(block, block, e.sequence().nonIntraQuantMatrix.data(),
                                         mquant);
    }

private:
    Tm5RateControl m_rateControl;
};

} // namespace

std::unique_ptr<VideoTuning> makeClassicTuning()
{
    return std::make_unique<ClassicTuning>();
}

} // namespace kestrel
