// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/psycho_model2.h"

#include "audio/audio_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <numbers>

namespace kestrel {

namespace psycho_loops {

void butterfliesPlain(double* re, double* im, int size, const double* cosine, const double* sine)
{
    const int stride0 = 1024 / size;
    for (int le = size; le >= 2; le /= 2) {
        const int half = le / 2;
        const int stride = stride0 * (size / le);
        for (int j = 0; j < half; ++j) {
            const double wr = cosine[j * stride];
            const double wi = sine[j * stride];
            for (int i = j; i < size; i += le) {
                const int ip = i + half;
                const double tr = re[i] - re[ip];
                const double ti = im[i] - im[ip];
                re[i] += re[ip];
                im[i] += im[ip];
                re[ip] = tr * wr - ti * wi;
                im[ip] = tr * wi + ti * wr;
            }
        }
    }
}

void butterflies(double* re, double* im, int size, const double* cosine, const double* sine,
                 AudioSimd level)
{
    if (level == AudioSimd::Plain) {
        butterfliesPlain(re, im, size, cosine, sine);
        return;
    }
#if defined(__SSE2__)
    // The wide stages first, then two neighbouring butterflies (j, j + 1) of
    // every block at once; the last stage (one butterfly per block) plain.
    const int stride0 = 1024 / size;
    int le = size;
    if (level == AudioSimd::Avx2)
        le = audio_avx2::butterflyStages(re, im, size, cosine, sine);
    for (; le >= 4; le /= 2) {
        const int half = le / 2;
        const int stride = stride0 * (size / le);
        for (int j = 0; j < half; j += 2) {
            const __m128d wr = _mm_set_pd(cosine[(j + 1) * stride], cosine[j * stride]);
            const __m128d wi = _mm_set_pd(sine[(j + 1) * stride], sine[j * stride]);
            for (int i = j; i < size; i += le) {
                const int ip = i + half;
                const __m128d ar = _mm_loadu_pd(&re[i]);
                const __m128d ai = _mm_loadu_pd(&im[i]);
                const __m128d br = _mm_loadu_pd(&re[ip]);
                const __m128d bi = _mm_loadu_pd(&im[ip]);
                const __m128d tr = _mm_sub_pd(ar, br);
                const __m128d ti = _mm_sub_pd(ai, bi);
                _mm_storeu_pd(&re[i], _mm_add_pd(ar, br));
                _mm_storeu_pd(&im[i], _mm_add_pd(ai, bi));
                _mm_storeu_pd(&re[ip], _mm_sub_pd(_mm_mul_pd(tr, wr), _mm_mul_pd(ti, wi)));
                _mm_storeu_pd(&im[ip], _mm_add_pd(_mm_mul_pd(tr, wi), _mm_mul_pd(ti, wr)));
            }
        }
    }
    if (size >= 2) {
        const double wr = cosine[0];
        const double wi = sine[0];
        for (int i = 0; i < size; i += 2) {
            const double tr = re[i] - re[i + 1];
            const double ti = im[i] - im[i + 1];
            re[i] += re[i + 1];
            im[i] += im[i + 1];
            re[i + 1] = tr * wr - ti * wi;
            im[i + 1] = tr * wi + ti * wr;
        }
    }
#else
    butterfliesPlain(re, im, size, cosine, sine);
#endif
}

void predictLinesPlain(const Lines& l, int first, int count, int floorLines)
{
    for (int j = first; j < count; ++j) {
        // A line of (almost) no energy counts as energy 0.0005 at phase 0.
        double e = l.re[j] * l.re[j] + l.im[j] * l.im[j];
        double x = l.re[j];
        double y = l.im[j];
        if (j < floorLines && e <= 0.0005) {
            e = 0.0005;
            x = std::sqrt(e);
            y = 0.0;
        }
        l.energy[j] = e;
        const double magnitude = std::sqrt(e);
        // The slot "new" may be the slot "oldest": read before writing.
        // Each line's phase is kept as a unit vector (cos, sin): the
        // predicted phase 2*old - oldest is then old^2 * conj(oldest).
        const double rPred = 2.0 * l.rOld[j] - l.rOldest[j];
        const double c1 = l.cosOld[j], s1 = l.sinOld[j];
        const double c2 = l.cosOldest[j], s2 = l.sinOldest[j];
        const double c11 = c1 * c1 - s1 * s1;
        const double s11 = 2.0 * c1 * s1;
        const double cPred = c11 * c2 + s11 * s2;
        const double sPred = s11 * c2 - c11 * s2;
        l.rNew[j] = magnitude;
        if (magnitude > 0.0) {
            l.cosNew[j] = x / magnitude;
            l.sinNew[j] = y / magnitude;
        } else {
            l.cosNew[j] = 1.0;
            l.sinNew[j] = 0.0;
        }
        const double a = x - rPred * cPred;
        const double b = y - rPred * sPred;
        const double d = magnitude + std::fabs(rPred);
        l.c[j] = d != 0.0 ? std::sqrt(a * a + b * b) / d : 0.0;
    }
}

void predictLines(const Lines& l, int count, int floorLines, AudioSimd level)
{
    int j = 0;
    if (level == AudioSimd::Avx2)
        j = audio_avx2::predictLines(l, 0, std::min(count, floorLines));
#if defined(__SSE2__)
    // Two lines at a time, the choices as masks; sqrt and division are
    // exact in both forms. Pairs lie wholly below floorLines or above it.
    const __m128d floorEnergy = _mm_set1_pd(0.0005);
    const __m128d floorX = _mm_set1_pd(std::sqrt(0.0005));
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d two = _mm_set1_pd(2.0);
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    for (; level != AudioSimd::Plain && j + 2 <= count && (j + 2 <= floorLines || j >= floorLines);
         j += 2) {
        __m128d x = _mm_loadu_pd(&l.re[j]);
        __m128d y = _mm_loadu_pd(&l.im[j]);
        __m128d e = _mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y));
        if (j < floorLines) {
            const __m128d low = _mm_cmple_pd(e, floorEnergy);
            e = _mm_or_pd(_mm_and_pd(low, floorEnergy), _mm_andnot_pd(low, e));
            x = _mm_or_pd(_mm_and_pd(low, floorX), _mm_andnot_pd(low, x));
            y = _mm_andnot_pd(low, y);
        }
        _mm_storeu_pd(&l.energy[j], e);
        const __m128d magnitude = _mm_sqrt_pd(e);
        const __m128d rPred =
            _mm_sub_pd(_mm_mul_pd(two, _mm_loadu_pd(&l.rOld[j])), _mm_loadu_pd(&l.rOldest[j]));
        const __m128d c1 = _mm_loadu_pd(&l.cosOld[j]);
        const __m128d s1 = _mm_loadu_pd(&l.sinOld[j]);
        const __m128d c2 = _mm_loadu_pd(&l.cosOldest[j]);
        const __m128d s2 = _mm_loadu_pd(&l.sinOldest[j]);
        const __m128d c11 = _mm_sub_pd(_mm_mul_pd(c1, c1), _mm_mul_pd(s1, s1));
        const __m128d s11 = _mm_mul_pd(_mm_mul_pd(two, c1), s1);
        const __m128d cPred = _mm_add_pd(_mm_mul_pd(c11, c2), _mm_mul_pd(s11, s2));
        const __m128d sPred = _mm_sub_pd(_mm_mul_pd(s11, c2), _mm_mul_pd(c11, s2));
        _mm_storeu_pd(&l.rNew[j], magnitude);
        const __m128d positive = _mm_cmpgt_pd(magnitude, zero);
        _mm_storeu_pd(&l.cosNew[j], _mm_or_pd(_mm_and_pd(positive, _mm_div_pd(x, magnitude)),
                                              _mm_andnot_pd(positive, one)));
        _mm_storeu_pd(&l.sinNew[j], _mm_and_pd(positive, _mm_div_pd(y, magnitude)));
        const __m128d a = _mm_sub_pd(x, _mm_mul_pd(rPred, cPred));
        const __m128d b = _mm_sub_pd(y, _mm_mul_pd(rPred, sPred));
        const __m128d d = _mm_add_pd(magnitude, _mm_and_pd(rPred, absMask));
        const __m128d nonzero = _mm_cmpneq_pd(d, zero);
        const __m128d ratio =
            _mm_div_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(a, a), _mm_mul_pd(b, b))), d);
        _mm_storeu_pd(&l.c[j], _mm_and_pd(nonzero, ratio));
    }
