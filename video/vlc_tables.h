// SPDX-License-Identifier: GPL-2.0-or-later
// Code tables of the MPEG-1 video syntax (ISO/IEC 11172-2 Annex B) as the
// picture coder writes them: each entry is the code's bits, right-aligned,
// and its length; a length of 0 marks a value the table does not hold.
// Sign bits are not part of any code.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace kestrel::vlc {

struct VlcCode {
    std::uint16_t bits;
    std::uint8_t length;
};

// macroblock_address_increment, indexed 1..33 (entry 0 unused).
extern const VlcCode kAddressIncrement[34];
inline constexpr VlcCode kMacroblockEscape = {0x008, 11};

// macroblock_type per picture type, indexed by the mbType bits
// (1 intra, 2 pattern, 4 backward, 8 forward, 16 quant).
extern const VlcCode kMbTypeI[32];
extern const VlcCode kMbTypeP[32];
extern const VlcCode kMbTypeB[32];

// coded_block_pattern 1..63 (entry 0 has no code in MPEG-1).
extern const VlcCode kCodedBlockPattern[64];

// motion_code by magnitude 0..16.
extern const VlcCode kMotionCode[17];

// dct_dc_size_luminance / _chrominance by size 0..11 (9..11 are only reached
// after an out-of-range DC difference has been reported).
extern const VlcCode kDcSizeLuminance[12];
extern const VlcCode kDcSizeChrominance[12];

// dct_coeff_next by [run 0..31][level 1..40]; length 0 = escaped.
extern const VlcCode kDctCoeff[32][41];
inline constexpr VlcCode kEndOfBlock = {0x2, 2};
inline constexpr VlcCode kDctEscape = {0x1, 6};

// Bits of one run/level pair, sign included: its code, or the escape with
// the run and an 8- or 16-bit level. The first pair of a non-intra block
// has its own short code for run 0, level 1.
inline int runLevelBits(int run, int level, bool firstNonIntra)
{
    const int a = std::abs(level);
    if (firstNonIntra && run == 0 && a == 1)
        return 2;
    if (run < 32 && a <= 40 && kDctCoeff[run][a].length != 0)
        return kDctCoeff[run][a].length + 1;
    return a > 127 ? 28 : 20;
}

} // namespace kestrel::vlc
