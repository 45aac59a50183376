// SPDX-License-Identifier: GPL-2.0-or-later
// How the video encoder spends its effort, as one strategy chosen once per
// job (makeVideoTuning): the classic tuning is the encoder as it has always
// been, bit for bit; the quality tuning searches motion wider, decides modes
// by cost, holds the rate and the decoder buffer, and codes studio levels.
// Every decision that differs between them is a call here; nothing else in
// the stage asks which tuning runs.
#pragma once

#include <cstdint>
#include <memory>

namespace kestrel {

class MotionRows;
class RateControl;
class VideoEncoder;
struct PictureGeometry;
struct VideoSequence;

class VideoTuning {
public:
    virtual ~VideoTuning() = default;

    // ---- Parameter set (SetupVideoParameters) -----------------------------------
    // horizontal_size for a source `sourceWidth` wide of which `wantedWidth`
    // is to be coded (the crop width when `cropping`, else the source width).
    virtual std::int32_t horizontalSize(std::int32_t sourceWidth, std::int32_t wantedWidth,
                                        bool cropping) const = 0;
    // PictureGeometry::centreWidth for the geometry's sizes.
    virtual std::int32_t centreWidth(const PictureGeometry& geometry) const = 0;
    // Last changes to the parameter set (search ranges, bit rate) before it
    // is checked.
    virtual void finishSequence(VideoSequence& sequence) const = 0;
    // Whether the source's last frame is coded too (the classic count stops
    // one picture short of it).
    virtual bool codesEveryFrame() const = 0;

    // ---- Frame input ------------------------------------------------------------
    // Whether pictures are coded at studio levels (Y 16..235) rather than
    // full range.
    virtual bool studioLevels() const = 0;

    // ---- Motion estimation ------------------------------------------------------
    // Once per picture on the stage's thread, before any row; false when the
    // picture needs no rows (its macroblocks are decided already).
    virtual bool startMotion(VideoEncoder& encoder) const = 0;
    // Motion estimation and mode decision of one macroblock row; `rows`
    // tracks the rows of threads sharing the picture, `pump` keeps the front
    // end alive (the stage's own thread only).
    virtual void estimateMotionRow(VideoEncoder& encoder, MotionRows& rows, int row,
                                   bool pump) const = 0;
    // Whether a row's estimate reads the row above (threads then share the
    // rows as a wavefront, apart from the transform).
    virtual bool rowsReadRowAbove() const = 0;
    // Whether the threaded stage may work one picture ahead (its decisions
    // must not depend on the coding of the picture before).
    virtual bool picturesAhead() const = 0;

    // ---- Picture coding ---------------------------------------------------------
    virtual RateControl& rateControl() = 0;
    // Whether macroblock k (raster index) starts a slice, and whether it is
    // the first or last of one (such a macroblock is never skipped).
    virtual bool startsSlice(const PictureGeometry& geometry, int k) const = 0;
    virtual bool isSliceEdge(const PictureGeometry& geometry, int k) const = 0;
    // Quantises one block of an intra macroblock in place.
    virtual void quantiseIntra(const VideoEncoder& encoder, std::int16_t* block,
                               int mquant) const = 0;
    // Quantises one non-intra block in place; returns its coded-block-pattern
    // bit.
    virtual int quantiseNonIntra(const VideoEncoder& encoder, std::int16_t* block,
                                 int mquant) const = 0;
};

// The tuning of a job (kTuningClassic or kTuningQuality; anything else is
// classic), with a fresh rate control.
std::unique_ptr<VideoTuning> makeVideoTuning(std::int32_t tuning);

} // namespace kestrel
