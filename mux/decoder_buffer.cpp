// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/decoder_buffer.h"

namespace kestrel {

DecoderBuffer::DecoderBuffer(std::uint32_t size) : m_size(size), m_entries(64)
{
}

void DecoderBuffer::queueBuffer(std::uint32_t bytes, TimeStamp dts)
{
    if (bytes == 0)
        return;
    m_filled += bytes;
    if (m_count != 0) {
        Entry& last = m_entries[(m_head + m_count - 1) % m_entries.size()];
        if (last.dts == dts) {
            last.bytes += bytes;
            return;
        }
    }
    if (m_count == m_entries.size()) {
        std::vector<Entry> grown(m_entries.size() * 2);
        for (std::size_t i = 0; i < m_count; ++i)
            grown[i] = m_entries[(m_head + i) % m_entries.size()];
        m_entries.swap(grown);
        m_head = 0;
    }
    m_entries[(m_head + m_count) % m_entries.size()] = Entry{bytes, dts};
    ++m_count;
}

void DecoderBuffer::cleanBuffer(TimeStamp scr)
{
    while (m_count != 0 && scr >= m_entries[m_head].dts) {
        m_filled -= m_entries[m_head].bytes;
        m_head = (m_head + 1) % m_entries.size();
        --m_count;
    }
}

} // namespace kestrel
