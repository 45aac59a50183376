// SPDX-License-Identifier: GPL-2.0-or-later
// A decoder-side walk of the video buffer over a finished elementary
// stream: bits arrive at the sequence header's bit_rate, the first picture
// leaves the buffer vbv_delay after its start code arrived, every later one
// a picture period after the one before, and each takes its bits (up to the
// next picture's headers) with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

struct BufferWalk {
    bool parsed = false;     // a sequence header and at least one picture
    double bitRate = 0.0;    // bit/s from the sequence header
    double bufferBits = 0.0; // vbv_buffer_size x 16384
    int pictures = 0;
    int overflows = 0;  // pictures before whose removal the buffer held more than its size
    int underflows = 0; // pictures not wholly arrived by their removal time
    // Largest difference between a picture's vbv_delay and the delay the
    // walk derives for it, 90 kHz ticks (pictures after the first).
    double worstDelayError = 0.0;
    double lowestFullness = 0.0;  // bits left after a removal, least seen
    double highestFullness = 0.0; // bits before a removal, most seen
};

BufferWalk walkVideoBuffer(const std::vector<std::uint8_t>& stream);
BufferWalk walkVideoBufferFile(const std::string& path);

} // namespace kestrel
