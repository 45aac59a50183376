// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/psycho_model2.h"

#include "audio/audio_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kestrel {

namespace {

constexpr double kNoiseMaskingTone = 5.5; // dB
// Multiple of a block's threshold that pass() stores as the limit for the next block; 32 is about
// 15 dB.
constexpr double kLastThresholdFactor = 32.0;
constexpr double kPreEchoFactor = 0.00316;
// Starting value of that limit: in the first block it leaves every threshold below it unchanged.
constexpr double kInitialLastThreshold = 60802371420160.0;
// The limits of a partition's weighted unpredictability.
constexpr double kTonalityLimits[2] = {0.05, 0.5};

// Entry b is the frequency at which the Bark value reaches b; values between two entries are
// interpolated linearly.
constexpr double kBandEdgesHz[27] = {0,    100,  200,  300,  400,  510,   630,   770,   920,
                                     1080, 1270, 1480, 1720, 2000, 2320,  2700,  3150,  3700,
                                     4400, 5300, 6400, 7700, 9500, 12000, 15500, 25000, 30000};

// Minimum masking offset in dB by rounded bark number.
constexpr double kMinimumOffset[27] = {20,  20,  20,  20,  20,  17,  15,  10,  7,
                                       4.4, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5,
                                       4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 3.5, 3.5, 3.5};

} // namespace

// Blends the offsets for tone and noise in dB, applies the minimum and converts to an energy
// factor. tb equals -log10(2 * cb): cb = 0.05 gives 1 and so the tone offset tmn, cb = 0.5 gives 0
// and so 5.5 dB. cb must be positive; pass() clamps it to 0.05..0.5 first.
double PsychoacousticModel2::maskingFactor(const State& st, int j, double cb)
{
    // Tonality 0 (noise) .. 1 (tone) sets the masking offset.
    const double tb = -0.434294482 * std::log(cb) - 0.301029996;
    double bc = st.tmn[j] * tb + kNoiseMaskingTone * (1.0 - tb);
    // The cap at 26 keeps the index on the last entry of kMinimumOffset.
    const int barkIndex = std::min(int(st.cbval[j] + 0.5), 26);
    // In the lowest partitions the minimum is 20 dB, so even noise there gets a factor of only
    // 0.01 instead of the 0.28 that 5.5 dB would give.
    bc = std::max(bc, kMinimumOffset[barkIndex]);
    return std::exp(-bc * 0.2302585093);
}

void PsychoacousticModel2::markPeaks(const double* energy, double* cw, std::uint8_t* peaks)
{
    // A local maximum at least 13 dB (a factor 20) above the lines kPeakReach
    // away on both sides and 6 dB above those two away: a tone's main lobe
    // in the Hann window is about two lines wide on each side, and a glide
    // of a few lines per frame widens it little. A peak counts when the
    // pass before had one within kPeakReach lines (a glide moves about two
    // lines a pass), which a chance peak of noise seldom has.
    constexpr int kPeakReach = 3;
    constexpr double kPeakRatio = 20.0;
    constexpr double kShoulderRatio = 4.0;
    constexpr double kPeakUnpredictability = 0.05;
    constexpr double kMissedPrediction = 0.3;
    std::uint8_t now[kLines] = {};
    for (int j = kPeakReach; j < kLines - kPeakReach; ++j) {
        const double e = energy[j];
        now[j] = e >= energy[j - 1] && e > energy[j + 1] &&
                 e > kPeakRatio * energy[j - kPeakReach] &&
                 e > kPeakRatio * energy[j + kPeakReach] && e > kShoulderRatio * energy[j - 2] &&
                 e > kShoulderRatio * energy[j + 2];
    }
    for (int j = kPeakReach; j < kLines - kPeakReach; ++j) {
        // Only where the phase prediction failed: a tone it follows keeps
        // the tonality the prediction gives it.
        if (!now[j] || cw[j] < kMissedPrediction)
            continue;
        bool before = false;
        for (int k = j - kPeakReach; k <= j + kPeakReach; ++k)
            before |= peaks[k] != 0;
        if (!before)
            continue;
        for (int k = j - 1; k <= j + 1; ++k)
            cw[k] = std::min(cw[k], kPeakUnpredictability);
    }
    std::memcpy(peaks, now, sizeof now);
}

