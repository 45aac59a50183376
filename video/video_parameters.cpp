// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/video_parameters.h"

#include "pipeline/frame_rate_match.h"
#include "pipeline/video_budget.h"
#include "video/frame_input.h"
#include "video/picture_fit.h"
#include "video/tuning.h"
#include "video/video_encoder.h"
#include "video/video_tables.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace kestrel {

namespace {

constexpr const char* kVersionText = "0.5";

// One row per search magnitude, as pairs of f_code and range in whole samples. b1 is the first B
// picture after a reference and b2 the second, so b1 is nearer its past reference and b2 nearer
// its future one; in the rows the two mirror each other.
struct SearchPreset {
    int pFCode, pRange;
    int b1ForwardFCode, b1ForwardRange, b1BackwardFCode, b1BackwardRange;
    int b2ForwardFCode, b2ForwardRange, b2BackwardFCode, b2BackwardRange;
};

// Each range is at most (4 << f_code) - 1, the reach of a vector of that
// f_code; the B ranges grow with the distance to their reference.
constexpr SearchPreset kSearchPresets[5] = {
    {2, 11, 1, 3, 1, 7, 1, 7, 1, 3},     {2, 15, 1, 7, 2, 15, 2, 15, 1, 7},
    {3, 31, 2, 15, 3, 31, 3, 31, 2, 15}, {4, 63, 3, 31, 4, 63, 4, 63, 3, 31},
    {4, 63, 4, 63, 4, 63, 4, 63, 4, 63},
};

void fillSearchRanges(VideoSequence& e, int magnitude)
{
    // Only 0..4 exist; anything else would index past the presets.
    const SearchPreset& p = kSearchPresets[std::clamp(magnitude, 0, 4)];
    auto forward = [](MotionSearchRange& r, int f, int range) {
        r.forwardHorFCode = r.forwardVertFCode = f;
        r.sxf = r.syf = range;
    };
    auto backward = [](MotionSearchRange& r, int f, int range) {
        r.backwardHorFCode = r.backwardVertFCode = f;
        r.sxb = r.syb = range;
    };
    e.motionSearch = {};
    forward(e.motionSearch[0], p.pFCode, p.pRange);
    forward(e.motionSearch[1], p.b1ForwardFCode, p.b1ForwardRange);
    backward(e.motionSearch[1], p.b1BackwardFCode, p.b1BackwardRange);
    forward(e.motionSearch[2], p.b2ForwardFCode, p.b2ForwardRange);
    backward(e.motionSearch[2], p.b2BackwardFCode, p.b2BackwardRange);
}

bool exceedsConstrainedParameters(const VideoSequence& e)
{
    const PictureGeometry& g = e.geometry;
    const long long macroblocks =
        (long long)((g.horizontal_size + 15) / 16) * ((g.vertical_size + 15) / 16);
    return g.horizontal_size > 768 || g.vertical_size > 576 || macroblocks > 396 ||
           double(macroblocks) * e.frame_rate > 9900.0 || e.frame_rate > 30.0;
}

bool exceedsConstrainedFCodes(const VideoSequence& e)
{
    for (int k = 0; k < 3; ++k) {
        const MotionSearchRange& r = e.motionSearch[std::size_t(k)];
        if (r.forwardHorFCode > 4 || r.forwardVertFCode > 4)
            return true;
        if (k > 0 && (r.backwardHorFCode > 4 || r.backwardVertFCode > 4))
            return true;
    }
    return false;
}

void checkFCodes(StageReporter& r, int hor, int vert, int rangeX, int rangeY)
{
    if (hor < 1 || hor > 9)
        r.ReportLog("f_code must be between 1 and 9");
    if (vert < 1 || vert > 9)
        r.ReportLog("f_code must be between 1 and 9");
    if (hor > 7)
        r.ReportLog("f_code must be le less than 8");
    if (vert > 7)
        r.ReportLog("f_code must be le less than 8");
    if (rangeX < 1)
        r.ReportLog("search window must be positive");
    if (rangeY < 1)
        r.ReportLog("search window must be positive");
}

} // namespace

