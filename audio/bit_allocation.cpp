// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/bit_allocation.h"

#include "audio/audio_header.h"
#include "audio/audio_tables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace kestrel {

// Quantiser class q is found at entry q + 1, because entry 0 is taken by the case without bits.
// The values rise, which lets a search stop at the first sufficient one.
const double kSnrTable[18] = {0.00,  7.00,  11.00, 16.00, 20.84, 25.28, 31.59, 37.75, 43.84,
                              49.89, 55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01, 98.01};
const double kSnrTableLayer1[16] = {0.00,  7.00,  16.00, 25.28, 31.59, 37.75, 43.84, 49.89,
                                    55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01, 98.01};

namespace {

// The need estimates and the allocators' ad both count these two constants, so what is estimated
// and what is spent stay comparable. At 0, no bits are set aside for error protection.
constexpr int kHeaderBits = 32;
constexpr int kErrorProtectionBits = 0;

// A subband at or above jsBound of a two-channel frame carries one set of
// samples for both channels.
bool jointlyCoded(const FrameParams& params, int sb)
{
    // The channel test comes first in meaning: a one-channel frame is never joint, whatever
    // jsBound holds.
    return params.channels == 2 && sb >= params.jsBound;
}

// The (subband, channel) pairs still open to a further step, by their mnr:
// a tournament over the pairs in the order subbands ascending, channel 0
// first, so that the winner is the first pair of the smallest mnr, as a scan
// that keeps only strictly smaller values finds it. A finished pair (state
// 2) and one outside the frame count as +infinity and never win.
class SmallestMnr {
public:
    // Keeps references to mnr and state, so both must be filled before construction and outlive
    // the tree. Later changes to them are not seen until update is called for that pair.
    SmallestMnr(const double (&mnr)[2][kSubbands], const int (&state)[2][kSubbands], int subbands,
                int channels)
        : m_mnr(mnr), m_state(state), m_subbands(subbands), m_channels(channels)
    {
        for (int leaf = 0; leaf < kLeaves; ++leaf) {
            m_key[kLeaves + leaf] = keyOf(leaf);
            m_index[kLeaves + leaf] = leaf;
        }
        // Runs from the highest inner node down, so both children have their winners before the
        // parent is decided.
        for (int node = kLeaves - 1; node >= 1; --node) {
            // The left child holds the earlier pairs: it wins ties.
            const int from = m_key[2 * node + 1] < m_key[2 * node] ? 2 * node + 1 : 2 * node;
            m_key[node] = m_key[from];
            m_index[node] = m_index[from];
        }
    }

    // The pair's mnr or state changed: its path to the root is played again,
    // each match against the sibling's standing winner.
    void update(int sb, int ch)
    {
        // Subband 5, channel 1 is leaf 11 and sits at node kLeaves + 11. One match per level
        // replaces a scan over all pairs.
        const int leaf = 2 * sb + ch;
        double key = keyOf(leaf);
        int index = leaf;
        int node = kLeaves + leaf;
        m_key[node] = key;
        for (; node > 1; node /= 2) {
            const double other = m_key[node ^ 1];
            const bool left = (node & 1) == 0;
            // On equal keys the left node must win from either side. A left node gives way only to
            // a strictly smaller sibling, while a right node gives way on a tie too. The negated
            // comparison is sound because keyOf never yields NaN.
            if (left ? other < key : !(key < other)) {
                key = other;
                index = m_index[node ^ 1];
            }
            m_key[node / 2] = key;
            m_index[node / 2] = index;
        }
    }

    // The first open pair of the smallest mnr, if that mnr is below start.
    bool pick(double start, int* bestSb, int* bestCh) const
    {
        // Also ends the search when every pair is closed, since the root is then infinite. The
        // outputs are left unwritten in that case.
        if (!(m_key[1] < start))
            return false;
        *bestSb = m_index[1] / 2;
        *bestCh = m_index[1] % 2;
        return true;
    }

private:
    // The tie rule needs a power of two here: only then do the leaves, read from left to right in
    // the tree, keep the order of the pairs.
    static constexpr int kLeaves = 2 * kSubbands;

