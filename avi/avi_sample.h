// SPDX-License-Identifier: GPL-2.0-or-later
// A test AVI made by our own writer: a moving colour pattern and a tone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

struct AviSampleOptions {
    int width = 320;
    int height = 240;
    std::uint32_t fpsNumerator = 25; // frames per second = numerator / denominator
    std::uint32_t fpsDenominator = 1;
    double seconds = 5.0;     // length, used when frames is 0
    std::uint32_t frames = 0; // length in frames, when not 0
    int depth = 24;           // 8 (palettised), 16 (5-5-5), 24 or 32
    // PCM audio; none when audioRate or audioChannels is 0.
    std::uint32_t audioRate = 44100;
    int audioChannels = 2; // 1 or 2
    int audioBits = 16;    // 8 or 16
    bool topDown = false;  // store rows top-down (negative height)
    bool openDml = false;  // OpenDML (AVI 2.0) instead of AVI 1.0
};

// Writes the sample; false with *error (a complete sentence) on bad options
// or a failed write.
bool writeSampleAvi(const std::string& path, const AviSampleOptions& options,
                    std::string* error = nullptr);

// Parses a frame rate as "25", "29.97" (up to 6 decimals) or "30000/1001"
// into a reduced fraction with terms up to 1000000; false for anything else
// (zero, negative, empty, junk).
bool parseFrameRate(std::string_view text, std::uint32_t* numerator, std::uint32_t* denominator);

// The sample's pixel at column x, row y (0 = top) of frame k as R, G, B.
// Tests compare decoded frames with it.
void samplePixel(const AviSampleOptions& options, std::uint32_t k, int x, int y,
                 std::uint8_t rgb[3]);

// The sample's 8-bit palette entry i as 0x00RRGGBB.
std::uint32_t samplePaletteEntry(int i);

} // namespace kestrel
