// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/audio_tables.h"
#include "audio/psycho_model2.h"
#include "audio_test_support.h"
#include "support/recording_owner.h"

#include <array>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace kestrel {
namespace {

using testing::RecordingOwner;

struct Model {
    Model() : reporter(&owner), blocks(&reporter), model(&reporter, blocks) { model.beginJob(); }

    // SMR of the last of `frames` Layer II frames of a signal given per sample.
    template <class Signal>
    std::array<double, kSubbands> run(int frames, Signal signal, int layer = 2)
    {
        std::array<double, kSubbands> smr{};
        const int perFrame = layer == 2 ? kFrameSamples : kLayer1Window;
        std::vector<std::int16_t> samples(kFrameSamples);
        for (int f = 0; f < frames; ++f) {
            for (int j = 0; j < perFrame; ++j)
                samples[j] = signal(f * perFrame + j);
            EXPECT_TRUE(model.run(samples.data(), history, 0, layer, smr.data(), 44100.0));
        }
        return smr;
    }

    // Members are built in this order, and each of the next three takes the address of one above
    // it. Changing the order would hand out objects that are not yet constructed.
    RecordingOwner owner;
    StageReporter reporter;
    WorkBlocks blocks;
    PsychoacousticModel2 model;
    std::int16_t history[PsychoacousticModel2::kHistorySize] = {};
};

TEST(PsychoModelTest, PartitionsAreAThirdOfABarkWide)
{
    Model m;
    m.run(1, [](int) { return std::int16_t(0); });
    ASSERT_EQ(m.model.partitionCount(), 63);
    for (int p = 0; p < 12; ++p)
        EXPECT_EQ(m.model.linesInPartition(p), 1) << p;
    EXPECT_EQ(m.model.linesInPartition(59), 27);
    EXPECT_EQ(m.model.linesInPartition(60), 36);
    EXPECT_EQ(m.model.linesInPartition(61), 73);
    EXPECT_EQ(m.model.linesInPartition(62), 66);
    int lines = 0;
    for (int p = 0; p < 63; ++p)
        lines += m.model.linesInPartition(p);
    EXPECT_EQ(lines, 513);
    EXPECT_EQ(m.model.partitionBark(0), 0.0);
    EXPECT_NEAR(m.model.partitionBark(62), 24.54, 0.01);
}

TEST(PsychoModelTest, SilenceLiesFarBelowTheThresholdInQuiet)
{
    Model m;
    const auto smr = m.run(3, [](int) { return std::int16_t(0); });
    for (int sb = 0; sb < kSubbands; ++sb)
        EXPECT_LT(smr[sb], -50.0) << sb;
    EXPECT_NEAR(smr[4], -70.0, 15.0);
}

// A steady tone is predictable, so it masks little around it: its subband
// needs a far higher SMR than noise of the same power in that subband.
TEST(PsychoModelTest, ToneNeedsMoreBitsThanNoiseOfTheSamePower)
{
    const double frequency = 2.5 * 44100.0 / 64.0; // centre of subband 2
    Model tone;
    const auto toneSmr = tone.run(6, [&](int n) {
        return std::int16_t(
            std::lround(10000.0 * std::sin(2 * std::numbers::pi * frequency * n / 44100.0)));
    });
    // Noise band-limited to subband 2 by summing many random-phase sines.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> phase(0.0, 2 * std::numbers::pi);
    std::vector<std::pair<double, double>> partials;
    for (int i = 0; i < 60; ++i)
        partials.emplace_back(2.05 * 44100.0 / 64.0 + i * (0.9 * 44100.0 / 64.0) / 60.0,
                              phase(rng));
    Model noise;
    const double partialAmplitude = 10000.0 / std::sqrt(60.0);
    const auto noiseSmr = noise.run(6, [&](int n) {
        double v = 0.0;
        for (auto [f, p] : partials)
            v += partialAmplitude * std::sin(2 * std::numbers::pi * f * n / 44100.0 + p);
        return std::int16_t(std::lround(v));
    });
    EXPECT_GT(toneSmr[2], 20.0);
    EXPECT_GT(toneSmr[2], noiseSmr[2] + 10.0);
}

// A glide (5 kHz a second, the pace of a fast sweep) is a tone whose phase the prediction
// from the two frames before misses: the model as it has always been takes it for
// noise. With peak tonality its subband needs the SMR of a tone again, while
// noise, which has no standing peaks, keeps its SMR.
TEST(PsychoModelTest, PeakTonalityTakesAGlideForATone)
{
    const double start = 2.0 * 44100.0 / 64.0; // subband 2
    const double rate = 5000.0;                // Hz per second
    auto glide = [&](int n) {
        const double t = n / 44100.0;
        return std::int16_t(
            std::lround(10000.0 * std::sin(2 * std::numbers::pi * (start * t + rate * t * t / 2))));
    };
    std::mt19937 rng(3);
    std::normal_distribution<double> gauss(0.0, 3000.0);
    std::vector<std::int16_t> noise(8 * kFrameSamples);
    for (auto& v : noise)
        v = std::int16_t(std::lround(gauss(rng)));
    auto noiseAt = [&](int n) { return noise[std::size_t(n)]; };

    Model plainGlide, peakGlide, plainNoise, peakNoise;
    peakGlide.model.setPeakTonality(true);
    peakNoise.model.setPeakTonality(true);
    const auto plain = plainGlide.run(4, glide);
    const auto peak = peakGlide.run(4, glide);
    // Where the glide is in the last frame (1.4 to 1.9 kHz): subband 2.
    const double plainMax = plain[2];
    const double peakMax = peak[2];
    EXPECT_GT(peakMax, plainMax + 4.0);
    for (int sb = 0; sb < kSubbands; ++sb)
        EXPECT_GE(peak[sb], plain[sb] - 1e-9) << sb; // peaks only ever lower the threshold
    const auto a = plainNoise.run(8, noiseAt);
    const auto b = peakNoise.run(8, noiseAt);
    for (int sb = 0; sb < 27; ++sb)
        EXPECT_NEAR(b[sb], a[sb], 1.5) << sb;
}

// The window's leakage of a loud tone reaches subbands the filterbank
// keeps clean; bounded by the subbands' peak samples, those subbands lose
// the SMR the leakage gave them (bits a starved frame would spend there),
// and the tone's own subband keeps its own.
TEST(PsychoModelTest, SubbandPeaksBoundTheLeakageOfATone)
{
    const double frequency = 2.5 * 44100.0 / 64.0; // centre of subband 2
    auto tone = [&](int n) {
        return std::int16_t(
            std::lround(16000.0 * std::sin(2 * std::numbers::pi * frequency * n / 44100.0)));
    };
    double peaks[kSubbands];
    for (double& p : peaks)
        p = 1e-6; // -120 dB: what the filterbank leaves outside the tone's subband
    peaks[2] = 16000.0 / 32768.0;
    Model free, bounded;
    bounded.model.setSubbandPeaks(peaks);
    const auto a = free.run(4, tone);
    const auto b = bounded.run(4, tone);
    EXPECT_NEAR(b[2], a[2], 0.5);
    int lowered = 0;
    for (int sb = 3; sb < 12; ++sb) {
        EXPECT_LE(b[sb], a[sb] + 1e-9) << sb;
        lowered += b[sb] < a[sb] - 3.0;
    }
    EXPECT_GT(lowered, 2); // the leakage counted no more
}

// A 1.2 kHz tone lies in subband 1, close enough to its upper edge that
// the filterbank carries it into subband 2 as well (there at about -28 dB
// of full scale), where the FFT lines of subband 2 hardly see it. With the
// subbands' mean squares given, subband 2 asks for bits by what it carries;
// the tone's own subband, whose lines see all of it, and the subbands that
// carry nothing keep their values.
TEST(PsychoModelTest, SubbandEnergiesRaiseASubbandTheFilterbankFills)
{
    auto tone = [](int n) {
        return std::int16_t(
            std::lround(16384.0 * std::sin(2 * std::numbers::pi * 1200.0 * n / 44100.0)));
    };
    double meanSquares[kSubbands] = {};
    meanSquares[1] = 0.5 * 0.5 * 0.5;   // the tone, amplitude 0.5
    meanSquares[2] = 0.5 * 0.04 * 0.04; // its share in subband 2
    Model free, floored;
    floored.model.setSubbandEnergies(meanSquares);
    const auto a = free.run(4, tone);
    const auto b = floored.run(4, tone);
    EXPECT_NEAR(b[1], a[1], 1e-9);
    EXPECT_GT(b[2], a[2] + 10.0);
    for (int sb = 3; sb < kSubbands; ++sb)
        EXPECT_EQ(b[sb], a[sb]) << sb;
}

TEST(PsychoModelTest, FftMatchesTheDiscreteFourierTransform)
{
    Model m;
    m.run(1, [](int) { return std::int16_t(0); }); // builds the state
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> value(-1000.0, 1000.0);
    for (int size : {1024, 256}) {
        SCOPED_TRACE(size);
        std::vector<double> re(size), im(size), energy(size), phase(size);
        std::vector<std::complex<double>> x(size);
        for (int n = 0; n < size; ++n) {
            re[n] = value(rng);
            im[n] = 0.0;
            x[n] = re[n];
        }
        ASSERT_TRUE(m.model.fft1024(re.data(), im.data(), energy.data(), phase.data(), size));
        for (int k : {0, 1, 7, size / 4, size / 2 - 1, size / 2, size - 3}) {
            std::complex<double> sum = 0.0;
            for (int n = 0; n < size; ++n)
                sum += x[n] * std::polar(1.0, -2 * std::numbers::pi * k * n / size);
            EXPECT_NEAR(re[k], sum.real(), 1e-6 * size * 1000) << k;
            EXPECT_NEAR(im[k], sum.imag(), 1e-6 * size * 1000) << k;
            EXPECT_NEAR(energy[k], std::norm(sum), 1e-9 * std::norm(sum) + 1e-3) << k;
            EXPECT_NEAR(phase[k], std::arg(sum), 1e-6) << k;
        }
    }
    std::vector<double> buffer(512);
    EXPECT_FALSE(m.model.fft1024(buffer.data(), buffer.data(), buffer.data(), buffer.data(), 512));
    ASSERT_FALSE(m.owner.boxes.empty());
    EXPECT_EQ(m.owner.boxes[0].text, "Error: Bad FFT Size in subs.c\r\n");
    EXPECT_TRUE(m.owner.stopRequested.load());
}

TEST(PsychoModelTest, AcceleratedLoopsGiveThePlainLoopsValuesExactly)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> value(0.0, 3000.0);
    std::vector<double> cosine(512), sine(512);
    for (int m = 0; m < 512; ++m) {
        cosine[m] = std::cos(2.0 * std::numbers::pi * m / 1024);
        sine[m] = -std::sin(2.0 * std::numbers::pi * m / 1024);
    }
    for (int size : {4, 256, 512, 1024}) {
        SCOPED_TRACE(size);
        std::vector<double> re(size), im(size);
        for (int i = 0; i < size; ++i) {
            re[i] = value(rng);
            im[i] = i % 7 == 0 ? 0.0 : value(rng);
        }
        std::vector<double> plainRe = re, plainIm = im;
        butterfliesPlain(plainRe.data(), plainIm.data(), size, cosine.data(), sine.data());
        for (const audio_testing::AudioLevel& level : audio_testing::simdLevelsHere()) {
            SCOPED_TRACE(level.name);
            std::vector<double> fastRe = re, fastIm = im;
            level.kernels.butterflies(fastRe.data(), fastIm.data(), size, cosine.data(),
                                      sine.data());
            for (int i = 0; i < size; ++i) {
                ASSERT_EQ(fastRe[i], plainRe[i]) << i;
                ASSERT_EQ(fastIm[i], plainIm[i]) << i;
            }
        }
    }

