// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/bit_writer.h"

#include <new>

namespace kestrel {

BitWriter::BitWriter()
{
    if (!m_bits.allocate(std::size_t(kBufferWords) * 4))
        throw std::bad_alloc();
    m_bits.reset(&m_sink);
}

void BitWriter::init(std::FILE* file)
{
    m_sink.reset(file);
    m_bits.reset(&m_sink);
}

void BitWriter::FlushBits()
{
    m_bits.put(m_bits.bitsFree(), 0);
    m_bits.flush();
}

} // namespace kestrel
