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
    void Init(std::FILE* file);

    // Appends the low n bits of value (1 <= n <= 32), most significant first.
    void PutBits(std::uint32_t value, int n)
    {
        if (n < bitsFree_) {
            bitsFree_ -= n;
            accumulator_ |= (value & LowMask(n)) << bitsFree_;
            return;
        }
        PutBitsSlow(value, n);
    }

    // Pads with zero bits to the next byte boundary.
    void AlignToByte();

    // Bits appended since Init. 64-bit, so rate control and vbv_delay stay
    // exact on streams beyond 2^31 bits (about 31 minutes at Video CD rate).
    std::int64_t BitCount() const { return byteCount_ * 8 + 32 - bitsFree_; }

    // Completes the current word with zero bits (an empty word is stored
    // too) and writes everything buffered to the file.
    void FlushBits();

    // True once a write to the file came up short.
    bool WriteFailed() const { return writeFailed_; }
    // errno of the first failed write; 0 when none failed.
    int WriteError() const { return writeError_; }

    int BitsFree() const { return bitsFree_; }
    int WordCount() const { return wordCount_; }
    std::int64_t ByteCount() const { return byteCount_; }

private:
    static std::uint32_t LowMask(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u; }
    void PutBitsSlow(std::uint32_t value, int n);
    void StoreWord(std::uint32_t word);
    void WriteBuffer();

    std::uint32_t accumulator_ = 0;
    int bitsFree_ = 32;                // 1..32, 32 = empty word
    std::vector<std::uint8_t> buffer_; // kBufferWords words, bytes in file order
    int wordCount_ = 0;
    std::int64_t byteCount_ = 0; // bytes of completed words since Init
    std::FILE* file_ = nullptr;
    bool writeFailed_ = false;
    int writeError_ = 0;
};

} // namespace kestrel