    double keyOf(int leaf) const
    {
        const int sb = leaf / 2;
        const int ch = leaf % 2;
        const bool open = sb < m_subbands && ch < m_channels && m_state[ch][sb] != 2;
        const double mnr = open ? m_mnr[ch][sb] : 0.0;
        // A NaN is never below anything: it never wins either.
        return open && !std::isnan(mnr) ? mnr : std::numeric_limits<double>::infinity();
    }

    const double (&m_mnr)[2][kSubbands];
    const int (&m_state)[2][kSubbands];
    int m_subbands;
    int m_channels;
    // Node n's winner (key and pair); the children of n are 2n and 2n + 1,
    // the leaves kLeaves.. 2 * kLeaves - 1.
    double m_key[2 * kLeaves];
    int m_index[2 * kLeaves];
};

// Below jsBound each channel has its own field, above it the channels share one. A width of 4 with
// two channels costs 8 bits below the bound and 4 from it on; with one channel both arms give the
// plain width.
int allocationFieldBits(const FrameParams& params)
{
    int bits = 0;
    for (int sb = 0; sb < params.sbLimit; ++sb) {
        const int width = params.allocation->entry[sb][0].bits;
        bits += sb < params.jsBound ? params.channels * width : width;
    }
    return bits;
}

// Smallest code ba whose quantiser hides the noise under the mask for smr,
// starting from code first.
int codeForNoNoise(const AllocationTable& table, int sb, double smr, int first)
{
    // The search tests codes up to maxCode - 2 and otherwise settles for maxCode - 1. A 4-bit
    // field has maxCode 15, so codes 0 to 13 are tested and 14 is the fallback. The estimate thus
    // never counts on the top code, though the Layer II allocator may reach it.
    const int maxCode = (1 << table.entry[sb][0].bits) - 1;
    for (int ba = first; ba <= maxCode - 2; ++ba) {
        if (kSnrTable[table.entry[sb][ba].quant + (ba > 0 ? 1 : 0)] - smr >= 0.0)
            return ba;
    }
    return maxCode - 1;
}

// Same search with one fixed range: an smr of 20 needs code 3 (25.28 dB), since code 2 reaches
// only 16. A mask above the signal (smr at or below 0) gives code 0, and 14 is the ceiling.
int codeForNoNoiseLayer1(double smr, int first)
{
    for (int k = first; k <= 13; ++k) {
        if (kSnrTableLayer1[k] - smr >= 0.0)
            return k;
    }
    return 14;
}

// Tries full stereo first and gives up channel separation only as far as the budget demands. The
// need callback reads params by reference, so jsBound must be set before each call. The last
// values tried stay in header and params, even if none of them fits.
template <class NeedFunction>
void decideJointStereo(FrameParams& params, int budget, NeedFunction need, StageReporter* reporter)
{
    FrameHeader& header = *params.header;
    if (params.actualMode != kModeJointStereo)
        return;
    header.mode = kModeStereo;
    header.modeExtension = 0;
    params.jsBound = params.sbLimit;
    if (need() <= budget)
        return;
    header.mode = kModeJointStereo;
    // Extension 3 keeps the most subbands separate and 0 the fewest, so the first fit is the
    // mildest joint coding.
    for (int extension = 3; extension >= 0; --extension) {
        header.modeExtension = extension;
        params.jsBound = jointStereoBound(header.layer, extension, reporter);
        if (need() <= budget)
            break;
    }
}

} // namespace

