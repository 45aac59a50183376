// SPDX-License-Identifier: GPL-2.0-or-later
// Bit allocation by a greedy noise-to-mask rule, the joint-stereo decision
// and the quantisation of the subband samples, for Layer I and Layer II.
#pragma once

#include "audio/audio_frame.h"
#include "audio/kernels/audio_kernels.h"

namespace kestrel {

// SNR in dB reached by each Layer II quantiser (entry 0: no bits).
extern const double kSnrTable[18];
// Layer I: entry n = the SNR of an (n + 1)-bit quantiser.
extern const double kSnrTableLayer1[16];

// Bits a frame needs so that no subband's noise exceeds its mask (header and
// allocation fields included).
int bitsForNoNoiseLayer1(const SignalToMask& smr, const FrameParams& params);
int bitsForNoNoiseLayer2(const SignalToMask& smr, const SelectionInfo& scfsi,
                         const FrameParams& params);

// Joint-stereo decision (when the job asked for joint stereo) and greedy
// allocation. budget: the frame's bits in, the bits left over out.
void allocateLayer1(const SignalToMask& smr, BitAllocation& allocation, int& budget,
                    FrameParams& params, StageReporter* reporter);
void allocateLayer2(const SignalToMask& smr, const SelectionInfo& scfsi, BitAllocation& allocation,
                    int& budget, FrameParams& params, StageReporter* reporter);

// The quality tuning's Layer II allocation, which reaches the subbands that
// carry signal but lie below their threshold (above 16 kHz mostly the
// threshold in quiet) where the bits allow: the greedy allocation runs
// once; when it leaves every subband that needs bits at least
// kBandwidthWorstDb under its mask (M dB at worst), it runs again with those
// quiet subbands taken as min(M - kBandwidthMarginDb, kQuietSubbandDb) under
// their masks, so they get bits once the audible subbands are about that far
// under theirs, instead of never. In both runs a subband counts by the
// critical bands it spans, and one that holds no more than the rounding of
// the input comes after those that carry signal.
inline constexpr double kBandwidthWorstDb = 12.0;
inline constexpr double kBandwidthMarginDb = 3.0;
inline constexpr double kQuietSubbandDb = 24.0;
// What coding a subband jointly loses of each channel: the energy of the
// channel less the scaled one signal the decoder rebuilds it from, over the
// channel's energy [channel][subband].
struct IntensityLoss {
    double v[2][kSubbands];
};
// For joint stereo the quality tuning allocates every bound (none, 16, 12,
// 8, 4; without stereoAllowed the four joint ones only) and keeps the frame
// whose noise over the masks, summed over the subbands and channels with
// the losses of joint coding, is the least.
void allocateLayer2Wide(const SignalToMask& smr, const SelectionInfo& scfsi,
                        const ScaleFactorIndex& index, const IntensityLoss& loss,
                        BitAllocation& allocation, int& budget, FrameParams& params,
                        StageReporter* reporter, bool stereoAllowed = true);

void quantiseLayer1(const ScaleFactorIndex& index, const SubbandSamples& samples,
                    const JointScaleFactorIndex& jointIndex, const JointSamples& jointSamples,
                    const BitAllocation& allocation, QuantisedSamples& quantised,
                    const FrameParams& params);
void quantiseLayer2(const ScaleFactorIndex& index, const SubbandSamples& samples,
                    const JointScaleFactorIndex& jointIndex, const JointSamples& jointSamples,
                    const BitAllocation& allocation, QuantisedSamples& quantised,
                    const FrameParams& params, StageReporter* reporter,
                    const AudioKernels& kernels);

// Scale factors sent for a Layer II scfsi code.
inline int scaleFactorsSent(std::uint32_t scfsi)
{
    static constexpr int kSent[4] = {3, 2, 1, 2};
    return kSent[scfsi & 3];
}

} // namespace kestrel
