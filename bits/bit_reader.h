// SPDX-License-Identifier: GPL-2.0-or-later
// Bit reader: fields are read most significant bit first from the bytes of
// a source, refilled into a buffer as they are used up.
#pragma once

#include "bits/byte_io.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrel::bits {

class BitReader {
public:
    BitReader() = default;
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    // Sets up a buffer of `bufferBytes` (at least one). False, and no
    // buffer, when the memory is not there.
    bool allocate(std::size_t bufferBytes);

    // Starts reading `source` (may be null: the data is empty). Clears the
    // position, the buffer, the end state and the range error.
    void reset(ByteSource* source);

    // Reads n bits, 1 <= n <= 32. Bits past the end of the data read as 0
    // and set atEnd(); the position counts them all the same. A count
    // outside the range asserts in debug builds; otherwise it reads nothing,
    // returns 0 and sets rangeError().
    std::uint32_t get(int n);

    // Bits read so far (past the end included).
    std::int64_t bitPosition() const { return m_position; }
    // True once a read has gone past the end of the data.
    bool atEnd() const { return m_atEnd; }
    bool rangeError() const { return m_rangeError; }

private:
    bool refill();

    ByteSource* m_source = nullptr;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::size_t m_bufferSize = 0;
    std::size_t m_byteIndex = 0; // current byte of the buffer
    std::size_t m_dataEnd = 0;   // bytes of data in the buffer
    int m_bitsLeft = 8;          // unread bits of the current byte, 8..1
    std::int64_t m_position = 0;
    bool m_sourceEnded = false;
    bool m_atEnd = false;
    bool m_rangeError = false;
};

} // namespace kestrel::bits