void PsychoacousticModel2::loadThresholdInQuiet(double destination[kLines], int tableNumber)
{
    if (tableNumber != 1) {
        if (m_reporter)
            m_reporter->ReportLog("absthr table: Not valid table number");
        return;
    }
    std::memcpy(destination, audio_tables::kThresholdInQuiet44100, sizeof(double) * kLines);
}

bool PsychoacousticModel2::initialise(int layer, double samplingFrequency)
{
    auto state = m_blocks.allocate<State>("psycho");
    if (!state)
        return false;
    State& st = *state;
    bool ok = (st.numlines = m_blocks.allocateArray<int>(kMaxPartitions, "numlines")) &&
              (st.partition = m_blocks.allocateArray<int>(kLines, "partition")) &&
              (st.cbval = m_blocks.allocateArray<double>(kMaxPartitions, "cbval")) &&
              (st.rnorm = m_blocks.allocateArray<double>(kMaxPartitions, "rnorm")) &&
              (st.window = m_blocks.allocateArray<double>(kFftSize, "window")) &&
              (st.absthr = m_blocks.allocateArray<double>(kLines, "absthr")) &&
              (st.tmn = m_blocks.allocateArray<double>(kMaxPartitions, "tmn")) &&
              (st.s = m_blocks.allocateArray<double>(kMaxPartitions * kMaxPartitions, "s")) &&
              (st.lthr = m_blocks.allocateArray<double>(2 * kLines, "lthr")) &&
              (st.r = m_blocks.allocateArray<double>(2 * 2 * kLines, "r")) &&
              (st.phiSaved = m_blocks.allocateArray<double>(2 * 2 * 2 * kLines, "phi_sav")) &&
              (st.groupedC = m_blocks.allocateArray<double>(kMaxPartitions, "grouped_c")) &&
              (st.groupedE = m_blocks.allocateArray<double>(kMaxPartitions, "grouped_e")) &&
              (st.nb = m_blocks.allocateArray<double>(kMaxPartitions, "nb")) &&
              (st.cb = m_blocks.allocateArray<double>(kMaxPartitions, "cb")) &&
              (st.ecb = m_blocks.allocateArray<double>(kMaxPartitions, "ecb")) &&
              (st.bc = m_blocks.allocateArray<double>(kMaxPartitions, "bc")) &&
              (st.wsampR = m_blocks.allocateArray<double>(kFftSize, "wsamp_r")) &&
              (st.wsampI = m_blocks.allocateArray<double>(kFftSize, "wsamp_i")) &&
              (st.phi = m_blocks.allocateArray<double>(kFftSize, "phi")) &&
              (st.energy = m_blocks.allocateArray<double>(kFftSize, "energy")) &&
              (st.c = m_blocks.allocateArray<double>(kLines, "c")) &&
              (st.fthr = m_blocks.allocateArray<double>(kLines, "fthr")) &&
              (st.snrtmp = m_blocks.allocateArray<double>(2 * kSubbands, "snrtmp"));
    if (!ok)
        return false;

    const int fs = int(samplingFrequency + 0.5);
    if (fs != 44100) {
        if (m_reporter) {
            m_reporter->messageBox(
                m_reporter->format("error, invalid sampling frequency: %d Hz\r\n", fs));
            m_reporter->ReportFailure();
        }
        return false;
    }
    loadThresholdInQuiet(st.absthr.get(), 1);

    if (layer == 1) {
        st.flush = 384;
        st.syncSize = 1024;
        st.syncFlush = 576;
    } else {
        st.flush = 576;
        st.syncSize = 1056;
        st.syncFlush = 480;
    }
    for (int i = 0; i < kFftSize; ++i)
        st.window[i] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * (i - 0.5) / kFftSize));
    for (int i = 0; i < 2 * kLines; ++i)
        st.lthr[i] = kInitialLastThreshold;

    // Bark value of every line, then partitions of about a third of a bark.
    double bark[kLines];
    for (int j = 0; j < kLines; ++j) {
        double f = j * samplingFrequency / kFftSize;
        int b = 1;
        while (b < 26 && f > kBandEdgesHz[b])
            ++b;
        bark[j] = (b - 1) + (f - kBandEdgesHz[b - 1]) / (kBandEdgesHz[b] - kBandEdgesHz[b - 1]);
    }
    int p = 0;
    int count = 1;
    double sum = bark[0];
    double reference = bark[0];
    st.partition[0] = 0;
    for (int j = 1; j < kLines; ++j) {
        if (bark[j] - reference > 0.33 && p + 1 < kMaxPartitions) {
            st.cbval[p] = sum / count;
            st.numlines[p] = count;
            ++p;
            count = 0;
            sum = 0.0;
            reference = bark[j];
        }
        st.partition[j] = p;
        sum += bark[j];
        ++count;
    }
    st.cbval[p] = sum / count;
    st.numlines[p] = count;
    st.partitions = p + 1;

    const int parts = st.partitions;
    for (int i = 0; i < parts; ++i) {
        st.spreadLow[i] = parts;
        st.spreadHigh[i] = -1;
        for (int j = 0; j < parts; ++j) {
            double x = 1.05 * (st.cbval[i] - st.cbval[j]);
            double t2 =
                (x >= 0.5 && x <= 2.5) ? 8.0 * ((x - 0.5) * (x - 0.5) - 2.0 * (x - 0.5)) : 0.0;
            double y = x + 0.474;
            double t3 = 15.811389 + 7.5 * y - 17.5 * std::sqrt(1.0 + y * y);
            double value = t3 <= -100.0 ? 0.0 : std::exp((t2 + t3) * 0.2302585093);
            st.s[i * kMaxPartitions + j] = value;
            if (value != 0.0) {
                st.spreadLow[i] = std::min(st.spreadLow[i], j);
                st.spreadHigh[i] = std::max(st.spreadHigh[i], j);
            }
        }
    }
    for (int k = 0; k < parts; ++k) {
        st.columnLow[k] = parts;
        st.columnHigh[k] = -1;
        for (int j = 0; j < parts; ++j) {
            const double value = st.s[j * kMaxPartitions + k];
            st.spreadByColumn[k * 64 + j] = value;
            if (value != 0.0) {
                st.columnLow[k] = std::min(st.columnLow[k], j & ~1);
                st.columnHigh[k] = std::max(st.columnHigh[k], j);
            }
        }
    }
    for (int p = 0, line = 0; p <= parts; ++p) {
        st.firstLine[p] = line;
        if (p < parts)
            line += st.numlines[p];
    }
    for (int i = 1, j = 0, k = 0; i < kFftSize / 2; ++i) {
        int bit = kFftSize / 4;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j && k < State::kHalfSizeSwaps) {
            st.halfSizeSwaps[k][0] = std::int16_t(i);
            st.halfSizeSwaps[k][1] = std::int16_t(j);
            ++k;
        }
    }
    for (int j = 0; j < parts; ++j) {
        st.tmn[j] = std::max(15.5 + st.cbval[j], 24.5);
        double norm = 0.0;
        for (int i = 0; i < parts; ++i)
            norm += st.s[j * kMaxPartitions + i];
        st.rnorm[j] = norm;
    }
    for (int j = 0; j < parts; ++j) {
        st.limitMasking[0][j] = maskingFactor(st, j, kTonalityLimits[0]);
        st.limitMasking[1][j] = maskingFactor(st, j, kTonalityLimits[1]);
    }
    m_state = std::move(state);
    return true;
}