int bitsForNoNoiseLayer1(const SignalToMask& smr, const FrameParams& params)
{
    // Each allocation field takes 4 bits. Two channels with jsBound 8 have 16 separate and 24
    // shared fields, 160 bits in all.
    int need = kHeaderBits + kErrorProtectionBits +
               4 * (params.jsBound * params.channels + (kSubbands - params.jsBound));
    for (int sb = 0; sb < kSubbands; ++sb) {
        const bool joint = jointlyCoded(params, sb);
        const int coded = joint ? 1 : params.channels;
        for (int ch = 0; ch < coded; ++ch) {
            // In a joint subband the search for channel 1 continues from channel 0's code, so the
            // shared code satisfies both masks.
            int k = codeForNoNoiseLayer1(smr.v[ch][sb], 0);
            if (joint)
                k = codeForNoNoiseLayer1(smr.v[1][sb], k);
            if (k > 0)
                need += 12 * (k + 1) + 6 * (joint ? params.channels : 1);
        }
    }
    return need;
}

// Counts a frame in which each subband takes its smallest sufficient code. It depends on jsBound,
// so decideJointStereo calls it again for each bound it tries.
int bitsForNoNoiseLayer2(const SignalToMask& smr, const SelectionInfo& scfsi,
                         const FrameParams& params)
{
    const AllocationTable& table = *params.allocation;
    int need = kHeaderBits + kErrorProtectionBits + allocationFieldBits(params);
    for (int sb = 0; sb < params.sbLimit; ++sb) {
        const bool joint = jointlyCoded(params, sb);
        const int coded = joint ? 1 : params.channels;
        for (int ch = 0; ch < coded; ++ch) {
            int ba = codeForNoNoise(table, sb, smr.v[ch][sb], 0);
            if (joint)
                ba = codeForNoNoise(table, sb, smr.v[1][sb], ba);
            if (ba > 0) {
                const AllocationEntry& e = table.entry[sb][ba];
                // A part of 36 samples costs 12 codewords when grouped (group 1) or 36 single
                // values (group 3): 5-bit codewords take 60 bits, single 3-bit samples 108. Two
                // selection bits and 6 bits for each scale factor sent come on top, and a joint
                // subband pays these for both channels.
                need += 12 * e.group * e.bits + 2 + 6 * scaleFactorsSent(scfsi.v[ch][sb]);
                if (joint)
                    need += 2 + 6 * scaleFactorsSent(scfsi.v[1][sb]);
            }
        }
    }
    return need;
}

namespace {

// The greedy allocation of Layer II for the frame's jsBound.
void greedyLayer2(const SignalToMask& smr, const SelectionInfo& scfsi, BitAllocation& allocation,
                  int& budget, const FrameParams& params)
{
    const AllocationTable& table = *params.allocation;
    const int channels = params.channels;
    const int ad = budget - allocationFieldBits(params) - kErrorProtectionBits - kHeaderBits;
    double mnr[2][kSubbands];
    int state[2][kSubbands];
    for (int sb = 0; sb < kSubbands; ++sb) {
        for (int ch = 0; ch < 2; ++ch) {
            allocation.v[ch][sb] = 0;
            mnr[ch][sb] = kSnrTable[0] - smr.v[ch][sb];
            state[ch][sb] = 0;
        }
    }
    int spentSamples = 0;
    int spentScaleFactors = 0;
    int spentSelection = 0;
    SmallestMnr open(mnr, state, params.sbLimit, channels);
    for (;;) {
        int sb = 0;
        int ch = 0;
        if (!open.pick(999999.0, &sb, &ch))
            break;
        const bool joint = jointlyCoded(params, sb);
        const int ba = allocation.v[ch][sb];
        const AllocationEntry& next = table.entry[sb][ba + 1];
        int increment = 12 * next.group * next.bits;
        int selection = 0;
        int scaleFactors = 0;
        if (ba > 0) {
            increment -= 12 * table.entry[sb][ba].group * table.entry[sb][ba].bits;
        } else {
            selection = 2;
            scaleFactors = 6 * scaleFactorsSent(scfsi.v[ch][sb]);
            if (joint) {
                selection += 2;
                scaleFactors += 6 * scaleFactorsSent(scfsi.v[1 - ch][sb]);
            }
        }
        if (ad >= spentSamples + spentScaleFactors + spentSelection + increment + selection +
                      scaleFactors) {
            const int code = ba + 1;
            allocation.v[ch][sb] = code;
            spentSamples += increment;
            spentScaleFactors += scaleFactors;
            spentSelection += selection;
            state[ch][sb] = 1;
            mnr[ch][sb] = kSnrTable[table.entry[sb][code].quant + 1] - smr.v[ch][sb];
            if (code >= (1 << table.entry[sb][0].bits) - 1)
                state[ch][sb] = 2;
        } else {
            state[ch][sb] = 2;
        }
        if (joint) {
            const int other = 1 - ch;
            allocation.v[other][sb] = allocation.v[ch][sb];
            state[other][sb] = state[ch][sb];
            mnr[other][sb] =
                kSnrTable[table.entry[sb][allocation.v[ch][sb]].quant + 1] - smr.v[other][sb];
            open.update(sb, other);
        }
        open.update(sb, ch);
    }
    budget = ad - spentSamples - spentScaleFactors - spentSelection;
    for (int sb = params.sbLimit; sb < kSubbands; ++sb)
        allocation.v[0][sb] = allocation.v[1][sb] = 0;
}

} // namespace