namespace {

struct FrameRateChoice {
    std::int32_t code = 0; // frame_rate_code
    float ratio = 1.0f;    // output rate / source rate
};

// The job's frame rate as this stage codes it: the matched or fixed code and
// the ratio of output to source pictures. The settings stay as they are.
FrameRateChoice chooseFrameRate(const EncoderSettings& settings, const AviFileInfo& info)
{
    // Source rate; a zero rate or scale (a damaged header) counts as 0 fps.
    const double sourceRate = info.scale != 0 ? double(info.rate) / double(info.scale) : 0.0;
    // In integers: 2997/100 must give 2997, which the product in doubles
    // does not.
    const std::uint64_t fps100Wide =
        info.scale != 0 ? std::uint64_t(info.rate) * 100u / info.scale : 0u;
    const std::int32_t fps100 =
        std::int32_t(std::min<std::uint64_t>(fps100Wide, std::numeric_limits<std::int32_t>::max()));

    FrameRateChoice choice{settings.frameRateCode, settings.frameRateRatio};
    if (settings.fixedFrameRate == 0)
        MatchFrameRate(fps100, &choice.code, &choice.ratio);
    // Codes 6..8 (50, 59.94, 60) are treated like 1..5: the job editor never
    // offers them, but the ratio must follow the code that is coded.
    if (choice.code >= 1 && choice.code <= 8 && sourceRate > 0.0)
        choice.ratio = float(frameRateValue(choice.code) / sourceRate);
    return choice;
}

// The classic count leaves out the last source frame (frames x ratio - 1,
// truncated), as the encoder always has; every frame's count is the
// pictures the source's length fills at the output rate (frames x ratio,
// rounded: N frames at ratio 1 give N pictures), so that the last frame is
// coded and the video lasts as long as the source.
std::int32_t picturesToCode(const AviFileInfo& info, float ratio, bool everyFrame)
{
    const float frames =
        everyFrame ? std::round(float(info.length) * ratio) : float(info.length) * ratio - 1.0f;
    std::int32_t count = frames >= float(std::numeric_limits<std::int32_t>::max())
                             ? std::numeric_limits<std::int32_t>::max()
                             : (std::isfinite(frames) ? std::int32_t(std::max(frames, -1.0f)) : 0);
    // The last picture must fall on a frame the source has, in the
    // arithmetic the picture reader uses.
    if (everyFrame && ratio > 0.0f) {
        while (count > 1 && sourceFrameFor(count - 1, ratio) >= std::int64_t(info.length))
            --count;
    }
    // A source with a frame to give still codes at least one picture.
    if (count < 1 && info.length >= 1)
        count = 1;
    return count;
}

// The source picture as it is shown: turned by its display matrix, and the
// shape of its pixels. From frame 0 when the reader hands out pictures;
// square and upright otherwise.
struct SourceShape {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double pixelAspect = 1.0;
    bool interlaced = false;
};

SourceShape sourceShape(SourceMedia& source, std::int32_t width, std::int32_t height)
{
    SourceShape shape{width, height, 1.0, false};
    if (source.file && source.file->facts().interlaced == 1)
        shape.interlaced = true;
    if (source.file) {
        // The container's display aspect (an AVI's vprp header) for RGB
        // frames; pictures say their own below.
        const MediaFacts facts = source.file->facts();
        if (facts.aspectNumerator > 0 && facts.aspectDenominator > 0 && width > 0 && height > 0)
            shape.pixelAspect =
                double(facts.aspectNumerator) * height / (double(facts.aspectDenominator) * width);
    }
    if (source.frameReader && source.frameReader->deliversPictures()) {
        if (const SourcePicture* p = source.frameReader->getPicture(0)) {
            shape.width = turnedWidth(*p);
            shape.height = turnedHeight(*p);
            shape.pixelAspect = pixelAspectOf(*p);
            shape.interlaced = shape.interlaced || p->interlaced;
        }
    }
    return shape;
}

// pel_aspect_ratio of a picture that is scaled (fit, fill): square pixels,
// unless the output keeps the source's size, whose pixel shape then stays.
std::int32_t fittedPelAspectRatio(const PictureGeometry& g, const SourceShape& shape)
{
    if (g.horizontal_size == ((shape.width + 1) & ~1) &&
        g.vertical_size == ((shape.height + 1) & ~1))
        return nearestPelAspectRatio(shape.pixelAspect);
    return 1;
}

// Where a frame of the source goes in the coded picture: the cropped size
// (a Video CD job always codes its standard size), made even and kept below
// 4096, the macroblock-aligned planes and the centring.
PictureGeometry chooseGeometry(const EncoderSettings& settings, std::int32_t width,
                               std::int32_t height, std::int32_t frameRateCode,
                               const VideoTuning& tuning, const SourceShape& shape)
{
    bool cropping = settings.cropEnabled != 0;
    std::int32_t cropWidth = settings.cropWidth;
    std::int32_t cropHeight = settings.cropHeight;
    if (settings.fitMode != FitMode::Crop) {
        // The output picture's size; without one, the source's as shown.
        cropping = true;
        if (cropWidth <= 0 || cropHeight <= 0) {
            cropWidth = std::min(shape.width, 4094);
            cropHeight = std::min(shape.height, 4094);
        }
    }
    if (settings.videoCdFormat != 0) {
        cropping = true;
        cropWidth = 352;
        cropHeight = (frameRateCode == 2 || frameRateCode == 3) ? 288 : 240;
    }
    const int wantedWidth = cropping ? cropWidth : width;
    const int wantedHeight = cropping ? cropHeight : height;
    PictureGeometry g;
    g.horizontal_size = tuning.horizontalSize(width, wantedWidth, cropping);
    g.vertical_size = (wantedHeight + 1) & ~1;
    // The 12-bit size fields cannot carry 4096: a size that only reaches it
    // by the rounding (sources up to 4095) takes the largest even size below.
    if (wantedWidth <= 4095 && g.horizontal_size > 4094)
        g.horizontal_size = 4094;
    if (wantedHeight <= 4095 && g.vertical_size > 4094)
        g.vertical_size = 4094;
    computePlaneSizes(g);
    g.centreWidth = tuning.centreWidth(g);
    return g;
}

// The video stream's share of the job's rate, bit/s; none after the box
// when the audio leaves it too little.
std::optional<double> videoBitRate(const EncoderSettings& settings, StageReporter& reporter)
{
    const bool videoCd = settings.videoCdFormat != 0;
    const bool videoOnly = settings.videoOnly != 0;
    const std::int64_t rate =
        videoBudget(settings.videoRateKB, settings.audioBitrateKbps, videoOnly, videoCd);
    if (!videoCd && !videoOnly && !leavesEnoughForVideo(rate)) {
        reporter.messageBox(
            "specified parameters would result in video bitrate of less than 15000!"
            "\r\n Try adjusting audio bit-rate (-a), or use video only stream (-n)\r\n",
            BoxIcon::Exclamation);
        return std::nullopt;
    }
    return double(rate);
}

void logForcedFrameRate(const EncoderSettings& settings, std::int32_t code, StageReporter& reporter)
{
    if (settings.fixedFrameRate != 1)
        return;
    static constexpr const char* kForced[5] = {
        "Forcing frame rate of 23.976", "Forcing frame rate of 24", "Forcing frame rate of 25",
        "Forcing frame rate of 29.970", "Forcing frame rate of 30"};
    if (code >= 1 && code <= 5)
        reporter.ReportLog(kForced[code - 1]);
}

// The constrained-parameters flag cleared (with its warning) when the
// sizes, rates or f_codes exceed it.
void checkConstrainedParameters(VideoSequence& e, StageReporter& reporter)
{
    if (e.constrained_parameters_flag != 0 && exceedsConstrainedParameters(e)) {
        reporter.ReportLog("*** WARNING: VIDEO EXCEEDS CPB STANDARD!");
        e.constrained_parameters_flag = 0;
    }
    if (e.constrained_parameters_flag != 0 && exceedsConstrainedFCodes(e)) {
        reporter.ReportLog("*** WARNING: VIDEO EXCEEDS CPB STANDARD!");
        e.constrained_parameters_flag = 0;
    }
}

// The log line when the coded picture is not the source's size: scaled
// (fit, fill) or cropped.
void logPictureSize(const EncoderSettings& settings, const PictureGeometry& g,
                    const SourceShape& shape, std::int32_t width, std::int32_t height,
                    StageReporter& reporter)
{
    if (settings.fitMode != FitMode::Crop) {
        if (g.horizontal_size != shape.width || g.vertical_size != shape.height)
            reporter.ReportLog(reporter.format(settings.fitMode == FitMode::Fit
                                                   ? "scaling video to fit %i x %i"
                                                   : "scaling video to fill %i x %i",
                                               g.horizontal_size, g.vertical_size));
    } else if (g.horizontal_size != width || g.vertical_size != height) {
        reporter.ReportLog(reporter.format("*** WARNING: cropping video to %i x %i\r",
                                           g.horizontal_size, g.vertical_size));
    }
}

// The sequence fields every job starts from: GOP, buffer, flags, display
// size, user data and search ranges.
void fillSequenceDefaults(VideoSequence& e, const EncoderSettings& settings,
                          std::int32_t frameRateCode, std::int32_t width, std::int32_t height)
{
    e.frame_rate_code = frameRateCode;
    e.intra_dc_precision = 0;
    e.pel_aspect_ratio = 1;
    e.gopSize = e.frame_rate_code > 3 ? 15 : 12;
    e.ipDistance = 3;
    e.vbv_buffer_size = settings.vbvBufferSize;
    e.constrained_parameters_flag = 1;
    e.displayWidth = width;
    e.displayHeight = height;
    e.userDataText = std::string("encoded by KestrelE ver ") + kVersionText;
    fillSearchRanges(e, settings.searchMagnitude);
}

// What the output format fixes after the tuning: a Video CD's buffer and
// pixel shape, or the pixel shape of a scaled picture.
void applyOutputFormat(VideoSequence& e, const EncoderSettings& settings, const SourceShape& shape)
{
    if (settings.videoCdFormat != 0) {
        e.vbv_buffer_size = 20;
        // A Video CD picture fills a 4:3 screen: 352 x 240 with the pixel
        // shape of 525-line CCIR 601 (code 12), 352 x 288 with that of
        // 625-line (code 8).
        e.pel_aspect_ratio = e.geometry.vertical_size == 288 ? 8 : 12;
    } else if (settings.fitMode != FitMode::Crop) {
        e.pel_aspect_ratio = fittedPelAspectRatio(e.geometry, shape);
    }
}

// Asks the frame reader to deinterlace when the setting (or, on Auto, the
// source) wants it, and says whether it can.
void applyDeinterlace(const EncoderSettings& settings, const SourceShape& shape,
                      SourceMedia& source, StageReporter& reporter)
{
    if (settings.deinterlace == DeinterlaceMode::On ||
        (settings.deinterlace == DeinterlaceMode::Auto && shape.interlaced)) {
        if (source.frameReader && source.frameReader->setDeinterlace(true))
            reporter.ReportLog("deinterlacing the video");
        else
            reporter.ReportLog("*** WARNING: this source's fields cannot be deinterlaced");
    }
}

// Rate control and the VBV model divide by both; without a valid frame
// rate or a positive bit rate the stage cannot run.
bool ratesUsable(const VideoSequence& e, StageReporter& reporter)
{
    if (e.frame_rate <= 0.0) {
        reporter.messageBox("frame_rate code must be between 1 and 8", BoxIcon::Exclamation);
        return false;
    }
    if (!(e.bit_rate > 0.0)) {
        reporter.messageBox("bit_rate must be positive", BoxIcon::Exclamation);
        return false;
    }
    return true;
}

} // namespace