bool PsychoacousticModel2::fft1024(double* re, double* im, double* energy, double* phase, int size)
{
    if (size != 1024 && size != 256) {
        if (m_reporter) {
            m_reporter->messageBox("Error: Bad FFT Size in subs.c\r\n");
            m_reporter->ReportFailure();
        }
        return false;
    }
    if (!m_state)
        return false;
    transform(re, im, size);
    const int halfSize = size / 2;
    for (int k = 0; k < size; ++k) {
        double e = re[k] * re[k] + im[k] * im[k];
        if (k < halfSize && e <= 0.0005) {
            energy[k] = 0.0005;
            phase[k] = 0.0;
        } else {
            energy[k] = e;
            phase[k] = e == 0.0 ? 0.0 : std::atan2(im[k], re[k]);
        }
    }
    return true;
}

void PsychoacousticModel2::transform(double* re, double* im, int size)
{
    Twiddles& tw = m_state->twiddles;
    if (!m_state->twiddlesReady) {
        for (int m = 0; m < kFftSize / 2; ++m) {
            tw.cosine[m] = std::cos(2.0 * std::numbers::pi * m / kFftSize);
            tw.sine[m] = -std::sin(2.0 * std::numbers::pi * m / kFftSize);
        }
        m_state->twiddlesReady = true;
    }
    // Radix 2, decimation in frequency, then bit-reversal reordering.
    m_kernels.butterflies(re, im, size, tw.cosine, tw.sine);
    if (size == kFftSize / 2) {
        const auto& swaps = m_state->halfSizeSwaps;
        for (int k = 0; k < State::kHalfSizeSwaps; ++k) {
            std::swap(re[swaps[k][0]], re[swaps[k][1]]);
            std::swap(im[swaps[k][0]], im[swaps[k][1]]);
        }
        return;
    }
    for (int i = 1, j = 0; i < size; ++i) {
        int bit = size >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
}

void PsychoacousticModel2::pass(const std::int16_t* input, std::int16_t* history, int channel,
                                int layer, double smr[kSubbands])
{
    State& st = *m_state;
    const int parts = st.partitions;
    double* re = st.wsampR.get();
    double* im = st.wsampI.get();
    double* energy = st.energy.get();

    std::memmove(history, history + st.flush, sizeof(std::int16_t) * st.syncFlush);
    std::memcpy(history + st.syncFlush, input, sizeof(std::int16_t) * (st.syncSize - st.syncFlush));
    // The windowed block is real: its transform comes from one of half the
    // size, of the even samples as real and the odd ones as imaginary parts.
    constexpr int kHalf = kFftSize / 2;
    for (int n = 0; n < kHalf; ++n) {
        re[n] = st.window[2 * n] * history[2 * n];
        im[n] = st.window[2 * n + 1] * history[2 * n + 1];
    }
    transform(re, im, kHalf);
    const Twiddles& tw = st.twiddles;
    // Lines k and kHalf - k from Z[k] and Z[kHalf - k] (Z[kHalf] is Z[0]):
    // X[k] = E + W^k O with E = (Z[k] + conj Z[kHalf-k]) / 2 and
    // O = (Z[k] - conj Z[kHalf-k]) / 2i.
    auto line = [&tw](int k, double zr, double zi, double cr, double ci, double* xr, double* xi) {
        const double er = 0.5 * (zr + cr);
        const double ei = 0.5 * (zi - ci);
        const double orr = 0.5 * (zi + ci);
        const double oi = -0.5 * (zr - cr);
        const double wr = k < kHalf ? tw.cosine[k] : -1.0;
        const double wi = k < kHalf ? tw.sine[k] : 0.0;
        *xr = er + wr * orr - wi * oi;
        *xi = ei + wr * oi + wi * orr;
    };
    for (int k = 0; k <= kHalf / 2; ++k) {
        const int j = kHalf - k;
        const int jz = j == kHalf ? 0 : j;
        double xr, xi, yr, yi;
        line(k, re[k], im[k], re[jz], im[jz], &xr, &xi);
        line(j, re[jz], im[jz], re[k], im[k], &yr, &yi);
        re[k] = xr;
        im[k] = xi;
        re[j] = yr;
        im[j] = yi;
    }

    if (layer == 2 || channel == 0) {
        if (st.newIndex == 0) {
            st.newIndex = 1;
            st.oldestIndex = 1;
        } else {
            st.newIndex = 0;
            st.oldestIndex = 0;
        }
        st.oldIndex = 1 - st.oldIndex;
    }
    double* cosNew = &st.phiSaved[(channel * 2 + st.newIndex) * 2 * kLines];
    const double* cosOld = &st.phiSaved[(channel * 2 + st.oldIndex) * 2 * kLines];
    const double* cosOldest = &st.phiSaved[(channel * 2 + st.oldestIndex) * 2 * kLines];
    const psycho_loops::Lines lines{re,
                                    im,
                                    &st.r[(channel * 2 + st.oldIndex) * kLines],
                                    &st.r[(channel * 2 + st.oldestIndex) * kLines],
                                    cosOld,
                                    cosOld + kLines,
                                    cosOldest,
                                    cosOldest + kLines,
                                    &st.r[(channel * 2 + st.newIndex) * kLines],
                                    cosNew,
                                    cosNew + kLines,
                                    energy,
                                    st.c.get()};
    m_kernels.predictLines(lines, kLines, kFftSize / 2);
    if (m_peakTonality)
        markPeaks(energy, st.c.get(), st.peaks[channel]);
    const double* cw = st.c.get();
    double* groupedE = st.groupedE.get();
    double* groupedC = st.groupedC.get();
    // Partitions are runs of neighbouring lines: each sum in line order.
    for (int p = 0; p < parts; ++p) {
        double e = 0.0;
        double c = 0.0;
        for (int j = st.firstLine[p]; j < st.firstLine[p + 1]; ++j) {
            e += energy[j];
            c += energy[j] * cw[j];
        }
        groupedE[p] = e;
        groupedC[p] = c;
    }

    // The spreading: ecb[j] = sum over k of s[j][k] * groupedE[k], k
    // ascending, a column at a time. Every term is at least +0, so a zero
    // coefficient adds nothing and the sums are those of the nonzero terms.
    alignas(16) double spreadE[64] = {};
    alignas(16) double spreadC[64] = {};
    m_kernels.spread(st.spreadByColumn, st.columnLow, st.columnHigh, parts, groupedE, groupedC,
                     spreadE, spreadC);

    double* nb = st.nb.get();
    for (int j = 0; j < parts; ++j) {
        const double ecb = spreadE[j];
        double cb = spreadC[j];
        cb = ecb != 0.0 ? cb / ecb : 0.0;
        st.ecb[j] = ecb;
        cb = std::clamp(cb, kTonalityLimits[0], kTonalityLimits[1]);
        st.cb[j] = cb;
        // Most partitions sit at one of the limits: their factor is known.
        const double bc = cb == kTonalityLimits[0]   ? st.limitMasking[0][j]
                          : cb == kTonalityLimits[1] ? st.limitMasking[1][j]
                                                     : maskingFactor(st, j, cb);
        st.bc[j] = bc;
        nb[j] = (st.rnorm[j] != 0.0 && st.numlines[j] != 0)
                    ? ecb * bc / (st.rnorm[j] * st.numlines[j])
                    : 0.0;
    }

    double* thr = st.fthr.get();
    double* lthr = &st.lthr[channel * kLines];
    for (int j = 0; j < kLines; ++j) {
        const double t = std::max(nb[st.partition[j]], st.absthr[j]);
        thr[j] = layer == 1 ? std::max(std::min(t, lthr[j]), kPreEchoFactor * t) : t;
        lthr[j] = kLastThresholdFactor * t;
    }

    for (int sb = 0; sb < kSubbands; ++sb) {
        const int first = sb * 16;
        double e = 0.0;
        for (int j = first; j <= first + 16; ++j)
            e += energy[j];
        // A sine of amplitude a (16-bit units) gives the Hann-windowed
        // transform N * a^2 / 2 * 3N / 8 over all lines, half of it on the
        // positive ones; 3 dB of margin.
        constexpr double kSineEnergy = 2.0 * kFftSize * kFftSize * 3.0 / 32.0;
        if (m_subbandPeaks) {
            const double a = m_subbandPeaks[sb] * 32768.0;
            e = std::min(e, std::max(kSineEnergy * a * a, 17 * 0.0005));
        }
        if (m_subbandEnergies) {
            // A sine's mean square is half its amplitude squared.
            const double a2 = 2.0 * m_subbandEnergies[sb] * 32768.0 * 32768.0;
            e = std::max(e, kSubbandEnergyShare * kSineEnergy * a2);
        }
        double m;
        if (sb < 13) {
            m = thr[first];
            for (int j = first + 1; j <= first + 16; ++j)
                m = std::min(m, thr[j]);
            m *= 17.0;
        } else {
            m = 0.0;
            for (int j = first; j <= first + 16; ++j)
                m += thr[j];
        }
        smr[sb] = 4.342944819 * std::log(e / m);
    }
}

bool PsychoacousticModel2::run(const std::int16_t* samples, std::int16_t* history, int channel,
                               int layer, double smr[kSubbands], double samplingFrequency)
{
    if (layer != 1 && layer != 2) {
        if (m_reporter) {
            m_reporter->ReportLog(
                layer == 3
                    ? m_reporter->format("layer 3 is not currently supported\r\n")
                    : m_reporter->format("error, invalid MPEG/audio coding layer: %d\r\n", layer));
        }
        return false;
    }
    if (!m_state && !initialise(layer, samplingFrequency))
        return false;
    State& st = *m_state;
    double* first = &st.snrtmp[0];
    double* second = &st.snrtmp[kSubbands];
    pass(samples, history, channel, layer, first);
    if (layer == 1) {
        std::copy(first, first + kSubbands, smr);
        return true;
    }
    pass(samples + 576, history, channel, layer, second);
    for (int sb = 0; sb < kSubbands; ++sb)
        smr[sb] = std::max(first[sb], second[sb]);
    return true;
}

} // namespace kestrel
