// SPDX-License-Identifier: GPL-2.0-or-later
// Both transform pairs: the listed values of each pair, accuracy against a
// double-precision DCT, and the agreement of the two inverse transforms on
// blocks the encoder produces.

#include "video/kernels/kernel_models.h"
#include "video/kernels/kernel_table.h"
#include "video/quantise.h"
#include "video/video_tables.h"

#include <array>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace kestrel {
namespace {

using Block = std::array<std::int16_t, 64>;
using Transform = std::function<void(std::int16_t*)>;

struct Pair {
    std::string name;
    Transform forward;
    Transform inverse;
    bool clampsInverse;
};

// The SSE2 pair where this build and processor have it, else its scalar
// model (the same arithmetic), so the listed values are checked on every
// host.
std::vector<Pair> pairs()
{
    const KernelTable simd = selectKernels(kCpuFlagSse2);
    std::vector<Pair> pairs;
    pairs.push_back({"plain", fdct8x8Plain, idct8x8Plain, true});
    if ((detectedCpuFlags() & builtKernelFlags() & kCpuFlagSse2) != 0)
        pairs.push_back({"sse2", simd.fdct8x8, simd.idct8x8, false});
    pairs.push_back({"sse2 model", models::modelFdct, models::modelIdct, false});
    return pairs;
}

Block flat(int v)
{
    Block b;
    b.fill(std::int16_t(v));
    return b;
}

bool isAccelerated(const Pair& p)
{
    return p.name != "plain";
}

TEST(TransformPairs, ForwardOfFlatBlocks)
{
    struct Case {
        int value, accelerated, plain;
    };
    const Case cases[] = {
        {255, 2039, 2016}, {128, 1024, 1012}, {1, 8, 5}, {-255, -2041, -2020}, {-1, -9, -9}};
    for (const Pair& pair : pairs()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(pair.name + " flat " + std::to_string(c.value));
            Block b = flat(c.value);
            pair.forward(b.data());
            EXPECT_EQ(b[0], isAccelerated(pair) ? c.accelerated : c.plain);
            for (int i = 1; i < 64; ++i)
                EXPECT_EQ(b[std::size_t(i)], 0) << "AC " << i;
        }
    }
}

TEST(TransformPairs, InverseOfDcOnlyAndSingleAcBlocks)
{
    const int dcCases[][2] = {{8, 1}, {1020, 128}, {2040, 255}, {-2048, -256}, {7, 1}, {-1, 0}};
    for (const Pair& pair : pairs()) {
        for (const auto& c : dcCases) {
            SCOPED_TRACE(pair.name + " DC " + std::to_string(c[0]));
            Block b{};
            b[0] = std::int16_t(c[0]);
            pair.inverse(b.data());
            for (int i = 0; i < 64; ++i)
                EXPECT_EQ(b[std::size_t(i)], c[1]) << "at " << i;
        }
        SCOPED_TRACE(pair.name + " 100 at index 1");
        Block b{};
        b[1] = 100;
        pair.inverse(b.data());
        const int firstRow[8] = {17, 15, 10, 3, -3, -10, -15, -17};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(b[std::size_t(i)], firstRow[i]) << "column " << i;
    }
}

TEST(TransformPairs, RoundTrips)
{
    struct Case {
        int flat, accelerated, plain;
    };
    const Case cases[] = {{100, 100, 99}, {255, 255, 252}, {-128, -128, -127}};
    for (const Pair& pair : pairs()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(pair.name + " flat " + std::to_string(c.flat));
            Block b = flat(c.flat);
            pair.forward(b.data());
            pair.inverse(b.data());
            const int expected = isAccelerated(pair) ? c.accelerated : c.plain;
            for (int i = 0; i < 64; ++i)
                EXPECT_EQ(b[std::size_t(i)], expected) << "at " << i;
        }
        SCOPED_TRACE(pair.name + " ramp 3n - 96");
        Block ramp;
        for (int n = 0; n < 64; ++n)
            ramp[std::size_t(n)] = std::int16_t(3 * n - 96);
        Block b = ramp;
        pair.forward(b.data());
        const int accelerated[4] = {-12, -55, 0, -6};
        const int plain[4] = {-14, -55, -1, -6};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(b[std::size_t(i)], isAccelerated(pair) ? accelerated[i] : plain[i]);
        pair.inverse(b.data());
        if (isAccelerated(pair)) {
            EXPECT_EQ(b, ramp);
        } else {
            // The truncated forward constants do not give the ramp back
            // exactly: its X(0,1) is -434 and X(0,5) -17 against the exact
            // -437.3 and -13.6, so some samples come back up to 2 off.
            for (int i = 0; i < 64; ++i)
                EXPECT_LE(std::abs(b[std::size_t(i)] - ramp[std::size_t(i)]), 2) << "at " << i;
        }
    }
}

TEST(TransformPairs, OnlyThePlainInverseClamps)
{
    // A large DC gives residuals beyond 255 everywhere.
    for (const Pair& pair : pairs()) {
        SCOPED_TRACE(pair.name);
        Block b{};
        b[0] = 2047 * 2; // dequantised values never exceed 2047, but the
        b[1] = 0;        // clamp must not depend on it
        b[0] = 2047;
        b[8] = 2047;
        pair.inverse(b.data());
        const int top = *std::max_element(b.begin(), b.end());
        if (pair.clampsInverse)
            EXPECT_EQ(top, 255);
        else
            EXPECT_GT(top, 255);
    }
}