void allocateLayer2(const SignalToMask& smr, const SelectionInfo& scfsi, BitAllocation& allocation,
                    int& budget, FrameParams& params, StageReporter* reporter)
{
    decideJointStereo(
        params, budget, [&] { return bitsForNoNoiseLayer2(smr, scfsi, params); }, reporter);
    greedyLayer2(smr, scfsi, allocation, budget, params);
}

// Follows the Layer II loop with a simpler cost and no selection codes. Its search limit is read
// again on each pass, so it moves with the mnr of subband 0, channel 0, and the loop can end with
// open pairs and unspent bits.
void allocateLayer1(const SignalToMask& smr, BitAllocation& allocation, int& budget,
                    FrameParams& params, StageReporter* reporter)
{
    decideJointStereo(
        params, budget, [&] { return bitsForNoNoiseLayer1(smr, params); }, reporter);

    const int channels = params.channels;
    const int ad = budget - 4 * (params.jsBound * channels + (kSubbands - params.jsBound)) -
                   kErrorProtectionBits - kHeaderBits;
    double mnr[2][kSubbands];
    int state[2][kSubbands];
    for (int sb = 0; sb < kSubbands; ++sb) {
        for (int ch = 0; ch < 2; ++ch) {
            allocation.v[ch][sb] = 0;
            mnr[ch][sb] = -smr.v[ch][sb];
            state[ch][sb] = 0;
        }
    }
    int spentSamples = 0;
    int spentScaleFactors = 0;
    SmallestMnr open(mnr, state, kSubbands, channels);
    for (;;) {
        int sb = 0;
        int ch = 0;
        // Layer I starts its search just above subband 0's value.
        if (!open.pick(mnr[0][0] + 1.0, &sb, &ch))
            break;
        const bool joint = jointlyCoded(params, sb);
        // Code k means k + 1 bits for each of 12 samples. A later step adds one bit per sample,
        // while the first goes from nothing to 2-bit samples, hence 24, and brings the 6-bit scale
        // factors.
        int sampleBits = 12;
        int scaleFactorBits = 0;
        if (allocation.v[ch][sb] == 0) {
            sampleBits = 24;
            scaleFactorBits = 6 * (joint ? channels : 1);
        }
        if (ad >= spentSamples + spentScaleFactors + sampleBits + scaleFactorBits) {
            const int code = ++allocation.v[ch][sb];
            spentSamples += sampleBits;
            spentScaleFactors += scaleFactorBits;
            state[ch][sb] = code == 14 ? 2 : 1;
            mnr[ch][sb] = kSnrTableLayer1[code] - smr.v[ch][sb];
        } else {
            state[ch][sb] = 2;
        }
        if (joint) {
            const int other = 1 - ch;
            allocation.v[other][sb] = allocation.v[ch][sb];
            state[other][sb] = state[ch][sb];
            mnr[other][sb] = kSnrTableLayer1[allocation.v[ch][sb]] - smr.v[other][sb];
            open.update(sb, other);
        }
        open.update(sb, ch);
    }
    budget = ad - spentSamples - spentScaleFactors;
}

