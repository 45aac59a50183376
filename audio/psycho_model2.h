// SPDX-License-Identifier: GPL-2.0-or-later
// Psychoacoustic model 2 of ISO/IEC 11172-3 at 44.1 kHz: per channel and
// frame, the signal-to-mask ratio (dB) of each of the 32 subbands.
#pragma once

#include "audio/audio_frame.h"
#include "audio/kernels/audio_kernels.h"

#include <cstdint>
#include <memory>

namespace kestrel {

class PsychoacousticModel2 {
public:
    static constexpr int kFftSize = 1024;
    static constexpr int kLines = 513; // FFT lines 0..512 are used
    static constexpr int kMaxPartitions = 63;
    static constexpr int kHistorySize = 1056; // samples of model input kept per channel

    // The loops run with `kernels` (by default those of the processor's
    // levels, as cpuFlags() gives them now).
    PsychoacousticModel2(StageReporter* reporter, WorkBlocks& blocks,
                         const AudioKernels& kernels = selectAudioKernels(cpuFlags()))
        : m_reporter(reporter), m_blocks(blocks), m_kernels(kernels)
    {
    }

    // Per job: drops the state so that the next call rebuilds it.
    void beginJob() { m_state.reset(); }
    // The quality tuning's tonality: a spectral peak (a line standing out
    // of its neighbourhood) counts as predictable even where the phase
    // prediction fails, as it does for a tone that glides (a chirp, a
    // vibrato). Off: the model as it has always been.
    void setPeakTonality(bool on) { m_peakTonality = on; }
    // The quality tuning's bound on a subband's energy: the FFT's lines
    // around a strong tone carry its window's leakage into subbands the
    // filterbank keeps clean; a subband's energy counts at most as that of
    // a sine at its peak sample value (full scale 1.0, per subband; null:
    // no bound). Read by the following calls of run().
    void setSubbandPeaks(const double* peak) { m_subbandPeaks = peak; }
    // The quality tuning's floor under a subband's energy: a tone near a
    // subband's edge reaches the neighbouring subband through the
    // filterbank's overlap, where that subband's FFT lines hardly see it,
    // yet the quantiser's noise there follows what the subband's samples
    // carry. A subband's energy counts at least as kSubbandEnergyShare
    // (-18 dB) of that of a sine of its samples' mean square (full scale
    // 1.0, per subband; null: no floor). Read by the following calls of
    // run().
    static constexpr double kSubbandEnergyShare = 1.0 / 64.0;
    void setSubbandEnergies(const double* meanSquare) { m_subbandEnergies = meanSquare; }
    void endJob() { m_state.reset(); }

    // One frame of one channel. samples: the channel's FrameSamples (Layer II
    // 1152 values, Layer I the 448-value window); history: the channel's model
    // input (kHistorySize values, zero at job start). False when the model
    // could not run (bad layer, rate or allocation; reported).
    bool run(const std::int16_t* samples, std::int16_t* history, int channel, int layer,
             double smr[kSubbands], double samplingFrequency);

    // In-place 1024-point (or 256-point) DFT of re/im; energy = |X|^2 and
    // phase = arg X per line. Other sizes are refused with a box.
    bool fft1024(double* re, double* im, double* energy, double* phase, int size);

    // Table 1 (44.1 kHz) is the only one; another number is logged and
    // leaves destination untouched.
    void loadThresholdInQuiet(double destination[kLines], int tableNumber);

    int partitionCount() const { return m_state ? m_state->partitions : 0; }
    int linesInPartition(int p) const { return m_state->numlines[p]; }
    double partitionBark(int p) const { return m_state->cbval[p]; }

private:
    struct Twiddles {
        double cosine[kFftSize / 2];
        double sine[kFftSize / 2];
    };
    struct State {
        int partitions = 0;
        int flush = 0, syncSize = 0, syncFlush = 0;
        int newIndex = 0, oldIndex = 1, oldestIndex = 0;
        std::unique_ptr<int[]> numlines, partition;
        std::unique_ptr<double[]> cbval, rnorm, window, absthr, tmn, s, lthr, r, phiSaved;
        // Nonzero span of each row of the spreading function.
        int spreadLow[kMaxPartitions] = {}, spreadHigh[kMaxPartitions] = {};
        // The spreading function by column (spreadByColumn[k * 64 + j] =
        // s[j][k], zero beyond the partitions) and the span of rows, from an
        // even row, where column k is nonzero.
        alignas(16) double spreadByColumn[64 * 64] = {};
        int columnLow[kMaxPartitions] = {}, columnHigh[kMaxPartitions] = {};
        // The exchanges of the bit-reversal reordering of a kFftSize / 2
        // transform (2^9 points: (512 - 2^5) / 2 pairs).
        static constexpr int kHalfSizeSwaps = 240;
        std::int16_t halfSizeSwaps[kHalfSizeSwaps][2] = {};
        // The masking factor of each partition at the lower and the upper
        // limit of its unpredictability.
        double limitMasking[2][kMaxPartitions] = {};
        // First line of each partition; firstLine[partitions] = kLines.
        int firstLine[kMaxPartitions + 1] = {};
        // Scratch of one pass, kept for the job so a frame allocates nothing.
        std::unique_ptr<double[]> groupedC, groupedE, nb, cb, ecb, bc, wsampR, wsampI, phi, energy,
            c, fthr, snrtmp;
        Twiddles twiddles;
        bool twiddlesReady = false;
        // The spectral peaks of each channel's pass before (peak tonality).
        std::uint8_t peaks[2][kLines] = {};
    };

    bool initialise(int layer, double samplingFrequency);
    // The masking factor (the threshold's share of the spread energy) of
    // partition j at unpredictability cb.
    static double maskingFactor(const State& st, int j, double cb);
    // The butterflies and the reordering of fft1024, without energy and phase.
    void transform(double* re, double* im, int size);
    void pass(const std::int16_t* input, std::int16_t* history, int channel, int layer,
              double smr[kSubbands]);

    // Lowers the unpredictability of the lines of every spectral peak that
    // stands near one of the pass before; peaks: the channel's peaks of the
    // pass before, replaced by this pass's.
    static void markPeaks(const double* energy, double* cw, std::uint8_t* peaks);

    StageReporter* m_reporter;
    WorkBlocks& m_blocks;
    AudioKernels m_kernels;
    bool m_peakTonality = false;
    const double* m_subbandPeaks = nullptr;
    const double* m_subbandEnergies = nullptr;
    std::unique_ptr<State> m_state;
};

} // namespace kestrel
