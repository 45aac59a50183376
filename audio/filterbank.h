// SPDX-License-Identifier: GPL-2.0-or-later
// Polyphase analysis filterbank of ISO/IEC 11172-3 (32 subbands), the scale
// factors of blocks of 12 subband samples, the mid signal for joint stereo
// and the Layer II scale-factor selection information.
#pragma once

#include "audio/audio_frame.h"
#include "audio/kernels/audio_kernels.h"

#include <cstdint>
#include <memory>

namespace kestrel {

class AnalysisFilterbank {
public:
    // The loops run with `kernels` (by default those of the processor's
    // levels, as cpuFlags() gives them now).
    explicit AnalysisFilterbank(const AudioKernels& kernels = selectAudioKernels(cpuFlags()))
        : m_kernels(kernels)
    {
    }

    // Starts a job: clears the history of both channels (so that a job never
    // hears the end of the one before it) and builds the matrix, taken from
    // the work blocks under the name "filter". False when that failed.
    bool beginJob(WorkBlocks& blocks);
    void endJob() { m_matrix.reset(); }

    // One input step for channel k: the next 32 samples at cursor (advanced
    // by 32) go into k's history; windowed receives the 512 windowed values.
    void windowSubband(const std::int16_t*& cursor, double windowed[512], int k);
    // One matrixing step: 32 subband samples from a windowed block.
    void filterSubband(const double windowed[512], double subband[kSubbands]) const;
    // Both steps at once, without the windowed block: the same products
    // summed in the same order, so the same subband samples.
    void analyseStep(const std::int16_t*& cursor, double subband[kSubbands], int k);

private:
    void takeSamples(const std::int16_t*& cursor, int k);
    // The matrixing of the 64 partial sums y[k] = sum over j of the
    // windowed values k + 64j.
    void matrixing(const double y[64], double subband[kSubbands], MatrixProductsFn products) const;

    struct Matrix {
        // Coefficients of the even and odd folded inputs, by input then output.
        alignas(16) double even[16][16];
        alignas(16) double odd[16][16];
    };
    AudioKernels m_kernels;
    std::unique_ptr<Matrix> m_matrix;
    // Every sample is kept twice, at i and i + 512, so that the 512 values
    // from any offset lie one after the other.
    alignas(16) double m_history[2][1024] = {};
    int m_offset[2] = {0, 0};
};

// Index 0..62 of the smallest scale factor that is not below the largest
// magnitude of the 12 samples (0 when that exceeds 2.0).
std::uint32_t scaleFactorIndexOf(const double* samples, int stride);

// mid = (left + right) / 2 for parts 0..parts-1 and subbands 0..subbands-1.
void combineChannels(const SubbandSamples& samples, JointSamples& joint, int subbands, int parts);

// Layer I: part 0 of every subband; Layer II: all parts below sbLimit, 63 above.
// Joint variants: the mid signal as a single channel.
void scaleFactorsLayer1(const SubbandSamples& samples, ScaleFactorIndex& index, int channels);
void scaleFactorsLayer2(const SubbandSamples& samples, ScaleFactorIndex& index, int channels,
                        int sbLimit, const AudioKernels& kernels);
void scaleFactorsLayer1(const JointSamples& samples, JointScaleFactorIndex& index);
void scaleFactorsLayer2(const JointSamples& samples, JointScaleFactorIndex& index, int sbLimit,
                        const AudioKernels& kernels);

// Layer II: chooses which of each subband's three scale factors are sent and
// makes the indexes agree with that choice.
void selectionInfo(ScaleFactorIndex& index, SelectionInfo& scfsi, const FrameParams& params);

} // namespace kestrel
