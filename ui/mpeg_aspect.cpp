// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/mpeg_aspect.h"

#include <fstream>
#include <vector>

namespace kestrel::ui {

namespace {

// Pixel height over pixel width for each pel_aspect_ratio code of ISO/IEC
// 11172-2 (0 and 15 are forbidden).
constexpr double kPelAspect[16] = {0,      1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                   0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015, 0};

// Our files carry the header in their first pack; others a little later.
constexpr std::size_t kScanBytes = 256 * 1024;

} // namespace

double mpegDisplayAspect(const std::uint8_t* bytes, std::size_t size)
{
    // 00 00 01 B3, then 12 bits of width, 12 of height, 4 of the code.
    for (std::size_t i = 0; i + 8 <= size; ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1 || bytes[i + 3] != 0xB3)
            continue;
        const int width = bytes[i + 4] << 4 | bytes[i + 5] >> 4;
        const int height = (bytes[i + 5] & 0x0F) << 8 | bytes[i + 6];
        const double pel = kPelAspect[bytes[i + 7] >> 4];
        if (width == 0 || height == 0 || pel == 0)
            return 0;
        return double(width) / double(height) / pel;
    }
    return 0;
}

double mpegFileDisplayAspect(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    std::vector<std::uint8_t> head(kScanBytes);
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    return mpegDisplayAspect(head.data(), std::size_t(in.gcount()));
}

} // namespace kestrel::ui
