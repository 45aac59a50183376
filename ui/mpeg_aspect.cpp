// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/mpeg_aspect.h"

#include "video/picture_fit.h"

#include <fstream>
#include <vector>

namespace kestrel::ui {

namespace {

// Our files carry the header in their first pack; others a little later.
constexpr std::size_t kScanBytes = 256 * 1024;

} // namespace

double mpegDisplayAspect(const std::uint8_t* bytes, std::size_t size)
{
    // The start code 00 00 01 B3, then 12 bits of width, 12 of height and
    // 4 of the pixel-shape code.
    for (std::size_t i = 0; i + 8 <= size; ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1 || bytes[i + 3] != 0xB3)
            continue;
        const int width = bytes[i + 4] << 4 | bytes[i + 5] >> 4;
        const int height = (bytes[i + 5] & 0x0F) << 8 | bytes[i + 6];
        // Codes 0 and 15 name no pixel shape.
        const int code = bytes[i + 7] >> 4;
        if (width == 0 || height == 0 || code < 1 || code > 14)
            return 0;
        return double(width) / double(height) * pelAspectRatioShape(code);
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