    // Lines of every kind: loud, at and around the energy floor, silent (with
    // a silent history too), above the floor limit; new slots apart from and
    // shared with the oldest frame's; an odd count.
    constexpr int kCount = 77;
    constexpr int kFloorLines = 64;
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> in(8 * kCount);
    for (int j = 0; j < kCount; ++j) {
        double* line = &in[8 * j];
        const int kind = j % 5;
        const double level = kind == 0 ? 0.0 : kind == 1 ? 0.015 : kind == 2 ? 0.0223 : 900.0;
        line[0] = level * unit(rng);
        line[1] = level * unit(rng);
        const double p1 = unit(rng) * std::numbers::pi, p2 = unit(rng) * std::numbers::pi;
        line[2] = kind == 0 ? 0.0 : 500.0 * (unit(rng) + 1.0);
        line[3] = kind == 0 ? 0.0 : 500.0 * (unit(rng) + 1.0);
        line[4] = std::cos(p1);
        line[5] = std::sin(p1);
        line[6] = std::cos(p2);
        line[7] = std::sin(p2);
    }
    // Spreading: columns of random spans (odd and even ends, one empty).
    {
        constexpr int kParts = 61;
        std::vector<double> byColumn(64 * 64, 0.0);
        std::vector<int> low(kParts), high(kParts);
        std::uniform_int_distribution<int> row(0, kParts - 1);
        std::uniform_real_distribution<double> weight(0.0, 1.0);
        for (int k = 0; k < kParts; ++k) {
            int a = row(rng), b = row(rng);
            if (a > b)
                std::swap(a, b);
            low[k] = k == 7 ? kParts : a & ~1;
            high[k] = k == 7 ? -1 : b;
            for (int j = a; j <= b && k != 7; ++j)
                byColumn[k * 64 + j] = weight(rng);
        }
        std::vector<double> groupedE(kParts), groupedC(kParts);
        for (int k = 0; k < kParts; ++k) {
            groupedE[k] = std::fabs(value(rng)) * 1e3;
            groupedC[k] = groupedE[k] * weight(rng);
        }
        alignas(16) double plainE[64] = {}, plainC[64] = {};
        spreadPlain(byColumn.data(), low.data(), high.data(), kParts, groupedE.data(),
                    groupedC.data(), plainE, plainC);
        for (const audio_testing::AudioLevel& level : audio_testing::simdLevelsHere()) {
            SCOPED_TRACE(level.name);
            alignas(16) double fastE[64] = {}, fastC[64] = {};
            level.kernels.spread(byColumn.data(), low.data(), high.data(), kParts, groupedE.data(),
                                 groupedC.data(), fastE, fastC);
            for (int j = 0; j < kParts; ++j) {
                ASSERT_EQ(fastE[j], plainE[j]) << j;
                ASSERT_EQ(fastC[j], plainC[j]) << j;
            }
        }
    }

    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        struct Run {
            std::vector<double> re, im, rOld, rOldest, cosOld, sinOld, cosOldest, sinOldest, rNew,
                cosNew, sinNew, energy, c;
        };
        auto prepare = [&](Run& r) {
            for (auto* v : {&r.re, &r.im, &r.rOld, &r.rOldest, &r.cosOld, &r.sinOld, &r.cosOldest,
                            &r.sinOldest, &r.rNew, &r.cosNew, &r.sinNew, &r.energy, &r.c})
                v->assign(kCount, -7.0);
            for (int j = 0; j < kCount; ++j) {
                const double* line = &in[8 * j];
                r.re[j] = line[0];
                r.im[j] = line[1];
                r.rOld[j] = line[2];
                r.rOldest[j] = line[3];
                r.cosOld[j] = line[4];
                r.sinOld[j] = line[5];
                r.cosOldest[j] = line[6];
                r.sinOldest[j] = line[7];
            }
            return psycho_loops::Lines{r.re.data(),
                                       r.im.data(),
                                       r.rOld.data(),
                                       r.rOldest.data(),
                                       r.cosOld.data(),
                                       r.sinOld.data(),
                                       r.cosOldest.data(),
                                       r.sinOldest.data(),
                                       shared ? r.rOldest.data() : r.rNew.data(),
                                       shared ? r.cosOldest.data() : r.cosNew.data(),
                                       shared ? r.sinOldest.data() : r.sinNew.data(),
                                       r.energy.data(),
                                       r.c.data()};
        };
        Run plain;
        predictLinesPlain(prepare(plain), 0, kCount, kFloorLines);
        for (const audio_testing::AudioLevel& level : audio_testing::simdLevelsHere()) {
            SCOPED_TRACE(level.name);
            Run fast;
            level.kernels.predictLines(prepare(fast), kCount, kFloorLines);
            for (int j = 0; j < kCount; ++j) {
                SCOPED_TRACE(j);
                ASSERT_EQ(fast.energy[j], plain.energy[j]);
                ASSERT_EQ(fast.c[j], plain.c[j]);
                ASSERT_EQ(fast.rNew[j], plain.rNew[j]);
                ASSERT_EQ(fast.cosNew[j], plain.cosNew[j]);
                ASSERT_EQ(fast.sinNew[j], plain.sinNew[j]);
                ASSERT_EQ(fast.rOldest[j], plain.rOldest[j]);
                ASSERT_EQ(fast.cosOldest[j], plain.cosOldest[j]);
                ASSERT_EQ(fast.sinOldest[j], plain.sinOldest[j]);
            }
        }
    }
}