namespace {

// How far a subband that holds no more than the rounding of 16-bit input
// is put below its mask: its bits come after those that take the subbands
// carrying the signal that much further under their masks.
constexpr double kRoundingOnlyDb = 6.0;
// A subband's noise spreads over every critical band it spans: below
// 2 kHz one subband spans several, above 10 kHz a fraction of one. Its
// signal-to-mask ratio is raised by kBarkWeight times the decibels of its
// width in bark, so that of two subbands equally far above their masks the
// wider one gets the next bits.
constexpr double kBarkWeight = 0.5;

// Width in bark (Zwicker and Terhardt's approximation) of each subband at
// 44.1 kHz.
const double* subbandBarks()
{
    static const auto widths = [] {
        std::array<double, kSubbands> w{};
        auto bark = [](double f) {
            return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0));
        };
        constexpr double kWidthHz = 44100.0 / 2 / kSubbands;
        for (int sb = 0; sb < kSubbands; ++sb)
            w[std::size_t(sb)] = bark((sb + 1) * kWidthHz) - bark(sb * kWidthHz);
        return w;
    }();
    return widths.data();
}

// The greedy allocation, then the wide one when the frame's audible
// subbands are well enough masked.
void wideGreedyLayer2(const SignalToMask& smr, const SelectionInfo& scfsi,
                      const ScaleFactorIndex& index, BitAllocation& allocation, int& budget,
                      const FrameParams& params)
{
    const int frameBudget = budget;
    // Scale factor index 50 is about -94 dB of full scale: above it a
    // subband holds more than the rounding of 16-bit input.
    constexpr std::uint32_t kSignalIndex = 50;
    // A subband that holds no more than that rounding comes after the
    // subbands that carry the signal: the model sets its quiet neighbours
    // against the threshold in quiet and a lone tone's subband against a
    // mask it overestimates, so the neighbours would otherwise take the
    // bits the tone's own subband needs.
    SignalToMask heard = smr;
    for (int ch = 0; ch < params.channels; ++ch) {
        for (int sb = 0; sb < params.sbLimit; ++sb) {
            const std::uint32_t loudest =
                std::min({index.v[ch][0][sb], index.v[ch][1][sb], index.v[ch][2][sb]});
            if (loudest > kSignalIndex)
                heard.v[ch][sb] -= kRoundingOnlyDb;
            heard.v[ch][sb] += kBarkWeight * 10.0 * std::log10(subbandBarks()[sb]);
        }
    }
    greedyLayer2(heard, scfsi, allocation, budget, params);
    const AllocationTable& table = *params.allocation;
    double worst = std::numeric_limits<double>::infinity();
    bool quiet = false;
    for (int ch = 0; ch < params.channels; ++ch) {
        for (int sb = 0; sb < params.sbLimit; ++sb) {
            const std::uint32_t loudest =
                std::min({index.v[ch][0][sb], index.v[ch][1][sb], index.v[ch][2][sb]});
            const double s = heard.v[ch][sb];
            if (s >= 0.0) {
                const int code = allocation.v[ch][sb];
                const double snr = code > 0 ? kSnrTable[table.entry[sb][code].quant + 1] : 0.0;
                worst = std::min(worst, snr - s);
            } else if (loudest <= kSignalIndex && allocation.v[ch][sb] == 0) {
                quiet = true;
            }
        }
    }
    if (!quiet || worst < kBandwidthWorstDb)
        return;
    const double floor = std::min(worst - kBandwidthMarginDb, kQuietSubbandDb);
    SignalToMask raised = heard;
    for (int ch = 0; ch < params.channels; ++ch) {
        for (int sb = 0; sb < params.sbLimit; ++sb) {
            const std::uint32_t loudest =
                std::min({index.v[ch][0][sb], index.v[ch][1][sb], index.v[ch][2][sb]});
            if (loudest <= kSignalIndex)
                raised.v[ch][sb] = std::max(raised.v[ch][sb], -floor);
        }
    }
    budget = frameBudget;
    greedyLayer2(raised, scfsi, allocation, budget, params);
}

} // namespace

