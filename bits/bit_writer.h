// SPDX-License-Identifier: GPL-2.0-or-later
// Bit writer: fields are packed most significant bit first into 32-bit
// words, the words are kept in a buffer, most significant byte first, and
// the buffer goes to the sink whenever it is full and at flush().
#pragma once

#include "bits/byte_io.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrel::bits {

class BitWriter {
public:
    BitWriter() = default;
    BitWriter(const BitWriter&) = delete;
    BitWriter& operator=(const BitWriter&) = delete;

    // Sets up a buffer of `bufferBytes` (rounded up to whole words, at least
    // one). False, and no buffer, when the memory is not there.
    bool allocate(std::size_t bufferBytes);
    std::size_t bufferBytes() const { return m_bufferWords * 4; }

    // Starts a stream on `sink` (may be null: full buffers are dropped).
    // Clears the counts, the word and the range error.
    void reset(ByteSink* sink);

    // Appends the n bits of value, 1 <= n <= 32 and value < 2^n. A call
    // outside that range is a caller's fault: it asserts in debug builds;
    // otherwise it writes nothing and sets rangeError(), so the stream is
    // never silently corrupted by stray high bits.
    void put(int n, std::uint32_t value)
    {
        if (!inRange(n, value)) [[unlikely]] {
            rejectPut();
            return;
        }
        if (n < m_bitsFree) {
            m_bitsFree -= n;
            m_word |= value << m_bitsFree;
            return;
        }
        putAcrossWord(n, value);
    }

    // Appends zero bits up to the next byte boundary.
    void padToByte()
    {
        if (const int pad = m_bitsFree % 8; pad != 0)
            put(pad, 0);
    }

    // Pads to the next byte boundary, then hands every byte (the stored
    // words and the bytes of the partial word) to the sink. Afterwards the
    // next bit starts a new word.
    void flush();

    // Bits appended since reset().
    std::int64_t bitCount() const { return m_storedBytes * 8 + 32 - m_bitsFree; }
    // Free bits in the current word, 1..32 (32: empty).
    int bitsFree() const { return m_bitsFree; }
    // Words waiting in the buffer.
    std::size_t bufferedWords() const { return m_wordCount; }
    // Bytes of completed words (and flushed partial words) since reset().
    std::int64_t storedBytes() const { return m_storedBytes; }
    // True once the sink refused bytes.
    bool sinkFailed() const { return m_sinkFailed; }
    // True once a put() outside its range was refused.
    bool rangeError() const { return m_rangeError; }

    static bool inRange(int n, std::uint32_t value)
    {
        return n >= 1 && n <= 32 && (n == 32 || (value >> n) == 0);
    }

private:
    void putAcrossWord(int n, std::uint32_t value);
    void rejectPut();
    void storeWord(std::uint32_t word);
    void writeBuffer(std::size_t bytes);

    std::uint32_t m_word = 0;
    int m_bitsFree = 32;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::size_t m_bufferWords = 0;
    std::size_t m_wordCount = 0;
    std::int64_t m_storedBytes = 0;
    ByteSink* m_sink = nullptr;
    bool m_sinkFailed = false;
    bool m_rangeError = false;
};

} // namespace kestrel::bits
