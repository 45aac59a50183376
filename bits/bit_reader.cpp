// SPDX-License-Identifier: GPL-2.0-or-later
#include "bits/bit_reader.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace kestrel::bits {

bool BitReader::allocate(std::size_t bufferBytes)
{
    m_bufferSize = std::max<std::size_t>(bufferBytes, 1);
    m_buffer.reset(new (std::nothrow) std::uint8_t[m_bufferSize]);
    if (!m_buffer)
        m_bufferSize = 0;
    m_byteIndex = 0;
    m_dataEnd = 0;
    return m_buffer != nullptr;
}

void BitReader::reset(ByteSource* source)
{
    m_source = source;
    m_byteIndex = 0;
    m_dataEnd = 0;
    m_bitsLeft = 8;
    m_position = 0;
    m_sourceEnded = false;
    m_atEnd = false;
    m_rangeError = false;
}

bool BitReader::refill()
{
    m_byteIndex = 0;
    m_dataEnd = 0;
    if (m_sourceEnded || m_source == nullptr || !m_buffer) {
        m_sourceEnded = true;
        return false;
    }
    m_dataEnd = m_source->read(m_buffer.get(), m_bufferSize);
    if (m_dataEnd < m_bufferSize)
        m_sourceEnded = true;
    return m_dataEnd > 0;
}

std::uint32_t BitReader::get(int n)
{
    if (n < 1 || n > 32) [[unlikely]] {
        assert(!"BitReader::get: bit count out of range");
        m_rangeError = true;
        return 0;
    }
    m_position += n;
    std::uint64_t value = 0;
    while (n > 0) {
        if (m_byteIndex >= m_dataEnd && !refill()) {
            m_atEnd = true;
            return std::uint32_t(value << n);
        }
        const int k = std::min(n, m_bitsLeft);
        const std::uint32_t byte = m_buffer[m_byteIndex];
        value = (value << k) | ((byte >> (m_bitsLeft - k)) & ((1u << k) - 1u));
        m_bitsLeft -= k;
        n -= k;
        if (m_bitsLeft == 0) {
            m_bitsLeft = 8;
            ++m_byteIndex;
        }
    }
    return std::uint32_t(value);
}

} // namespace kestrel::bits