int SetupVideoParameters(VideoEncoder& encoder)
{
    const EncoderSettings& settings = encoder.context().settings;
    const AviFileInfo& info = encoder.context().source.fileInfo;
    StageReporter& reporter = encoder.reporter();
    std::unique_ptr<VideoTuning> tuning = makeVideoTuning(settings.tuning);
    VideoSequence e;

    const FrameRateChoice frameRate = chooseFrameRate(settings, info);
    e.frameRateRatio = frameRate.ratio;
    e.framesToCode = picturesToCode(info, frameRate.ratio, tuning->codesEveryFrame());
    e.firstFrame = 0;

    const std::int32_t width = std::int32_t(std::min<std::uint32_t>(info.width, 65535));
    const std::int32_t height = std::int32_t(std::min<std::uint32_t>(info.height, 65535));
    const bool scaled = settings.fitMode != FitMode::Crop;
    const SourceShape shape = scaled || settings.deinterlace != DeinterlaceMode::Off
                                  ? sourceShape(encoder.context().source, width, height)
                                  : SourceShape{width, height, 1.0, false};
    e.geometry = chooseGeometry(settings, width, height, frameRate.code, *tuning, shape);

    const std::optional<double> bitRate = videoBitRate(settings, reporter);
    if (!bitRate)
        return 0;
    e.bit_rate = *bitRate;

    logPictureSize(settings, e.geometry, shape, width, height, reporter);
    logForcedFrameRate(settings, frameRate.code, reporter);

    fillSequenceDefaults(e, settings, frameRate.code, width, height);
    tuning->finishSequence(e);
    applyOutputFormat(e, settings, shape);
    applyDeinterlace(settings, shape, encoder.context().source, reporter);
    SetupQuantMatrices(e);

    CheckVideoParameters(e, reporter);
    e.frame_rate = frameRateValue(e.frame_rate_code);
    e.timeCodeBase = 0;
    checkConstrainedParameters(e, reporter);
    if (!ratesUsable(e, reporter))
        return 0;
    encoder.setSequence(std::move(e));
    encoder.setTuning(std::move(tuning));
    return 1;
}