void allocateLayer2Wide(const SignalToMask& smr, const SelectionInfo& scfsi,
                        const ScaleFactorIndex& index, const IntensityLoss& loss,
                        BitAllocation& allocation, int& budget, FrameParams& params,
                        StageReporter* reporter, bool stereoAllowed)
{
    FrameHeader& header = *params.header;
    if (params.actualMode != kModeJointStereo) {
        wideGreedyLayer2(smr, scfsi, index, allocation, budget, params);
        return;
    }
    const AllocationTable& table = *params.allocation;
    // A subband without bits leaves its signal, one with bits its
    // quantiser's noise, one coded jointly also what the one signal loses.
    auto noise = [&](const BitAllocation& a) {
        double sum = 0.0;
        for (int sb = 0; sb < params.sbLimit; ++sb) {
            for (int ch = 0; ch < params.channels; ++ch) {
                const int code = a.v[ch][sb];
                const double snr = code > 0 ? kSnrTable[table.entry[sb][code].quant + 1] : 0.0;
                const double signal = std::pow(10.0, smr.v[ch][sb] / 10.0);
                sum += signal * std::pow(10.0, -snr / 10.0);
                if (jointlyCoded(params, sb))
                    sum += signal * loss.v[ch][sb];
            }
        }
        return sum;
    };
    double best = std::numeric_limits<double>::infinity();
    int bestBudget = budget;
    int bestExtension = -1;
    BitAllocation trial{};
    for (int extension = stereoAllowed ? -1 : 0; extension <= 3; ++extension) {
        // -1: no subband coded jointly.
        header.mode = extension < 0 ? kModeStereo : kModeJointStereo;
        header.modeExtension = extension < 0 ? 0 : extension;
        params.jsBound =
            extension < 0 ? params.sbLimit : jointStereoBound(header.layer, extension, reporter);
        int left = budget;
        wideGreedyLayer2(smr, scfsi, index, trial, left, params);
        const double n = noise(trial);
        if (n < best) {
            best = n;
            allocation = trial;
            bestBudget = left;
            bestExtension = extension;
        }
    }
    header.mode = bestExtension < 0 ? kModeStereo : kModeJointStereo;
    header.modeExtension = bestExtension < 0 ? 0 : bestExtension;
    params.jsBound = bestExtension < 0 ? params.sbLimit
                                       : jointStereoBound(header.layer, bestExtension, reporter);
    budget = bestBudget;
}

namespace {

// Sign-offset code of y in [-1, 1) with n fraction bits; capped at the
// largest code of the quantiser so a sample exactly at its scale factor
// cannot produce a code outside the quantiser (for grouped codes that would
// spill into the neighbouring fields).
inline std::uint32_t signOffsetCode(double y, int n, std::uint32_t largest)
{
    // The top bit marks y >= 0 and the lower n bits hold the fraction. With n = 2, y = -1 gives 0,
    // -0.5 gives 2, 0 gives 4 and 0.5 gives 6. A 7-step quantiser has largest 6, so y = 0.9, which
    // would be 7, is capped to 6.
    const double scale = double(1u << n);
    std::uint32_t code;
    if (y >= 0.0)
        code = std::uint32_t(std::min(y, 1.0) * scale) | (1u << n);
    else
        code = std::uint32_t(std::max(y + 1.0, 0.0) * scale);
    return code > largest ? largest : code;
}

} // namespace

