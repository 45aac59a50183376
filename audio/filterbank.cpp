// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/filterbank.h"

#include "audio/audio_tables.h"

#include <cmath>
#include <numbers>

namespace kestrel {

bool AnalysisFilterbank::beginJob(WorkBlocks& blocks)
{
    for (auto& channel : m_history) {
        for (double& value : channel)
            value = 0.0;
    }
    m_offset[0] = m_offset[1] = 0;
    m_matrix = blocks.allocate<Matrix>("filter");
    if (!m_matrix)
        return false;
    // The matrix is cos((2i+1)(16-k)pi/64), i = 0..31, k = 0..63, each value
    // rounded to nine decimals as the coefficients have always been. Its
    // symmetries in k fold the 64 inputs to 32 (n = |16-k| with the sign of
    // the second half-period), and those in i split the products into even
    // and odd n: out[i] = even + odd, out[31-i] = even - odd. Kept by n so
    // that the inner loop runs over independent outputs.
    for (int n = 0; n < 32; ++n) {
        // Sixteen outputs suffice: 2(31-i)+1 is 64-(2i+1), so the cosine for output 31-i is the
        // one for i, negated when n is odd.
        for (int i = 0; i < 16; ++i) {
            const double value = std::cos((2 * i + 1) * n * std::numbers::pi / 64.0);
            const double rounded = std::round(value * 1e9) * 1e-9;
            // n = 6 lands in even[3] and n = 7 in odd[3], the order in which matrixing pairs z[2h]
            // with z[2h+1].
            if (n % 2 == 0)
                m_matrix->even[n / 2][i] = rounded;
            else
                m_matrix->odd[n / 2][i] = rounded;
        }
    }
    return true;
}

// Writes the 32 samples newest first, so history[off] holds cursor[31]. They replace the oldest
// 32, because the previous step moved the offset back onto them. The offset is a multiple of 32 no
// higher than 480, so the last index written is at most 480 + 31 + 512 = 1023.
void AnalysisFilterbank::takeSamples(const std::int16_t*& cursor, int k)
{
    double* history = m_history[k];
    const int off = m_offset[k];
    for (int n = 0; n < 32; ++n) {
        // Scales to -1.0 up to just under 1.0: -32768 becomes -1.0 and 16384 becomes 0.5.
        const double value = cursor[n] * 0x1p-15;
        history[off + 31 - n] = value;
        history[off + 31 - n + 512] = value;
    }
    cursor += 32;
}

void AnalysisFilterbank::windowSubband(const std::int16_t*& cursor, double windowed[512], int k)
{
    takeSamples(cursor, k);
    // windowed[0] takes the newest sample, windowed[511] the oldest.
    const double* history = m_history[k] + m_offset[k];
    const double* window = audio_tables::kAnalysisWindow;
    for (int i = 0; i < 512; ++i)
        windowed[i] = window[i] * history[i];
    // Moves back 32 places around a ring of 512: 0, 480, 448 and so on down to 32, then 0 again.
    // Adding 512 first keeps the value from going negative. It must follow the windowing, which
    // still needs the offset of the samples just stored.
    m_offset[k] = (m_offset[k] + 512 - 32) & 511;
}

void AnalysisFilterbank::filterSubband(const double windowed[512], double subband[kSubbands]) const
{
    double y[64];
    for (int k = 0; k < 64; ++k) {
        double sum = 0.0;
        for (int j = 0; j < 8; ++j)
            sum += windowed[k + 64 * j];
        y[k] = sum;
    }
    matrixing(y, subband, matrixProductsPlain);
}

void AnalysisFilterbank::analyseStep(const std::int16_t*& cursor, double subband[kSubbands], int k)
{
    takeSamples(cursor, k);
    const double* history = m_history[k] + m_offset[k];
    alignas(16) double y[64];
    m_kernels.partialSums(audio_tables::kAnalysisWindow, history, y);
    m_offset[k] = (m_offset[k] + 512 - 32) & 511;
    matrixing(y, subband, m_kernels.matrixProducts);
}

void AnalysisFilterbank::matrixing(const double y[64], double subband[kSubbands],
                                   MatrixProductsFn products) const
{
    // z[n] gathers the y[k] whose coefficient is +-cos((2i+1)n pi/64); the
    // coefficient of y[48] is zero.
    double z[32];
    z[0] = y[16];
    for (int n = 1; n <= 16; ++n)
        z[n] = y[16 - n] + y[16 + n];
    for (int n = 17; n < 32; ++n)
        z[n] = y[16 + n] - y[80 - n];

    alignas(16) double even[16] = {};
    alignas(16) double odd[16] = {};
    products(m_matrix->even, m_matrix->odd, z, even, odd);
    for (int i = 0; i < 16; ++i) {
        subband[i] = even[i] + odd[i];
        subband[31 - i] = even[i] - odd[i];
    }
}

namespace {

// Index 0..62 of the smallest scale factor not below `largest`. The factors
// fall with the index: the ones not below it are the indexes 0..k, and k is
// the answer (0 when there are none).
std::uint32_t scaleFactorIndexOfPeak(double largest)
{
    int low = 0;
    // The search covers entries 0..62 and ends with low as the count of factors not below the
    // peak. If entries 0..4 qualify, low is 5 and the result 4; for silence all 63 qualify and the
    // result is 62.
    int high = 63;
    while (low < high) {
        const int middle = (low + high) / 2;
        if (audio_tables::kScaleFactors[middle] >= largest)
            low = middle + 1;
        else
            high = middle;
    }
    // A peak above even the first factor leaves low at 0, and the largest factor is used.
    return low == 0 ? 0u : std::uint32_t(low - 1);
}

// The scale factor indexes of one part of subbands 0..sbLimit-1 (its 12
// blocks of 32 samples): the peaks of all subbands at once, block by block.
// The largest magnitude does not depend on the order it is taken in.
void scaleFactorsOfPart(const double (*blocks)[kSubbands], std::uint32_t* index, int sbLimit,
                        const AudioKernels& kernels)
{
    alignas(16) double peak[kSubbands];
    kernels.subbandPeaks(blocks, peak);
    for (int sb = 0; sb < kSubbands; ++sb)
        index[sb] = sb < sbLimit ? scaleFactorIndexOfPeak(peak[sb]) : 63u;
}

} // namespace

std::uint32_t scaleFactorIndexOf(const double* samples, int stride)
{
    double largest = 0.0;
    // With stride kSubbands this follows a single subband from block to block, as the samples are
    // stored 32 to a block.
    for (int j = 0; j < kBlocks; ++j)
        largest = std::max(largest, std::fabs(samples[j * stride]));
    return scaleFactorIndexOfPeak(largest);
}

void combineChannels(const SubbandSamples& samples, JointSamples& joint, int subbands, int parts)
{
    for (int part = 0; part < parts; ++part) {
        for (int block = 0; block < kBlocks; ++block) {
            // Equal channels pass unchanged and opposite ones cancel to 0. Entries of joint
            // outside the given parts and subbands keep their old values.
            for (int sb = 0; sb < subbands; ++sb)
                joint.v[part][block][sb] =
                    0.5 * (samples.v[0][part][block][sb] + samples.v[1][part][block][sb]);
        }
    }
}

void scaleFactorsLayer1(const SubbandSamples& samples, ScaleFactorIndex& index, int channels)
{
    // Only part 0 is written; the index entries of the other parts stay as they were.
    for (int ch = 0; ch < channels; ++ch) {
        for (int sb = 0; sb < kSubbands; ++sb)
            index.v[ch][0][sb] = scaleFactorIndexOf(&samples.v[ch][0][0][sb], kSubbands);
    }
}

void scaleFactorsLayer2(const SubbandSamples& samples, ScaleFactorIndex& index, int channels,
                        int sbLimit, const AudioKernels& kernels)
{
    for (int ch = 0; ch < channels; ++ch) {
        for (int part = 0; part < kParts; ++part)
            scaleFactorsOfPart(samples.v[ch][part], index.v[ch][part], sbLimit, kernels);
    }
}

void scaleFactorsLayer1(const JointSamples& samples, JointScaleFactorIndex& index)
{
    for (int sb = 0; sb < kSubbands; ++sb)
        index.v[0][sb] = scaleFactorIndexOf(&samples.v[0][0][sb], kSubbands);
}

void scaleFactorsLayer2(const JointSamples& samples, JointScaleFactorIndex& index, int sbLimit,
                        const AudioKernels& kernels)
{
    for (int part = 0; part < kParts; ++part)
        scaleFactorsOfPart(samples.v[part], index.v[part], sbLimit, kernels);
}

namespace {

// Sorts an index difference into -3 and below, -2..-1, 0, 1..2, and 3 and above. A positive
// difference means the later part has the lower index, hence the larger factor.
int differenceClass(int d)
{
    if (d <= -3)
        return 0;
    if (d <= -1)
        return 1;
    if (d == 0)
        return 2;
    if (d <= 2)
        return 3;
    return 4;
}

// Transmission patterns of the scale factors by the classes of the two
// differences between neighbouring parts.
constexpr int kPattern[5][5] = {
    {0x123, 0x122, 0x122, 0x133, 0x123}, {0x113, 0x111, 0x111, 0x444, 0x113},
    {0x111, 0x111, 0x111, 0x333, 0x113}, {0x222, 0x222, 0x222, 0x333, 0x123},
    {0x123, 0x122, 0x122, 0x133, 0x123},
};

} // namespace

// Expects the indexes of all three parts and overwrites them in place. For every pattern in the
// table, a changed index only goes down, meaning a larger factor, so a peak that was covered stays
// covered.
void selectionInfo(ScaleFactorIndex& index, SelectionInfo& scfsi, const FrameParams& params)
{
    for (int ch = 0; ch < params.channels; ++ch) {
        for (int sb = 0; sb < params.sbLimit; ++sb) {
            std::uint32_t& s0 = index.v[ch][0][sb];
            std::uint32_t& s1 = index.v[ch][1][sb];
            std::uint32_t& s2 = index.v[ch][2][sb];
            // Converted to int because an unsigned difference would wrap below zero. Both
            // differences are taken before the switch alters the indexes they come from.
            int d0 = int(s0) - int(s1);
            int d1 = int(s1) - int(s2);
            // Each hex digit names the part whose factor that part uses. Indexes 20, 15, 16 give
            // differences 5 and -1, classes 4 and 1, and so 0x122: the third part takes over the
            // second's index, leaving 20, 15, 15.
            switch (kPattern[differenceClass(d0)][differenceClass(d1)]) {
            case 0x123:
                scfsi.v[ch][sb] = 0;
                break;
            case 0x122:
                scfsi.v[ch][sb] = 3;
                s2 = s1;
                break;
            case 0x133:
                scfsi.v[ch][sb] = 3;
                s1 = s2;
                break;
            case 0x113:
                scfsi.v[ch][sb] = 1;
                s1 = s0;
                break;
            case 0x111:
                scfsi.v[ch][sb] = 2;
                s1 = s2 = s0;
                break;
            case 0x222:
                scfsi.v[ch][sb] = 2;
                s0 = s2 = s1;
                break;
            case 0x333:
                scfsi.v[ch][sb] = 2;
                s0 = s1 = s2;
                break;
            // Reached when the middle index is slightly above both neighbours. Indexes 10, 12, 11
            // give classes 1 and 3, and all three become 10, the lowest.
            default: // 0x444
                scfsi.v[ch][sb] = 2;
                s0 = std::min(s0, s2);
                s1 = s2 = s0;
                break;
            }
        }
    }
}

} // namespace kestrel
