// SPDX-License-Identifier: GPL-2.0-or-later
// A decoder-side walk of the video buffer over a finished elementary
// stream: bits arrive at the sequence header's bit_rate, the first picture
// leaves the buffer vbv_delay after its start code arrived, every later one
// a picture period after the one before, and each takes its bits (up to the
// next picture's headers) with it.
#pragma once

#include <cstddef>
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
    int firstUnderflow = -1;      // coding-order number of the first picture late in the buffer
    int firstOverflow = -1;       // ... of the first picture before whose removal it overflowed
};

// The same walk over a stream handed over in pieces (the video payload of a
// system stream as its packets come), so that no whole stream has to be
// held: the walk keeps a few numbers per picture.
class VideoBufferWalker {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    BufferWalk finish();

    // After finish: the stream byte of each picture start code, in coding
    // order, and the picture rate of the first sequence header (0: none).
    const std::vector<std::uint64_t>& pictureStarts() const { return m_pictureAt; }
    double pictureRate() const { return m_rate; }
    std::uint64_t streamBytes() const { return m_base + m_window.size(); }
    // The first sequence header's fields (0 before one was seen).
    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    std::uint32_t pictureRateCode() const { return m_rateCode; }
    std::uint32_t vbvBufferSize() const { return m_vbvSize; }
    std::uint32_t sequenceHeaders() const { return m_sequenceHeaders; }

private:
    // Looks for start codes in the window up to `end` (bytes from its start).
    void scan(std::size_t end);
    std::uint32_t bits(std::size_t p, int first, int n) const;

    BufferWalk m_walk;
    double m_rate = 0.0;
    std::uint32_t m_width = 0, m_height = 0, m_rateCode = 0, m_vbvSize = 0;
    std::uint32_t m_sequenceHeaders = 0;
    std::vector<std::uint8_t> m_window; // bytes not yet scanned past, from m_base
    std::uint64_t m_base = 0;
    std::size_t m_next = 0;                 // window position the scan goes on from
    std::vector<std::uint64_t> m_unitStart; // byte where each picture's headers begin
    std::vector<std::uint64_t> m_pictureAt; // byte of each picture start code
    std::vector<std::uint32_t> m_delays;    // vbv_delay of each picture
    std::uint64_t m_pendingHeader = std::uint64_t(-1);
};

BufferWalk walkVideoBuffer(const std::vector<std::uint8_t>& stream);
BufferWalk walkVideoBufferFile(const std::string& path);

} // namespace kestrel
