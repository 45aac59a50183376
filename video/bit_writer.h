// SPDX-License-Identifier: GPL-2.0-or-later
// Bit writer of the video elementary stream: bits are packed most significant
// first into 32-bit words, the words are kept in a 64 KiB buffer and written
// to the file in whole buffers, most significant byte first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace kestrel {

class BitWriter {
public:
    static constexpr int kBufferWords = 16384;

    BitWriter();

    // Starts a stream on `file` (may be null: bits are counted and
    // buffered, full buffers dropped). Clears every count and the word.
    void init(std::FILE* file);

    // Appends the low n bits of value (1 <= n <= 32), most significant first.
    void PutBits(std::uint32_t value, int n)
    {
        if (n < m_bitsFree) {
            m_bitsFree -= n;
            m_accumulator |= (value & lowMask(n)) << m_bitsFree;
            return;
        }
        putBitsSlow(value, n);
    }

    // Pads with zero bits to the next byte boundary.
    void AlignToByte();

    // Bits appended since Init. 64-bit, so rate control and vbv_delay stay
    // exact on streams beyond 2^31 bits (about 31 minutes at Video CD rate).
    std::int64_t BitCount() const { return m_byteCount * 8 + 32 - m_bitsFree; }

    // Completes the current word with zero bits (an empty word is stored
    // too) and writes everything buffered to the file.
    void FlushBits();

    // True once a write to the file came up short.
    bool writeFailed() const { return m_writeFailed; }
    // errno of the first failed write; 0 when none failed.
    int writeError() const { return m_writeError; }

    int bitsFree() const { return m_bitsFree; }
    int wordCount() const { return m_wordCount; }
    std::int64_t byteCount() const { return m_byteCount; }

private:
    static std::uint32_t lowMask(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u; }
    void putBitsSlow(std::uint32_t value, int n);
    void storeWord(std::uint32_t word);
    void writeBuffer();

    std::uint32_t m_accumulator = 0;
    int m_bitsFree = 32;                // 1..32, 32 = empty word
    std::vector<std::uint8_t> m_buffer; // kBufferWords words, bytes in file order
    int m_wordCount = 0;
    std::int64_t m_byteCount = 0; // bytes of completed words since Init
    std::FILE* m_file = nullptr;
    bool m_writeFailed = false;
    int m_writeError = 0;
};

} // namespace kestrel
