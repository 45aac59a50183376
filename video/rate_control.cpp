// SPDX-License-Identifier: GPL-2.0-or-later
// The classic rate control (Test Model 5 kind) and the VBV model.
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

#include "video/rate_control_math.h"
#include "video/video_encoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace kestrel {

using rc::kClock;
using rc::kVbvUnitBits;
using rc::round32;
using rc::saturate32;
using rc::truncate32;

namespace {

constexpr double kKb = 1.4; // B pictures are quantised coarser than P (Kp = 1)

// Start fullness of the virtual buffers: reaction x these / 31, the Test
// Model's values (B pictures start fuller, so coarser).
constexpr double kStartFullnessIP = 10.0;
constexpr double kStartFullnessB = 14.0;

// The buffer starts 7/8 full: the decoder waits that long for the first
// picture.
constexpr std::int64_t kStartFillEighths = 7;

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

// ---- Shared parts ---------------------------------------------------------------

void GopBudget::start(double bitRate, double frameRate, std::int32_t np, std::int32_t nb)
{
    const std::int32_t gopBits = round32((1.0 + np + nb) * bitRate / frameRate);
    remainingBits = saturate32(std::int64_t(remainingBits) + gopBits);
    remainingP = np;
    remainingB = nb;
}

void GopBudget::spend(std::int64_t bits, std::int32_t pictureType)
{
    remainingBits = saturate32(std::int64_t(remainingBits) - bits);
    if (pictureType == kPictureP)
        remainingP -= 1;
    else if (pictureType == kPictureB)
        remainingB -= 1;
}

std::int32_t VbvModel::ComputeVbvDelay(VideoEncoder& e, double bufferBits, std::int64_t initialBits)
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
    const double bitRate = e.sequence().bit_rate;
    const double frameRate = e.sequence().frame_rate;

    double pictureDelay;
    if (e.pictureType() == kPictureB) {
        pictureDelay = kClock / frameRate;
    } else {
        pictureDelay = m_nextIpDelay;
        m_nextIpDelay = kClock / frameRate;
    }
    if (m_decodingTime == 0.0)
        pictureDelay = double(initialBits) * kClock / bitRate;

    const double endOfPrevious = double(m_endOfPictureBits) * kClock / bitRate;
    if (endOfPrevious > m_decodingTime)
        countUnderflow();
    m_decodingTime += pictureDelay;
    std::int32_t vbvDelay =
        truncate32(m_decodingTime - double(e.bitWriter().BitCount()) * kClock / bitRate);
    if (m_decodingTime - endOfPrevious > bufferBits * kClock / bitRate)
        countOverflow();
    if (vbvDelay < 0) {
        countUnderflow();
        vbvDelay = 0;
    } else if (vbvDelay > 65535) {
        countOverflow();
        vbvDelay = 65535;
    }
    return vbvDelay;
}

// ---- The classic rate control ---------------------------------------------------

void Tm5RateControl::RcInitSequence(const VideoEncoder& e)
{
    const double bitRate = e.sequence().bit_rate;
    m_bitRate = bitRate;
    m_frameRate = e.sequence().frame_rate;
    if (m_s.reaction == 0)
        m_s.reaction = round32(2.0 * bitRate / m_frameRate);
    // reaction divides every quantiser computation.
    if (m_s.reaction < 1)
        m_s.reaction = 1;
    if (m_s.avgActivity == 0.0)
        m_s.avgActivity = 400.0;
    m_s.gop.remainingBits = 0;
    if (m_s.complexityI == 0)
        m_s.complexityI = round32(bitRate * rc::kStartComplexityI / rc::kStartComplexityScale);
    if (m_s.complexityP == 0)
        m_s.complexityP = round32(bitRate * rc::kStartComplexityP / rc::kStartComplexityScale);
    if (m_s.complexityB == 0)
        m_s.complexityB = round32(bitRate * rc::kStartComplexityB / rc::kStartComplexityScale);
    if (m_s.fullnessI == 0)
        m_s.fullnessI = round32(m_s.reaction * kStartFullnessIP / 31.0);
    if (m_s.fullnessP == 0)
        m_s.fullnessP = round32(m_s.reaction * kStartFullnessIP / 31.0);
    if (m_s.fullnessB == 0)
        m_s.fullnessB = round32(m_s.reaction * kStartFullnessB / 31.0);
}

void Tm5RateControl::RcInitGop(std::int32_t np, std::int32_t nb)
{
    m_s.gop.start(m_bitRate, m_frameRate, np, nb);
}

