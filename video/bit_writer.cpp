// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/bit_writer.h"

#include <cassert>
#include <cerrno>

namespace kestrel {

BitWriter::BitWriter() : buffer_(std::size_t(kBufferWords) * 4)
{
}

void BitWriter::Init(std::FILE* file)
{
    file_ = file;
    accumulator_ = 0;
    bitsFree_ = 32;
    wordCount_ = 0;
    byteCount_ = 0;
    writeFailed_ = false;
    writeError_ = 0;
}

void BitWriter::PutBitsSlow(std::uint32_t value, int n)
{
    assert(n >= 1 && n <= 32);
    const int k = n - bitsFree_; // bits that spill into the next word, 0..31
    accumulator_ |= (value >> k) & LowMask(bitsFree_);
    StoreWord(accumulator_);
    bitsFree_ = 32 - k;
    accumulator_ = k == 0 ? 0u : value << (32 - k);
}

void BitWriter::AlignToByte()
{
    const int pad = bitsFree_ % 8;
    if (pad != 0)
        PutBits(0, pad);
}

void BitWriter::FlushBits()
{
    PutBits(0, bitsFree_);
    WriteBuffer();
}

void BitWriter::StoreWord(std::uint32_t word)
{
    std::uint8_t* out = &buffer_[std::size_t(wordCount_) * 4];
    out[0] = std::uint8_t(word >> 24);
    out[1] = std::uint8_t(word >> 16);
    out[2] = std::uint8_t(word >> 8);
    out[3] = std::uint8_t(word);
    byteCount_ += 4;
    if (++wordCount_ == kBufferWords)
        WriteBuffer();
}

void BitWriter::WriteBuffer()
{
    const std::size_t bytes = std::size_t(wordCount_) * 4;
    if (file_ != nullptr && bytes != 0 && !writeFailed_ &&
        std::fwrite(buffer_.data(), 1, bytes, file_) != bytes) {
        writeFailed_ = true;
        writeError_ = errno;
    }
    wordCount_ = 0;
}

} // namespace kestrel
