// SPDX-License-Identifier: GPL-2.0-or-later
// Bit allocation by a greedy noise-to-mask rule, the joint-stereo decision
// and the quantisation of the subband samples, for Layer I and Layer II.
#pragma once

#include "audio/audio_frame.h"
#include "audio/audio_simd.h"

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

void quantiseLayer1(const ScaleFactorIndex& index, const SubbandSamples& samples,
                    const JointScaleFactorIndex& jointIndex, const JointSamples& jointSamples,
                    const BitAllocation& allocation, QuantisedSamples& quantised,
                    const FrameParams& params);
void quantiseLayer2(const ScaleFactorIndex& index, const SubbandSamples& samples,
                    const JointScaleFactorIndex& jointIndex, const JointSamples& jointSamples,
                    const BitAllocation& allocation, QuantisedSamples& quantised,
                    const FrameParams& params, StageReporter* reporter);

// The Layer II quantiser on the 12 samples of one part of one subband
// (samples and codes kBlocks apart, `stride` values from one to the next):
// x = sample / factor, y = x * a + b, then the sign-offset code of y with
// n fraction bits, capped at largest. True when some |x| exceeds 1. The
// plain loop and the SSE2 one give the same codes (the tests compare them).
struct PartQuantiser {
    double factor;
    double a;
    double b;
    int n;
    std::uint32_t largest;
};
bool quantisePartPlain(const double* samples, std::uint32_t* codes, int stride,
                       const PartQuantiser& q);
bool quantisePart(const double* samples, std::uint32_t* codes, int stride, const PartQuantiser& q,
                  AudioSimd level = audioSimdLevel());

// Scale factors sent for a Layer II scfsi code.
inline int scaleFactorsSent(std::uint32_t scfsi)
{
    static constexpr int kSent[4] = {3, 2, 1, 2};
    return kSent[scfsi & 3];
}

} // namespace kestrel
