// SPDX-License-Identifier: GPL-2.0-or-later
#include "bits/bit_writer.h"

#include <new>

namespace kestrel::bits {

bool BitWriter::allocate(std::size_t bufferBytes)
{
    const std::size_t words = bufferBytes < 4 ? 1 : (bufferBytes + 3) / 4;
    m_buffer.reset(new (std::nothrow) std::uint8_t[words * 4]);
    m_bufferWords = m_buffer ? words : 0;
    m_wordCount = 0;
    return m_buffer != nullptr;
}

void BitWriter::reset(ByteSink* sink)
{
    m_sink = sink;
    m_word = 0;
    m_bitsFree = 32;
    m_wordCount = 0;
    m_storedBytes = 0;
    m_sinkFailed = false;
    m_rangeError = false;
}

void BitWriter::rejectPut()
{
    assert(!"BitWriter::put: bit count or value out of range");
    m_rangeError = true;
}

void BitWriter::putAcrossWord(int n, std::uint32_t value)
{
    const int k = n - m_bitsFree; // bits that spill into the next word, 0..31
    m_word |= m_bitsFree == 32 ? value >> k : (value >> k) & ((1u << m_bitsFree) - 1u);
    storeWord(m_word);
    m_bitsFree = 32 - k;
    m_word = k == 0 ? 0u : value << (32 - k);
}

void BitWriter::storeWord(std::uint32_t word)
{
    assert(m_buffer != nullptr);
    std::uint8_t* out = &m_buffer[m_wordCount * 4];
    out[0] = std::uint8_t(word >> 24);
    out[1] = std::uint8_t(word >> 16);
    out[2] = std::uint8_t(word >> 8);
    out[3] = std::uint8_t(word);
    m_storedBytes += 4;
    if (++m_wordCount == m_bufferWords)
        writeBuffer(m_wordCount * 4);
}

void BitWriter::writeBuffer(std::size_t bytes)
{
    if (m_sink != nullptr && bytes != 0 && !m_sinkFailed && !m_sink->write(m_buffer.get(), bytes))
        m_sinkFailed = true;
    m_wordCount = 0;
}

void BitWriter::flush()
{
    padToByte();
    const int partialBytes = (32 - m_bitsFree) / 8;
    std::size_t bytes = m_wordCount * 4;
    if (partialBytes > 0) {
        // The buffer always has room for the word being filled: a full
        // buffer is written the moment its last word is stored.
        std::uint8_t* out = &m_buffer[bytes];
        for (int i = 0; i < partialBytes; ++i)
            out[i] = std::uint8_t(m_word >> (24 - 8 * i));
        bytes += std::size_t(partialBytes);
        m_storedBytes += partialBytes;
    }
    writeBuffer(bytes);
    m_word = 0;
    m_bitsFree = 32;
}

} // namespace kestrel::bits