void quantiseLayer2(const ScaleFactorIndex& index, const SubbandSamples& samples,
                    const JointScaleFactorIndex& jointIndex, const JointSamples& jointSamples,
                    const BitAllocation& allocation, QuantisedSamples& quantised,
                    const FrameParams& params, StageReporter* reporter, const AudioKernels& kernels)
{
    const AllocationTable& table = *params.allocation;
    bool overRange = false;
    // By subband and channel, so that the quantiser is looked up once for
    // the 12 samples of a part.
    for (int sb = 0; sb < params.sbLimit; ++sb) {
        const bool joint = jointlyCoded(params, sb);
        const int coded = joint ? 1 : params.channels;
        for (int ch = 0; ch < coded; ++ch) {
            const int ba = allocation.v[ch][sb];
            if (ba == 0)
                continue;
            const AllocationEntry& e = table.entry[sb][ba];
            const audio_tables::QuantClass& q = audio_tables::kQuantClasses[e.quant];
            int m = 0;
            while (m < 16 && (1 << m) < e.steps)
                ++m;
            const int n = m - 1;
            const std::uint32_t largest = std::uint32_t(e.steps - 1);
            for (int part = 0; part < kParts; ++part) {
                const double factor = audio_tables::kScaleFactors[joint ? jointIndex.v[part][sb]
                                                                        : index.v[ch][part][sb]];
                const double* in =
                    joint ? &jointSamples.v[part][0][sb] : &samples.v[ch][part][0][sb];
                overRange |= kernels.quantisePart(in, &quantised.v[ch][part][0][sb], kSubbands,
                                                  factor, q.a, q.b, n, largest);
            }
        }
    }
    if (overRange && reporter) {
        // Rare: the samples above their scale factor, in the order part,
        // block, subband, channel.
        for (int part = 0; part < kParts; ++part) {
            for (int block = 0; block < kBlocks; ++block) {
                for (int sb = 0; sb < params.sbLimit; ++sb) {
                    const bool joint = jointlyCoded(params, sb);
                    const int coded = joint ? 1 : params.channels;
                    for (int ch = 0; ch < coded; ++ch) {
                        if (allocation.v[ch][sb] == 0)
                            continue;
                        const double x =
                            joint ? jointSamples.v[part][block][sb] /
                                        audio_tables::kScaleFactors[jointIndex.v[part][sb]]
                                  : samples.v[ch][part][block][sb] /
                                        audio_tables::kScaleFactors[index.v[ch][part][sb]];
                        if (std::fabs(x) > 1.0)
                            reporter->ReportLog(reporter->format(
                                "Not scaled properly %d %d %d %d\r\n", ch, part, block, sb));
                    }
                }
            }
        }
    }
    for (int ch = 0; ch < 2; ++ch) {
        for (int part = 0; part < kParts; ++part) {
            for (int block = 0; block < kBlocks; ++block) {
                for (int sb = params.sbLimit; sb < kSubbands; ++sb)
                    quantised.v[ch][part][block][sb] = 0;
            }
        }
    }
}

void quantiseLayer1(const ScaleFactorIndex& index, const SubbandSamples& samples,
                    const JointScaleFactorIndex& jointIndex, const JointSamples& jointSamples,
                    const BitAllocation& allocation, QuantisedSamples& quantised,
                    const FrameParams& params)
{
    for (int block = 0; block < kBlocks; ++block) {
        for (int sb = 0; sb < kSubbands; ++sb) {
            const bool joint = jointlyCoded(params, sb);
            const int coded = joint ? 1 : params.channels;
            for (int ch = 0; ch < coded; ++ch) {
                const int n = allocation.v[ch][sb];
                if (n == 0)
                    continue;
                const double x = joint ? jointSamples.v[0][block][sb] /
                                             audio_tables::kScaleFactors[jointIndex.v[0][sb]]
                                       : samples.v[ch][0][block][sb] /
                                             audio_tables::kScaleFactors[index.v[ch][0][sb]];
                // The offset makes the 2^(n + 1) - 1 levels symmetric about zero. For n = 1 it is
                // 0.25: x = -1 gives y = -1 and code 0, x = 0 gives -0.25 and code 1, x = 1 gives
                // 0.5 and code 3, capped to 2. The cap (2 << n) - 2 keeps the all-ones code out.
                const double offset = std::ldexp(1.0, -(n + 1));
                const double y = x * (1.0 - offset) - offset;
                quantised.v[ch][0][block][sb] = signOffsetCode(y, n, (2u << n) - 2u);
            }
        }
    }
}

} // namespace kestrel
