// SPDX-License-Identifier: GPL-2.0-or-later
// The shape a converted film is meant to be shown at, from the first video
// sequence header in the file (its picture size and pixel-shape code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel::ui {

// Width over height as shown, from a sequence header in `bytes`; 0 when
// there is none or its aspect code names no pixel shape.
double mpegDisplayAspect(const std::uint8_t* bytes, std::size_t size);
// The same from the first 256 KiB of the file (a name in the file system's
// bytes); 0 when it cannot be read.
double mpegFileDisplayAspect(const std::string& path);

} // namespace kestrel::ui