TEST(PsychoModelTest, RefusesWhatItCannotModel)
{
    {
        Model m;
        double smr[kSubbands];
        std::int16_t samples[kFrameSamples] = {};
        EXPECT_FALSE(m.model.run(samples, m.history, 0, 3, smr, 44100.0));
        EXPECT_TRUE(m.owner.logged("layer 3 is not currently supported"));
        EXPECT_FALSE(m.model.run(samples, m.history, 0, 5, smr, 44100.0));
        EXPECT_TRUE(m.owner.logged("error, invalid MPEG/audio coding layer: 5"));
        EXPECT_FALSE(m.model.run(samples, m.history, 0, 2, smr, 48000.0));
        ASSERT_FALSE(m.owner.boxes.empty());
        EXPECT_EQ(m.owner.boxes[0].text, "error, invalid sampling frequency: 48000 Hz\r\n");
    }
    {
        Model m;
        double table[PsychoacousticModel2::kLines] = {};
        m.model.loadThresholdInQuiet(table, 2);
        EXPECT_TRUE(m.owner.logged("absthr table: Not valid table number"));
        EXPECT_EQ(table[0], 0.0);
        m.model.loadThresholdInQuiet(table, 1);
        EXPECT_EQ(table[0], 488357088.0);
        EXPECT_EQ(table[76], 4849.95);
        EXPECT_EQ(table[371], 124950298624.0);
        EXPECT_EQ(table[512], 60776765194240.0);
    }
}

TEST(PsychoModelTest, LayerOneRunsOnePassOverTheWindow)
{
    Model m;
    const auto smr = m.run(
        4,
        [](int n) {
            return std::int16_t(
                std::lround(8000.0 * std::sin(2 * std::numbers::pi * 1000.0 * n / 44100.0)));
        },
        1);
    // 1 kHz lies in subband 1.
    EXPECT_GT(smr[1], 20.0);
    EXPECT_LT(smr[20], 0.0);
}

} // namespace
} // namespace kestrel
