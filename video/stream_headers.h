// SPDX-License-Identifier: GPL-2.0-or-later
// Sequence-level headers of the video elementary stream.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrel {

class BitWriter;
struct PictureParameters;
struct VideoSequence;

inline constexpr std::uint32_t kSequenceHeaderCode = 0x000001B3;
inline constexpr std::uint32_t kUserDataStartCode = 0x000001B2;
inline constexpr std::uint32_t kGroupStartCode = 0x000001B8;
inline constexpr std::uint32_t kPictureStartCode = 0x00000100;
inline constexpr std::uint32_t kSequenceEndCode = 0x000001B7;
inline constexpr std::uint32_t kSliceStartCodeBase = 0x00000101; // + macroblock row
// Slice start codes run from 0x101 to 0x1AF: rows from this one on have no
// code of their own and continue the slice of the row before.
inline constexpr int kSliceRows = 175;

// Each header starts at the next byte of w.
void PutSequenceHeader(BitWriter& w, const VideoSequence& sequence);
void PutUserData(BitWriter& w, std::string_view text);
// closed: 1 for the first GOP of the sequence.
void PutGopHeader(BitWriter& w, const VideoSequence& sequence, std::int32_t firstPicture,
                  std::int32_t closed);
// The header for picture_coding_type, temporal_reference and the horizontal
// f_codes, with the vbv_delay the buffer model gave the picture (90 kHz
// ticks, 0..65535).
void PutPictureHeader(BitWriter& w, const PictureParameters& picture, std::int32_t vbvDelay);
void PutSequenceEnd(BitWriter& w);

// 25-bit time_code of picture n: drop flag 0, hours, minutes, marker,
// seconds, pictures; fps = frame_rate rounded to the nearest integer.
std::uint32_t TimeCode(double frameRate, std::int64_t n);

// bit_rate field of the sequence header: units of 400 bit/s, rounded up.
std::uint32_t bitRateField(double bitRate);

} // namespace kestrel
