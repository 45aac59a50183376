// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/bit_writer.h"

#include <cassert>
#include <cerrno>

namespace kestrel {

BitWriter::BitWriter() : m_buffer(std::size_t(kBufferWords) * 4)
{
}

void BitWriter::init(std::FILE* file)
{
    m_file = file;
    m_accumulator = 0;
    m_bitsFree = 32;
    m_wordCount = 0;
    m_byteCount = 0;
    m_writeFailed = false;
    m_writeError = 0;
}

void BitWriter::putBitsSlow(std::uint32_t value, int n)
{
    assert(n >= 1 && n <= 32);
    const int k = n - m_bitsFree; // bits that spill into the next word, 0..31
    m_accumulator |= (value >> k) & lowMask(m_bitsFree);
    storeWord(m_accumulator);
    m_bitsFree = 32 - k;
    m_accumulator = k == 0 ? 0u : value << (32 - k);
}

void BitWriter::AlignToByte()
{
    const int pad = m_bitsFree % 8;
    if (pad != 0)
        PutBits(0, pad);
}

void BitWriter::FlushBits()
{
    PutBits(0, m_bitsFree);
    writeBuffer();
}

void BitWriter::storeWord(std::uint32_t word)
{
    std::uint8_t* out = &m_buffer[std::size_t(m_wordCount) * 4];
    out[0] = std::uint8_t(word >> 24);
    out[1] = std::uint8_t(word >> 16);
    out[2] = std::uint8_t(word >> 8);
    out[3] = std::uint8_t(word);
    m_byteCount += 4;
    if (++m_wordCount == kBufferWords)
        writeBuffer();
}

void BitWriter::writeBuffer()
{
    const std::size_t bytes = std::size_t(m_wordCount) * 4;
    if (m_file != nullptr && bytes != 0 && !m_writeFailed &&
        std::fwrite(m_buffer.data(), 1, bytes, m_file) != bytes) {
        m_writeFailed = true;
        m_writeError = errno;
    }
    m_wordCount = 0;
}

} // namespace kestrel