// Double-precision orthonormal 8x8 DCT.
void referenceForward(const Block& in, double out[64])
{
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double s = 0.0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    s += in[std::size_t(8 * y + x)] * std::cos((2 * x + 1) * u * M_PI / 16) *
                         std::cos((2 * y + 1) * v * M_PI / 16);
            const double cu = u == 0 ? M_SQRT1_2 : 1.0, cv = v == 0 ? M_SQRT1_2 : 1.0;
            out[8 * v + u] = 0.25 * cu * cv * s;
        }
}

void referenceInverse(const Block& in, double out[64])
{
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0.0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    const double cu = u == 0 ? M_SQRT1_2 : 1.0, cv = v == 0 ? M_SQRT1_2 : 1.0;
                    s += cu * cv * in[std::size_t(8 * v + u)] *
                         std::cos((2 * x + 1) * u * M_PI / 16) *
                         std::cos((2 * y + 1) * v * M_PI / 16);
                }
            out[8 * y + x] = 0.25 * s;
        }
}

// Peak errors against the exact transform on random prediction errors and
// sample blocks. The accelerated forward transform rounds (within 2 of the
// exact value); the plain one truncates its constants and every product,
// which costs up to about 1.5 % of a coefficient plus a few units.
TEST(TransformPairs, ForwardAccuracyAgainstDoubleReference)
{
    std::mt19937 rng(1180);
    for (const Pair& pair : pairs()) {
        double peak = 0.0;
        for (int trial = 0; trial < 2000; ++trial) {
            Block in;
            const int range = trial % 2 == 0 ? 255 : 20;
            for (auto& v : in)
                v = std::int16_t(int(rng() % unsigned(2 * range + 1)) - range);
            double exact[64];
            referenceForward(in, exact);
            Block out = in;
            pair.forward(out.data());
            for (int i = 0; i < 64; ++i) {
                const double err = out[std::size_t(i)] - exact[i];
                if (isAccelerated(pair)) {
                    peak = std::max(peak, std::abs(err));
                } else {
                    peak = std::max(peak, std::abs(err) - 0.015 * std::abs(exact[i]));
                }
            }
        }
        SCOPED_TRACE(pair.name);
        if (isAccelerated(pair)) {
            EXPECT_LE(peak, 2.0);
        } else {
            EXPECT_LE(peak, 7.0);
        }
    }
}

// Dequantised coefficient blocks as the encoder makes them: forward DCT,
// quantise, dequantise. Both inverses stay within 1 of the exact inverse
// almost everywhere and differ from each other by at most 1.
TEST(TransformPairs, InversesAgreeOnEncoderBlocks)
{
    // The SSE2 pair where this build and processor have it, else its model.
    const KernelTable simd = selectKernels(kCpuFlagSse2);
    const bool haveSse2 = (detectedCpuFlags() & builtKernelFlags() & kCpuFlagSse2) != 0;
    const Dct8x8Fn forward = haveSse2 ? simd.fdct8x8 : models::modelFdct;
    const Dct8x8Fn inverse = haveSse2 ? simd.idct8x8 : models::modelIdct;
    std::mt19937 rng(2009);
    const std::uint8_t* intra = kDefaultIntraQuantMatrix.data();
    std::array<std::uint8_t, 64> flat;
    flat.fill(16);
    int worstBetween = 0;
    double worstExact = 0.0;
    for (int trial = 0; trial < 4000; ++trial) {
        Block b;
        const bool isIntra = trial % 2 == 0;
        for (auto& v : b)
            v = isIntra ? std::int16_t(int(rng() % 256) - 128) : std::int16_t(int(rng() % 61) - 30);
        forward(b.data());
        const int mquant = 2 + 2 * int(rng() % 31);
        if (isIntra) {
            QuantIntra(b.data(), b.data(), 0, intra, mquant);
            DequantIntra(b.data(), b.data(), 0, intra, mquant);
        } else {
            QuantNonIntra(b.data(), b.data(), flat.data(), mquant);
            DequantNonIntra(b.data(), b.data(), flat.data(), mquant);
        }
        double exact[64];
        referenceInverse(b, exact);
        Block p = b, a = b, m = b;
        idct8x8Plain(p.data());
        models::modelIdct(m.data());
        inverse(a.data());
        EXPECT_EQ(a, m);
        for (int i = 0; i < 64; ++i) {
            const std::size_t k = std::size_t(i);
            if (exact[i] < -255.5 || exact[i] > 254.5)
                continue; // only the plain inverse clamps
            worstBetween = std::max(worstBetween, std::abs(p[k] - m[k]));
            worstExact =
                std::max({worstExact, std::abs(p[k] - exact[i]), std::abs(m[k] - exact[i])});
        }
    }
    EXPECT_LE(worstBetween, 1);
    EXPECT_LT(worstExact, 1.5);
}

} // namespace
} // namespace kestrel
