// SPDX-License-Identifier: GPL-2.0-or-later
// Buffered bit writer and reader on files, most significant bit first. The
// audio encoder writes its frames through it; the multiplexer reads the
// elementary streams back with it (getBits, seekSync, bitPosition).
#pragma once

#include "pipeline/output_file.h"
#include "pipeline/reporting.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace kestrel {

class BitStream {
public:
    static constexpr int kMaxBitsPerCall = 32;

    // Boxes, the failure notice and log lines go through the reporter (may be
    // null: then nothing is reported).
    explicit BitStream(StageReporter* reporter = nullptr) : m_reporter(reporter) {}
    ~BitStream();
    BitStream(const BitStream&) = delete;
    BitStream& operator=(const BitStream&) = delete;

    void setReporter(StageReporter* reporter) { m_reporter = reporter; }

    // Creates the file. On failure: box "Could not create ..." and the failure
    // notice; returns false and every later put is ignored.
    // With `files`, a name it holds is the file made for it (no new opening).
    bool openWrite(const std::string& path, std::int32_t bufferSize,
                   const StageFiles* files = nullptr);
    // Opens the file for reading and decides whether it is a text of hex
    // digits. On failure: box "Could not find ..." and the failure notice.
    bool openRead(const std::string& path, std::int32_t bufferSize,
                  const StageFiles* files = nullptr);
    // Writes what is buffered (a last partial byte padded with 0 bits) and
    // closes. False when any write to the file failed (reported once).
    bool closeWrite();
    void closeRead();

    void putBit(std::uint32_t bit);
    // Appends the low n bits of value. n above 32 is logged and carried out
    // (the bits above the 32 of value are 0).
    void putBits(std::uint32_t value, int n);

    // Reads one bit; 0 once past the end (then endOfStream() is true).
    std::uint32_t getBit();
    // Reads n bits; for n above 32 the value keeps the last 32.
    std::uint32_t getBits(int n);

    // Bits written or read so far. 64-bit: a 32-bit count wraps at 256 MiB.
    std::int64_t bitPosition() const { return m_position; }
    // True once a read has gone past the end of the file.
    bool endOfStream() const { return m_atEnd; }

    // Moves to the next byte boundary, then reads until the last n bits read
    // equal pattern. Returns 1 positioned just after the pattern, 0 at the end.
    int seekSync(std::uint32_t pattern, int n);

    bool isOpen() const { return m_file != nullptr; }
    bool isHexText() const { return m_hexText; }
    bool writeFailed() const { return m_writeFailed; }

private:
    bool allocateBuffer(std::int32_t bufferSize);
    void flushWritten();
    void reportWriteFailure();
    // Fills the buffer from the file; returns the number of bytes now in it.
    std::size_t refill();
    void logTooManyBits();

    StageReporter* m_reporter;
    std::FILE* m_file = nullptr;
    std::string m_path;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::size_t m_bufferSize = 0;
    bool m_writing = false;

    std::int64_t m_position = 0; // bits written or read
    std::size_t m_byteIndex = 0; // current byte of the buffer
    int m_bitIndex = 8;          // bits still free (writing) or unread (reading) in it, 8..1
    std::size_t m_dataEnd = 0;   // reading: bytes of valid data in the buffer
    bool m_atEnd = false;
    bool m_fileEnded = false;
    bool m_hexText = false;
    int m_pendingNibble = -1; // hex text: a high digit waiting for its partner
    bool m_writeFailed = false;
};

} // namespace kestrel