#endif
    predictLinesPlain(l, j, count, floorLines);
}

void spreadPlain(const double* byColumn, const int* low, const int* high, int parts,
                 const double* groupedE, const double* groupedC, double* spreadE, double* spreadC)
{
    for (int k = 0; k < parts; ++k) {
        const double* column = &byColumn[k * 64];
        for (int j = low[k]; j <= high[k]; ++j) {
            spreadE[j] += column[j] * groupedE[k];
            spreadC[j] += column[j] * groupedC[k];
        }
    }
}

void spread(const double* byColumn, const int* low, const int* high, int parts,
            const double* groupedE, const double* groupedC, double* spreadE, double* spreadC,
            AudioSimd level)
{
    if (level == AudioSimd::Plain) {
        spreadPlain(byColumn, low, high, parts, groupedE, groupedC, spreadE, spreadC);
        return;
    }
#if defined(__SSE2__)
    // Rows in pairs from the even low row; the row after the high one, when
    // it is taken along, has a zero coefficient.
    for (int k = 0; k < parts; ++k) {
        const double* column = &byColumn[k * 64];
        const __m128d ge = _mm_set1_pd(groupedE[k]);
        const __m128d gc = _mm_set1_pd(groupedC[k]);
        for (int j = low[k]; j <= high[k]; j += 2) {
            const __m128d s = _mm_load_pd(&column[j]);
            _mm_store_pd(&spreadE[j], _mm_add_pd(_mm_load_pd(&spreadE[j]), _mm_mul_pd(s, ge)));
            _mm_store_pd(&spreadC[j], _mm_add_pd(_mm_load_pd(&spreadC[j]), _mm_mul_pd(s, gc)));
        }
    }
#else
    spreadPlain(byColumn, low, high, parts, groupedE, groupedC, spreadE, spreadC);
#endif
}

} // namespace psycho_loops

