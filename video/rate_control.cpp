// SPDX-License-Identifier: GPL-2.0-or-later
// Rate control of the Test Model 5 kind and the VBV model.
//
// Bits are budgeted per GOP (R), split into a target per picture (T) by the
// complexities X = bits x average quantiser_scale of the last picture of each
// type, and turned into a quantiser per macroblock from the fullness d of a
// virtual buffer per picture type, modulated by the macroblock's spatial
// activity. The VBV model follows the decoder's buffer in 90 kHz ticks:
// decodingTime is when the decoder removes the next picture, the bits
// arrive at bit_rate, and vbv_delay is the time the picture's first bit
// waits in the buffer.

#include "video/rate_control.h"

#include "video/motion_search.h"
#include "video/quantise.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video/video_tables.h"
#include "video/vlc_tables.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace kestrel {

namespace {

constexpr double kKb = 1.4; // B pictures are quantised coarser than P (Kp = 1)
constexpr double kClock = 90000.0;
constexpr double kVbvUnitBits = 16384.0;

// floor(x + 0.5), saturated to the 32-bit range (NaN gives 0): the values
// only leave the range for rates far outside MPEG-1.
std::int32_t round32(double x)
{
    const double r = std::floor(x + 0.5);
    if (!(r == r))
        return 0;
    if (r >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (r <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(r);
}

std::int32_t truncate32(double x)
{
    if (!(x == x))
        return 0;
    if (x >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (x <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(x);
}

std::int32_t saturate32(std::int64_t x)
{
    return std::int32_t(std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

// Product of two 32-bit ints kept to 32 bits, as the target formula of I
// pictures defines it.
std::int32_t product32(std::int32_t a, std::int32_t b)
{
    return std::int32_t(std::uint32_t(std::int64_t(a) * std::int64_t(b)));
}

// Variance of an 8x8 block from its sums: sum(p^2)/64 - (sum(p)/64)^2.
double blockVariance(int s, int s2)
{
    const double mean = double(s) / 64.0;
    return double(s2) / 64.0 - mean * mean;
}

} // namespace

// ---- Quality tuning -----------------------------------------------------------
//
// The same GOP budget and per-type targets, but one quantiser per picture
// from a bits x quantiser model of the picture type (no activity
// modulation: it costs PSNR), a gentle correction per macroblock, and a
// decoder-buffer model that bounds every picture: a picture never takes
// more bits than have arrived by its decoding time (no underflow), and zero
// bytes are stuffed after a picture when the buffer would otherwise
// overflow before the next one is taken out.

// Buffer size the model keeps to: the coded vbv_buffer_size, and no more
// than a vbv_delay of 65535 ticks can describe.
double qualityBufferBits(const VideoEncoder& e)
{
    const double coded = double(e.vbv_buffer_size) * kVbvUnitBits;
    return std::min(coded, std::floor(65535.0 * e.bit_rate / kClock));
}

namespace {

// Quantiser of I, P and B pictures relative to each other.
constexpr double kQualityRatio[3] = {0.8, 1.0, 1.25};
// Average quantiser_scale of P pictures from which the rate is mostly
// held by starving pictures rather than by the quantiser.
constexpr double kCoarseQuantiser = 24.0;

// Decoding time of the picture about to be coded, 90 kHz ticks from the
// stream's first bit (the model ComputeVbvDelay follows).
double nextDecodingTime(const VideoEncoder& e)
{
    if (e.decodingTime == 0.0)
        return std::floor(qualityBufferBits(e) * 7.0 / 8.0) * kClock / e.bit_rate;
    return e.decodingTime + kClock / e.frame_rate;
}

int typeIndex(const VideoEncoder& e)
{
    return std::clamp(e.picture_coding_type, 1, 3) - 1;
}

int dcBits(int diff, int component)
{
    int size = 0;
    for (int m = std::abs(diff); m != 0; m >>= 1)
        ++size;
    size = std::min(size, 11);
    return (component == 0 ? vlc::kDcSizeLuminance : vlc::kDcSizeChrominance)[size].length + size;
}

// Bits the current picture's macroblocks would take with every block
// quantised with mquant: the coefficient codes exactly, the macroblock
// headers and vectors roughly. The blocks hold the transformed
// macroblocks and the macroblocks the motion decision.
double estimatePictureBits(VideoEncoder& e, int mquant)
{
    std::int16_t level[64];
    double bits = 0.0;
    int dc[3] = {0, 0, 0};
    HalfVector previous[2];
    const int count = e.macroblockCount();
    for (int k = 0; k < count; ++k) {
        const MacroblockInfo& info = e.macroblocks[std::size_t(k)];
        const CoefficientBlock* blk = e.macroblockBlocks(k);
        const bool intra = (info.mbType & kMbIntra) != 0;
        int coded = 0;
        for (int b = 0; b < 6; ++b) {
            const int component = b < 4 ? 0 : b - 3;
            int run = 0;
            if (intra) {
                quantIntraExact(blk[b].v, level, e.intra_dc_precision, e.intraQuantMatrix.data(),
                                mquant);
                bits += dcBits(level[0] - dc[component], component);
                dc[component] = level[0];
                for (int n = 1; n < 64; ++n) {
                    const int l = level[kZigZag[std::size_t(n)]];
                    if (l == 0) {
                        ++run;
                        continue;
                    }
                    bits += vlc::runLevelBits(run, l, false);
                    run = 0;
                }
                bits += 2;
                continue;
            }
            if (!quantNonIntraExact(blk[b].v, level, mquant))
                continue;
            ++coded;
            bool first = true;
            for (int n = 0; n < 64; ++n) {
                const int l = level[kZigZag[std::size_t(n)]];
                if (l == 0) {
                    ++run;
                    continue;
                }
                bits += vlc::runLevelBits(run, l, first);
                first = false;
                run = 0;
            }
            bits += 2;
        }
        if (intra) {
            bits += 6;
            previous[0] = previous[1] = {};
            continue;
        }
        dc[0] = dc[1] = dc[2] = 0;
        const bool moving = info.mv[0][0][0] != 0 || info.mv[0][0][1] != 0;
        if (coded == 0 && !moving && e.picture_coding_type == kPictureP)
            continue;
        bits += 3 + (coded != 0 ? 5 : 0);
        for (int d = 0; d < 2; ++d) {
            if (!(info.mbType & (d == 0 ? kMbForward : kMbBackward)))
                continue;
            const HalfVector v{info.mv[0][d][0], info.mv[0][d][1]};
            const int fCode = d == 0 ? e.forward_hor_f_code : e.backward_hor_f_code;
            bits += vectorComponentBits(v.x - previous[d].x, fCode) +
                    vectorComponentBits(v.y - previous[d].y, fCode);
            previous[d] = v;
        }
    }
    return bits;
}

// quantiser_scale at which the picture's estimated bits meet the target.
double estimatedQuantiser(VideoEncoder& e, double target)
{
    int low = 1, high = 31;
    double atHigh = estimatePictureBits(e, 62);
    if (atHigh >= target)
        return 31.0;
    double atLow = estimatePictureBits(e, 2);
    if (atLow <= target)
        return 1.0;
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        const double b = estimatePictureBits(e, 2 * mid);
        if (b > target) {
            low = mid;
            atLow = b;
        } else {
            high = mid;
            atHigh = b;
        }
    }
    // Between the two neighbouring scales by the bits, for the
    // per-macroblock correction to aim at.
    return double(low) + (atLow - target) / std::max(1.0, atLow - atHigh);
}

// Whether the picture at coding-order index i is an I picture.
bool isIPicture(const VideoEncoder& e, int i)
{
    const int n = std::max(1, e.gopSize), m = std::max(1, e.ipDistance);
    return !isBPicture(i, m) && i == groupStartOf(i, n, m);
}

// Coding-order index of the clip's last I picture after the current one,
// or -1.
int lastIPictureAfter(const VideoEncoder& e)
{
    for (int i = e.framesToCode - 1; i > e.codedPictures; --i)
        if (isIPicture(e, i))
            return i;
    return -1;
}

// Coding-order index of the next I picture after the current one, or -1.
int nextIPictureAfter(const VideoEncoder& e)
{
    for (int i = e.codedPictures + 1; i < e.framesToCode; ++i)
        if (isIPicture(e, i))
            return i;
    return -1;
}

void qualityInitPicture(VideoEncoder& e)
{
    double* x = e.qualityComplexity;
    if (x[0] == 0.0) {
        x[0] = e.bit_rate * 160.0 / 115.0;
        x[1] = e.bit_rate * 60.0 / 115.0;
        x[2] = e.bit_rate * 42.0 / 115.0;
    }
    // One quantiser for the rest of the GOP, scaled per picture type
    // (I finer, B coarser than P), so that the GOP's remaining pictures at
    // their complexities use the bits left: sum of X / (k Q) = R.
    const int type = typeIndex(e);
    const double np = std::max(0, e.remainingP), nb = std::max(0, e.remainingB);
    const double pictures = (type == 0 ? 1.0 : 0.0) + np + nb;
    const double weighted = (type == 0 ? x[0] / kQualityRatio[0] : 0.0) +
                            np * x[1] / kQualityRatio[1] + nb * x[2] / kQualityRatio[2];
    const double floorBits = std::max(1.0, pictures) * e.bit_rate / (8.0 * e.frame_rate);
    const double r = std::max(double(e.remainingBits), floorBits);
    const double base = weighted > 0.0 ? weighted / r : 1.0;
    double t = x[type] / (kQualityRatio[type] * base);
    // A P or B picture after a scene cut is mostly intra: it is budgeted
    // as an I picture and its quantiser taken from its coefficients.
    int intra = 0;
    for (int k = 0; k < e.macroblockCount(); ++k)
        intra += (e.macroblocks[std::size_t(k)].mbType & kMbIntra) != 0 ? 1 : 0;
    const bool cut = type != 0 && 2 * intra > e.macroblockCount();
    if (cut)
        t = std::max(t, x[0] / (kQualityRatio[0] * base));
    const double minimum = e.bit_rate / (8.0 * e.frame_rate);
    if (!(t >= minimum))
        t = minimum;

    e.pictureStartBits = e.bitWriter.BitCount();
    e.quantSum = 0;
    e.activitySum = 0.0;
    e.starved = 0;

    // Bits that will have arrived by this picture's decoding time, less the
    // picture header and a margin; and no more than the clip's budget so
    // far allows, with a slack that narrows toward the last picture so
    // that the clip ends near its rate.
    const double arrived = std::floor(nextDecodingTime(e) * e.bit_rate / kClock);
    const double perPicture = e.bit_rate / e.frame_rate;
    const double picturesLeft = std::max(0, e.framesToCode - e.codedPictures - 1);
    const double slack = std::min(0.5 * qualityBufferBits(e), 0.01 * perPicture * e.framesToCode +
                                                                  0.25 * picturesLeft * perPicture);
    // The clip's last I picture has (nearly) no pictures after it to pay
    // back what it takes beyond its share. When the quantiser no longer
    // steers the rate (P pictures near the coarsest), that part is kept
    // back from the GOP before it; otherwise that GOP has room anyway.
    double lastIExcess = 0.0;
    const int lastI = lastIPictureAfter(e);
    if (lastI >= 0 && lastI - e.codedPictures < e.gopSize && e.lastQuantiser[0] > 0.0 &&
        e.lastQuantiser[1] >= kCoarseQuantiser) {
        const double iBits = x[0] / e.lastQuantiser[0];
        lastIExcess = std::max(0.0, iBits - double(e.framesToCode - lastI) * perPicture);
    }
    double budget = double(e.codedPictures + 1) * perPicture + slack - lastIExcess;
    // Near the coarsest quantiser the budget, not the quantiser, decides
    // how much of a picture is coded. A P picture that runs out leaves its
    // B pictures and every later picture of the GOP predicting from a stale
    // reference, a B picture only itself: a P picture may spend its B
    // pictures' shares in advance, and they pay it back.
    if (type == 1 && e.lastQuantiser[1] >= kCoarseQuantiser)
        budget += double(std::max(0, e.ipDistance - 1)) * perPicture;
    double limit = std::min(arrived - 2048.0, budget) - double(e.pictureStartBits);
    // The next I picture must find its bits in the buffer at its decoding
    // time: the pictures before it leave room for what the last one took.
    const int nextI = nextIPictureAfter(e);
    if (nextI >= 0 && e.lastQuantiser[0] > 0.0) {
        const double ahead = double(nextI - e.codedPictures);
        const double arrivedAtI =
            std::floor((nextDecodingTime(e) + ahead * kClock / e.frame_rate) * e.bit_rate / kClock);
        const double iBits = x[0] / e.lastQuantiser[0];
        const double between = (ahead - 1.0) * 1024.0;
        limit = std::min(limit, arrivedAtI - 2048.0 - iBits - between - double(e.pictureStartBits));
    }
    e.pictureBitLimit = std::int64_t(std::max(0.0, limit));
    t = std::min(t, 0.8 * std::max(0.0, limit));
    t = std::max(t, 1.0);
    e.targetBits = round32(t);

    double q = x[type] / t;
    // The first picture of a type has no measured complexity, and a scene
    // cut makes the measured one wrong: the quantiser comes from the
    // picture's own coefficients instead (headers: some 100 bits).
    if (e.lastQuantiser[type] == 0.0 || cut) {
        const double overhead = 64.0 + 32.0;
        q = estimatedQuantiser(e, std::max(1.0, t - overhead));
    }
    e.pictureQuantiser = std::clamp(q, 1.0, 31.0);
}

std::int32_t qualityQuant(double q)
{
    return 2 * std::int32_t(std::clamp(std::floor(q + 0.5), 1.0, 31.0));
}

std::int32_t qualityMacroblockQuant(VideoEncoder& e, std::int32_t k)
{
    const std::int64_t mbCount = std::max<std::int64_t>(1, e.macroblockCount());
    const std::int64_t used = e.bitWriter.BitCount() - e.pictureStartBits;
    const double expected = double(e.targetBits) * double(k) / double(mbCount);
    double q = e.pictureQuantiser + (double(used) - expected) * 31.0 / (2.0 * e.reaction);

    // Near the limit the rest of the picture is coded as cheaply as it can
    // be: the coarsest quantiser and, outside intra macroblocks, no
    // coefficients.
    const double reserve =
        double(mbCount - k) * (e.picture_coding_type == kPictureI ? 48.0 : 4.0) + 1024.0;
    if (e.starved || double(used) + reserve > double(e.pictureBitLimit)) {
        e.starved = 1;
        q = 31.0;
    } else if (k > 0) {
        // Raise the quantiser early when the picture is on course to pass
        // its limit: what it used so far and the rest at its target rate
        // (a busy first row alone says little about the rest).
        const double projected =
            double(used) + double(e.targetBits) * double(mbCount - k) / double(mbCount);
        const double allowed = 0.9 * double(e.pictureBitLimit);
        if (projected > allowed && allowed > 0.0)
            q = std::max(q, e.pictureQuantiser * projected / allowed);
    }
    std::int32_t m = qualityQuant(q);
    if (k > 0 && !e.starved && std::abs(m - e.prevMquant) <= 2)
        m = e.prevMquant; // a one-step change costs more than it brings
    e.prevMquant = m;
    e.quantSum += m;
    return m;
}

void qualityUpdatePicture(VideoEncoder& e)
{
    const std::int64_t bits = e.bitWriter.BitCount() - e.pictureStartBits;
    e.pictureStartBits = bits;
    e.remainingBits = saturate32(std::int64_t(e.remainingBits) - bits);
    const double mbCount = std::max(1, e.macroblockCount());
    const double averageQ = 0.5 * double(e.quantSum) / mbCount;
    const int type = typeIndex(e);
    e.qualityComplexity[type] = std::max(1.0, double(bits) * averageQ);
    e.lastQuantiser[type] = averageQ;
    ++e.codedPictures;
    if (e.picture_coding_type == kPictureP)
        e.remainingP -= 1;
    else if (e.picture_coding_type == kPictureB)
        e.remainingB -= 1;
}

// Zero bytes before the next start code when the buffer would be fuller
// than it can be at the next picture's decoding time.
void qualityEndOfPicture(VideoEncoder& e)
{
    const double nextTime = e.decodingTime + kClock / e.frame_rate;
    const double arrived = std::floor(nextTime * e.bit_rate / kClock);
    e.bitWriter.AlignToByte();
    double excess = arrived - double(e.bitWriter.BitCount()) - (qualityBufferBits(e) - 4096.0);
    // A clip that ends on still pictures leaves its rate unspent even at
    // the finest quantiser: after the last picture the stream is filled up
    // to its rate, with what has arrived by that picture's decoding time
    // and fits in the buffer beside it.
    if (e.codedPictures >= e.framesToCode) {
        const double rateBits = e.bit_rate * double(e.framesToCode) / e.frame_rate - 64.0;
        const double now = double(e.bitWriter.BitCount());
        const double arrivedNow = std::floor(e.decodingTime * e.bit_rate / kClock);
        const double picture = now - double(e.endOfPictureBits);
        const double room =
            std::min(arrivedNow - 2048.0 - now, qualityBufferBits(e) - 4096.0 - picture);
        excess = std::max(excess, std::min(rateBits - now, room));
    }
    if (excess > 0.0) {
        const std::int64_t bytes = std::int64_t(std::ceil(excess / 8.0));
        for (std::int64_t n = 0; n < bytes; ++n)
            e.bitWriter.PutBits(0, 8);
        e.stuffingBytes += std::uint64_t(bytes);
        e.remainingBits = saturate32(std::int64_t(e.remainingBits) - 8 * bytes);
    }
    e.endOfPictureBits = e.bitWriter.BitCount();
}

} // namespace

void RcInitSequence(VideoEncoder& e)
{
    if (e.reaction == 0)
        e.reaction = round32(2.0 * e.bit_rate / e.frame_rate);
    // reaction divides every quantiser computation.
    if (e.reaction < 1)
        e.reaction = 1;
    if (e.avgActivity == 0.0)
        e.avgActivity = 400.0;
    e.remainingBits = 0;
    if (e.complexityI == 0)
        e.complexityI = round32(e.bit_rate * 160.0 / 115.0);
    if (e.complexityP == 0)
        e.complexityP = round32(e.bit_rate * 60.0 / 115.0);
    if (e.complexityB == 0)
        e.complexityB = round32(e.bit_rate * 42.0 / 115.0);
    if (e.fullnessI == 0)
        e.fullnessI = round32(e.reaction * 10.0 / 31.0);
    if (e.fullnessP == 0)
        e.fullnessP = round32(e.reaction * 10.0 / 31.0);
    if (e.fullnessB == 0)
        e.fullnessB = round32(e.reaction * 14.0 / 31.0);
}

void RcInitGop(VideoEncoder& e, std::int32_t np, std::int32_t nb)
{
    const std::int32_t gopBits = round32((1.0 + np + nb) * e.bit_rate / e.frame_rate);
    e.remainingBits = saturate32(std::int64_t(e.remainingBits) + gopBits);
    e.remainingP = np;
    e.remainingB = nb;
}

void RcInitPicture(VideoEncoder& e, const Picture& source)
{
    if (e.tuning == kTuningQuality) {
        qualityInitPicture(e);
        return;
    }
    const double r = e.remainingBits;
    const double xi = e.complexityI, xp = e.complexityP, xb = e.complexityB;
    switch (e.picture_coding_type) {
    case kPictureI:
        e.targetBits = round32(r / (1.0 + double(product32(e.remainingP, e.complexityP)) / xi +
                                    double(product32(e.remainingB, e.complexityB)) / (kKb * xi)));
        e.fullness = e.fullnessI;
        break;
    case kPictureP:
        e.targetBits = round32(r / (e.remainingP + e.remainingB * xb / (kKb * xp)));
        e.fullness = e.fullnessP;
        break;
    default:
        e.targetBits = round32(r / (e.remainingB + kKb * e.remainingP * xp / xb));
        e.fullness = e.fullnessB;
        break;
    }
    const std::int32_t minimum = round32(e.bit_rate / (8.0 * e.frame_rate));
    if (e.targetBits < minimum)
        e.targetBits = minimum;

    e.pictureStartBits = e.bitWriter.BitCount();
    e.quantSum = 0;

    assert(e.macroblocks.size() >= std::size_t(e.macroblockCount()));
    const int stride = e.codedWidth;
    const std::uint8_t* luma = source.plane[0];
    for (int my = 0; my < e.mbHeight; ++my) {
        for (int mx = 0; mx < e.mbWidth; ++mx) {
            const std::uint8_t* p = luma + std::size_t(16 * my) * stride + 16 * mx;
            int sum[4], squares[4];
            e.kernels.quarterSums16(p, stride, sum, squares);
            double smallest = blockVariance(sum[0], squares[0]);
            for (int q = 1; q < 4; ++q)
                smallest = std::min(smallest, blockVariance(sum[q], squares[q]));
            e.macroblocks[std::size_t(my * e.mbWidth + mx)].activity = 1.0 + smallest;
        }
    }
    e.activitySum = 0.0;
}

std::int32_t RcStartMacroblock(VideoEncoder& e)
{
    if (e.tuning == kTuningQuality) {
        e.prevMquant = qualityQuant(e.pictureQuantiser);
        return e.prevMquant;
    }
    const std::int32_t m = 2 * std::clamp(round32(31.0 * e.fullness / e.reaction), 1, 31);
    e.prevMquant = m;
    return m;
}

std::int32_t RcMacroblockQuant(VideoEncoder& e, std::int32_t k)
{
    if (e.tuning == kTuningQuality)
        return qualityMacroblockQuant(e, k);
    const std::int64_t mbCount = std::max<std::int64_t>(1, e.macroblockCount());
    const std::int64_t dk = std::int64_t(e.fullness) +
                            (e.bitWriter.BitCount() - e.pictureStartBits) -
                            std::int64_t(k) * (e.targetBits / mbCount);
    const double qk = double(dk) * 31.0 / e.reaction;
    const double a = e.macroblocks[std::size_t(k)].activity;
    e.activitySum += a;
    const double n = (2.0 * a + e.avgActivity) / (a + 2.0 * e.avgActivity);
    // Limited before the conversion so that any fullness gives a valid value.
    const double scale = std::clamp(std::floor(qk * n + 0.5), 1.0, 31.0);
    std::int32_t m = 2 * std::int32_t(scale);
    if (m >= 8 && std::abs(m - e.prevMquant) <= 4)
        m = e.prevMquant; // small changes cost more bits than they save
    e.prevMquant = m;
    e.quantSum += m;
    return m;
}

void RcUpdatePicture(VideoEncoder& e)
{
    if (e.tuning == kTuningQuality) {
        qualityUpdatePicture(e);
        return;
    }
    const std::int64_t bits = e.bitWriter.BitCount() - e.pictureStartBits;
    e.pictureStartBits = bits;
    e.remainingBits = saturate32(std::int64_t(e.remainingBits) - bits);
    const double mbCount = std::max(1, e.macroblockCount());
    const std::int32_t x = round32(double(bits) * (0.5 * double(e.quantSum) / mbCount));
    std::int64_t d = std::int64_t(e.fullness) + bits - e.targetBits;
    if (d < 0)
        d = 0;
    e.fullness = saturate32(d);
    e.avgActivity = e.activitySum / mbCount;
    switch (e.picture_coding_type) {
    case kPictureI:
        e.complexityI = x;
        e.fullnessI = e.fullness;
        break;
    case kPictureP:
        e.complexityP = x;
        e.fullnessP = e.fullness;
        e.remainingP -= 1;
        break;
    default:
        e.complexityB = x;
        e.fullnessB = e.fullness;
        e.remainingB -= 1;
        break;
    }
}

void VbvEndOfPicture(VideoEncoder& e)
{
    if (e.tuning == kTuningQuality) {
        qualityEndOfPicture(e);
        return;
    }
    e.endOfPictureBits = (e.bitWriter.BitCount() + 7) & ~std::int64_t(7);
}

void ComputeVbvDelay(VideoEncoder& e)
{
    RunCounters* counters = e.counters();
    auto countOverflow = [counters] {
        if (counters != nullptr)
            ++counters->vbvOverflows;
    };
    auto countUnderflow = [counters] {
        if (counters != nullptr)
            ++counters->vbvUnderflows;
    };

    double pictureDelay;
    if (e.picture_coding_type == kPictureB) {
        pictureDelay = kClock / e.frame_rate;
    } else {
        pictureDelay = e.nextIpDelay;
        e.nextIpDelay = kClock / e.frame_rate;
    }
    if (e.decodingTime == 0.0) {
        // The buffer starts 7/8 full.
        const std::int64_t initialBits = e.tuning == kTuningQuality
                                             ? std::int64_t(qualityBufferBits(e) * 7.0 / 8.0)
                                             : std::int64_t(e.vbv_buffer_size) * 16384 * 7 / 8;
        pictureDelay = double(initialBits) * kClock / e.bit_rate;
    }

    const double endOfPrevious = double(e.endOfPictureBits) * kClock / e.bit_rate;
    if (endOfPrevious > e.decodingTime)
        countUnderflow();
    e.decodingTime += pictureDelay;
    e.vbv_delay = truncate32(e.decodingTime - double(e.bitWriter.BitCount()) * kClock / e.bit_rate);
    const double bufferBits =
        e.tuning == kTuningQuality ? qualityBufferBits(e) : e.vbv_buffer_size * kVbvUnitBits;
    if (e.decodingTime - endOfPrevious > bufferBits * kClock / e.bit_rate)
        countOverflow();
    if (e.vbv_delay < 0) {
        countUnderflow();
        e.vbv_delay = 0;
    } else if (e.vbv_delay > 65535) {
        countOverflow();
        e.vbv_delay = 65535;
    }
}

} // namespace kestrel
