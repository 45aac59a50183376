// SPDX-License-Identifier: GPL-2.0-or-later
// Model of one decoder input buffer: the bytes that have arrived, each part
// with the time at which the decoder takes it out.
#pragma once

#include "mux/time_stamp.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel {

class DecoderBuffer {
public:
    explicit DecoderBuffer(std::uint32_t size);

    std::uint32_t size() const { return m_size; }
    std::uint32_t bufferSpace() const { return m_size > m_filled ? m_size - m_filled : 0; }
    std::uint32_t filled() const { return m_filled; }
    bool empty() const { return m_count == 0; }
    // DTS of the oldest part; only meaningful when not empty.
    TimeStamp oldest() const { return m_entries[m_head].dts; }

    // Bytes that leave the buffer at dts. Parts of one unit (same dts) share
    // an entry, so the list holds at most one entry per unit in the buffer.
    void queueBuffer(std::uint32_t bytes, TimeStamp dts);
    // Removes every part whose time has come at scr.
    void cleanBuffer(TimeStamp scr);

private:
    struct Entry {
        std::uint32_t bytes;
        TimeStamp dts;
    };

    std::uint32_t m_size;
    std::uint32_t m_filled = 0;
    // A ring that only grows, so steady state allocates nothing.
    std::vector<Entry> m_entries;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

} // namespace kestrel