void Tm5RateControl::RcInitPicture(VideoEncoder& e, const Picture& source)
{
    const double r = m_s.gop.remainingBits;
    const std::int32_t np = m_s.gop.remainingP, nb = m_s.gop.remainingB;
    const double xi = m_s.complexityI, xp = m_s.complexityP, xb = m_s.complexityB;
    switch (e.pictureType()) {
    case kPictureI:
        m_s.targetBits = round32(r / (1.0 + double(product32(np, m_s.complexityP)) / xi +
                                      double(product32(nb, m_s.complexityB)) / (kKb * xi)));
        m_s.fullness = m_s.fullnessI;
        break;
    case kPictureP:
        m_s.targetBits = round32(r / (np + nb * xb / (kKb * xp)));
        m_s.fullness = m_s.fullnessP;
        break;
    default:
        m_s.targetBits = round32(r / (nb + kKb * np * xp / xb));
        m_s.fullness = m_s.fullnessB;
        break;
    }
    const std::int32_t minimum = round32(e.sequence().bit_rate / (8.0 * e.sequence().frame_rate));
    if (m_s.targetBits < minimum)
        m_s.targetBits = minimum;

    m_s.pictureStartBits = e.bitWriter().BitCount();
    m_s.quantSum = 0;

    const PictureGeometry& g = e.geometry();
    assert(e.work().macroblocks().size() >= std::size_t(g.macroblockCount()));
    const int stride = g.codedWidth;
    const std::uint8_t* luma = source.plane[0];
    for (int my = 0; my < g.mbHeight; ++my) {
        for (int mx = 0; mx < g.mbWidth; ++mx) {
            const std::uint8_t* p = luma + std::size_t(16 * my) * stride + 16 * mx;
            int sum[4], squares[4];
            e.kernels().quarterSums16(p, stride, sum, squares);
            double smallest = blockVariance(sum[0], squares[0]);
            for (int q = 1; q < 4; ++q)
                smallest = std::min(smallest, blockVariance(sum[q], squares[q]));
            e.work().macroblock(my * g.mbWidth + mx).activity = 1.0 + smallest;
        }
    }
    m_s.activitySum = 0.0;
}

std::int32_t Tm5RateControl::ComputeVbvDelay(VideoEncoder& e)
{
    const std::int64_t initialBits =
        std::int64_t(e.sequence().vbv_buffer_size) * 16384 * kStartFillEighths / 8;
    return m_vbv.ComputeVbvDelay(e, e.sequence().vbv_buffer_size * kVbvUnitBits, initialBits);
}

std::int32_t Tm5RateControl::RcStartMacroblock()
{
    const std::int32_t m = 2 * std::clamp(round32(31.0 * m_s.fullness / m_s.reaction), 1, 31);
    m_s.prevMquant = m;
    return m;
}

std::int32_t Tm5RateControl::RcMacroblockQuant(const VideoEncoder& e, std::int32_t k)
{
    const std::int64_t mbCount = std::max<std::int64_t>(1, e.macroblockCount());
    const std::int64_t dk = std::int64_t(m_s.fullness) +
                            (e.bitWriter().BitCount() - m_s.pictureStartBits) -
                            std::int64_t(k) * (m_s.targetBits / mbCount);
    const double qk = double(dk) * 31.0 / m_s.reaction;
    const double a = e.work().macroblock(k).activity;
    m_s.activitySum += a;
    const double n = (2.0 * a + m_s.avgActivity) / (a + 2.0 * m_s.avgActivity);
    // Limited before the conversion so that any fullness gives a valid value.
    const double scale = std::clamp(std::floor(qk * n + 0.5), 1.0, 31.0);
    std::int32_t m = 2 * std::int32_t(scale);
    if (m >= 8 && std::abs(m - m_s.prevMquant) <= 4)
        m = m_s.prevMquant; // small changes cost more bits than they save
    m_s.prevMquant = m;
    m_s.quantSum += m;
    return m;
}

void Tm5RateControl::RcUpdatePicture(const VideoEncoder& e)
{
    const std::int64_t bits = e.bitWriter().BitCount() - m_s.pictureStartBits;
    m_s.pictureStartBits = bits;
    const std::int32_t type = e.pictureType();
    m_s.gop.spend(bits, type);
    const double mbCount = std::max(1, e.macroblockCount());
    const double averageQ = 0.5 * double(m_s.quantSum) / mbCount;
    m_last = {bits, averageQ};
    const std::int32_t x = round32(double(bits) * averageQ);
    std::int64_t d = std::int64_t(m_s.fullness) + bits - m_s.targetBits;
    if (d < 0)
        d = 0;
    m_s.fullness = saturate32(d);
    m_s.avgActivity = m_s.activitySum / mbCount;
    switch (type) {
    case kPictureI:
        m_s.complexityI = x;
        m_s.fullnessI = m_s.fullness;
        break;
    case kPictureP:
        m_s.complexityP = x;
        m_s.fullnessP = m_s.fullness;
        break;
    default:
        m_s.complexityB = x;
        m_s.fullnessB = m_s.fullness;
        break;
    }
}

void Tm5RateControl::VbvEndOfPicture(VideoEncoder& e)
{
    m_vbv.endPicture((e.bitWriter().BitCount() + 7) & ~std::int64_t(7));
}

} // namespace kestrel
