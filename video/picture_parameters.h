// SPDX-License-Identifier: GPL-2.0-or-later
// The coding type, temporal reference, f_codes and search ranges of one
// picture: set by the sequence loop for each picture, read by the motion
// search, the picture coder and its header.
#pragma once

#include <cstdint>

namespace kestrel {

inline constexpr std::int32_t kPictureI = 1;
inline constexpr std::int32_t kPictureP = 2;
inline constexpr std::int32_t kPictureB = 3;

// The per-picture fields the sequence loop sets before a picture is
// estimated and coded.
struct PictureParameters {
    std::int32_t picture_coding_type = kPictureI; // 1 I, 2 P, 3 B
    std::int32_t temporal_reference = 0;
    std::int32_t forward_hor_f_code = 15; // 15 where unused
    std::int32_t forward_vert_f_code = 15;
    std::int32_t backward_hor_f_code = 15;
    std::int32_t backward_vert_f_code = 15;
    std::int32_t sxf = 0, syf = 0; // forward search range, whole samples
    std::int32_t sxb = 0, syb = 0; // backward search range
};

} // namespace kestrel
