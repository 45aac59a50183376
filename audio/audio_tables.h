// SPDX-License-Identifier: GPL-2.0-or-later
// Constant tables of ISO/IEC 11172-3 (see audio_tables.cpp).
#pragma once

#include <cstdint>

namespace kestrel::audio_tables {

struct QuantClass {
    std::int32_t steps;
    std::int32_t bits;  // per sample, or per codeword of three samples when grouped
    std::int32_t group; // 1: three samples in one codeword; 3: each sample alone
    double a;
    double b;
};

struct AllocationRow {
    std::int16_t subband;
    std::int16_t code;
    std::int32_t steps;
    std::int32_t bits; // code 0: width of the subband's allocation field
    std::int32_t group;
    std::int32_t quant;
};

extern const double kAnalysisWindow[512];
extern const double kScaleFactors[64];
extern const QuantClass kQuantClasses[17];
extern const AllocationRow kAllocationB2a[288];
extern const AllocationRow kAllocationB2b[300];
extern const AllocationRow kAllocationB2c[80];
extern const double kThresholdInQuiet44100[513];

} // namespace kestrel::audio_tables
