// SPDX-License-Identifier: GPL-2.0-or-later
// The multiplexer's view of an elementary stream: a file read most
// significant bit first through the bits library's reader, either as binary
// or, when the whole file is a text of hex digits, as the bytes it spells.
#pragma once

#include "bits/bit_reader.h"
#include "bits/byte_io.h"
#include "pipeline/output_file.h"
#include "pipeline/reporting.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrel {

class BitStreamReader {
public:
    static constexpr int kMaxBitsPerCall = 32;

    // Boxes, the failure notice and log lines go through the reporter (may be
    // null: then nothing is reported).
    explicit BitStreamReader(StageReporter* reporter = nullptr) : m_reporter(reporter) {}
    ~BitStreamReader() { closeRead(); }
    BitStreamReader(const BitStreamReader&) = delete;
    BitStreamReader& operator=(const BitStreamReader&) = delete;

    // Opens the file for reading and decides whether it is a text of hex
    // digits. On failure: box "Could not find ..." and the failure notice.
    // With `files`, a name it holds is the file made for it (no new opening).
    bool openRead(const std::string& path, std::int32_t bufferSize,
                  const StageFiles* files = nullptr);
    // Reads `file`, which it closes when done; false (the file closed) when
    // no buffer can be had.
    bool openRead(std::FILE* file, std::int32_t bufferSize);
    void closeRead();

    // Reads one bit; 0 once past the end (then endOfStream() is true).
    std::uint32_t getBit() { return getBits(1); }
    // Reads n bits; for n above 32 the value keeps the last 32.
    std::uint32_t getBits(int n);

    // Bits read so far. 64-bit: a 32-bit count wraps at 256 MiB.
    std::int64_t bitPosition() const { return m_reader.bitPosition(); }
    // True once a read has gone past the end of the file (or nothing is open).
    bool endOfStream() const { return m_reader.atEnd(); }

    // Moves to the next byte boundary, then reads until the last n bits read
    // equal pattern. Returns 1 positioned just after the pattern, 0 at the end.
    int seekSync(std::uint32_t pattern, int n);

    bool isOpen() const { return m_file != nullptr; }
    bool isHexText() const { return m_hexText; }

private:
    StageReporter* m_reporter;
    std::FILE* m_file = nullptr;
    bits::FileSource m_binary;
    bits::HexTextSource m_hex;
    bits::BitReader m_reader;
    bool m_hexText = false;
};

} // namespace kestrel