namespace {

constexpr double kNoiseMaskingTone = 5.5; // dB
constexpr double kLastThresholdFactor = 32.0;
constexpr double kPreEchoFactor = 0.00316;
constexpr double kInitialLastThreshold = 60802371420160.0;
// The limits of a partition's weighted unpredictability.
constexpr double kTonalityLimits[2] = {0.05, 0.5};

constexpr double kBandEdgesHz[27] = {0,    100,  200,  300,  400,  510,   630,   770,   920,
                                     1080, 1270, 1480, 1720, 2000, 2320,  2700,  3150,  3700,
                                     4400, 5300, 6400, 7700, 9500, 12000, 15500, 25000, 30000};

// Minimum masking offset in dB by rounded bark number.
constexpr double kMinimumOffset[27] = {20,  20,  20,  20,  20,  17,  15,  10,  7,
                                       4.4, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5,
                                       4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 3.5, 3.5, 3.5};

} // namespace

double PsychoacousticModel2::maskingFactor(const State& st, int j, double cb)
{
    // Tonality 0 (noise) .. 1 (tone) sets the masking offset.
    const double tb = -0.434294482 * std::log(cb) - 0.301029996;
    double bc = st.tmn[j] * tb + kNoiseMaskingTone * (1.0 - tb);
    const int barkIndex = std::min(int(st.cbval[j] + 0.5), 26);
    bc = std::max(bc, kMinimumOffset[barkIndex]);
    return std::exp(-bc * 0.2302585093);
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
    psycho_loops::butterflies(re, im, size, tw.cosine, tw.sine);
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
    psycho_loops::predictLines(lines, kLines, kFftSize / 2);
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
    psycho_loops::spread(st.spreadByColumn, st.columnLow, st.columnHigh, parts, groupedE, groupedC,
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