void SetupQuantMatrices(VideoSequence& e)
{
    e.intraQuantMatrix = kDefaultIntraQuantMatrix;
    e.nonIntraQuantMatrix.fill(16);
    e.loadIntraQuantMatrix = 0;
    e.loadNonIntraQuantMatrix = 0;
}

void CheckVideoParameters(const VideoSequence& e, StageReporter& r, const FixedProfile& profile)
{
    const int h = e.geometry.horizontal_size;
    const int v = e.geometry.vertical_size;
    if (h < 1 || h > 16383)
        r.ReportLog("horizontal_size must be between 1 and 16383");
    if (h > 4095)
        r.ReportLog("horizontal_size must be less than 4096 (MPEG-1)");
    if (h % 4096 == 0)
        r.ReportLog("horizontal_size must not be a multiple of 4096");
    if (profile.chroma_format != 3 && h % 2 != 0)
        r.ReportLog("horizontal_size must be a even (4:2:0 / 4:2:2)");
    if (v < 1 || v > 16383)
        r.ReportLog("vertical_size must be between 1 and 16383");
    if (v > 4095)
        r.ReportLog("vertical size must be less than 4096 (MPEG-1)");
    if (v % 4096 == 0)
        r.ReportLog("vertical_size must not be a multiple of 4096");
    if (profile.chroma_format == 1 && v % 2 != 0)
        r.ReportLog("vertical_size must be a even (4:2:0)");
    if (profile.fieldPictures != 0 && v % 2 != 0)
        r.ReportLog("vertical_size must be a even (field pictures)");
    if (profile.fieldPictures != 0 && profile.chroma_format == 1 && v % 4 != 0)
        r.ReportLog("vertical_size must be a multiple of 4 (4:2:0 field pictures)");
    if (e.pel_aspect_ratio < 1 || e.pel_aspect_ratio > 14)
        r.ReportLog("pel_aspect_ratio must be between 1 and 14 (MPEG-1)");
    if (e.frame_rate_code < 1 || e.frame_rate_code > 8)
        r.ReportLog("frame_rate code must be between 1 and 8");
    if (e.bit_rate <= 0.0)
        r.ReportLog("bit_rate must be positive");
    if (e.bit_rate > 429496729200.0)
        r.ReportLog("bit_rate must be less than 429 Gbit/s");
    if (e.bit_rate > 104857200.0)
        r.ReportLog("bit_rate must be less than 104 Mbit/s (MPEG-1)");
    if (e.vbv_buffer_size < 1 || e.vbv_buffer_size > 262143)
        r.ReportLog("vbv_buffer_size must be in range 1..(2^18-1)");
    if (e.vbv_buffer_size >= 1024)
        r.ReportLog("vbv_buffer_size must be less than 1024 (MPEG-1)");
    if (profile.chroma_format < 1 || profile.chroma_format > 3)
        r.ReportLog("chroma_format must be in range 1...3");
    if (profile.video_format < 0 || profile.video_format > 4)
        r.ReportLog("video_format must be in range 0...4");
    auto badColourCode = [](int c) { return c < 1 || c > 7 || c == 3; };
    if (badColourCode(profile.color_primaries))
        r.ReportLog("color_primaries must be in range 1...2 or 4...7");
    if (badColourCode(profile.transfer_characteristics))
        r.ReportLog("transfer_characteristics must be in range 1...2 or 4...7");
    if (badColourCode(profile.matrix_coefficients))
        r.ReportLog("matrix_coefficients must be in range 1...2 or 4...7");
    if (e.displayWidth < 0 || e.displayWidth > 16383)
        r.ReportLog("display_horizontal_size must be in range 0...16383");
    if (e.displayHeight < 0 || e.displayHeight > 16383)
        r.ReportLog("display_vertical_size must be in range 0...16383");
    if (e.intra_dc_precision < 0 || e.intra_dc_precision > 3)
        r.ReportLog("intra_dc_precision must be in range 0...3");
    for (int k = 0; k < 3; ++k) {
        const MotionSearchRange& m = e.motionSearch[std::size_t(k)];
        checkFCodes(r, m.forwardHorFCode, m.forwardVertFCode, m.sxf, m.syf);
        if (k > 0)
            checkFCodes(r, m.backwardHorFCode, m.backwardVertFCode, m.sxb, m.syb);
    }
}

} // namespace kestrel
