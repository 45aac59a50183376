// SPDX-License-Identifier: GPL-2.0-or-later
// Bit writer of the video elementary stream, on the bits library's writer:
// bits are packed most significant first into 32-bit words, the words are
// kept in a 64 KiB buffer and written to the file in whole buffers, most
// significant byte first.
#pragma once

#include "bits/bit_writer.h"
#include "bits/byte_io.h"

#include <cstdint>
#include <cstdio>

namespace kestrel {

class BitWriter {
public:
    static constexpr int kBufferWords = 16384;

    BitWriter();

    // Starts a stream on `file` (may be null: bits are counted and
    // buffered, full buffers dropped). Clears every count and the word.
    void init(std::FILE* file);

    // Appends the low n bits of value (1 <= n <= 32), most significant first;
    // the bits of value above them are ignored. n = 0 appends nothing (a
    // variable-length field may be empty).
    void PutBits(std::uint32_t value, int n)
    {
        if (n == 0)
            return;
        m_bits.put(n, n >= 32 ? value : value & ((1u << n) - 1u));
    }

    // Pads with zero bits to the next byte boundary.
    void AlignToByte() { m_bits.padToByte(); }

    // Bits appended since Init. 64-bit, so rate control and vbv_delay stay
    // exact on streams beyond 2^31 bits (about 31 minutes at Video CD rate).
    std::int64_t BitCount() const { return m_bits.bitCount(); }

    // Completes the current word with zero bits (an empty word is stored
    // too) and writes everything buffered to the file.
    void FlushBits();

    // True once a write to the file came up short.
    bool writeFailed() const { return m_sink.failed(); }
    // errno of the first failed write; 0 when none failed.
    int writeError() const { return m_sink.error(); }

    int bitsFree() const { return m_bits.bitsFree(); }
    int wordCount() const { return int(m_bits.bufferedWords()); }
    std::int64_t byteCount() const { return m_bits.storedBytes(); }

private:
    bits::FileSink m_sink;
    bits::BitWriter m_bits;
};

} // namespace kestrel
