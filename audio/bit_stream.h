// SPDX-License-Identifier: GPL-2.0-or-later
// The audio encoder's output stream: a file written most significant bit
// first through the bits library's writer, with the stage's messages for a
// file that cannot be created or written.
#pragma once

#include "bits/bit_writer.h"
#include "bits/byte_io.h"
#include "pipeline/output_file.h"
#include "pipeline/reporting.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrel {

class BitStream {
public:
    static constexpr int kMaxBitsPerCall = 32;

    // Boxes, the failure notice and log lines go through the reporter (may be
    // null: then nothing is reported).
    explicit BitStream(StageReporter* reporter = nullptr) : m_sink(*this), m_reporter(reporter) {}
    ~BitStream();
    BitStream(const BitStream&) = delete;
    BitStream& operator=(const BitStream&) = delete;

    void setReporter(StageReporter* reporter) { m_reporter = reporter; }

    // Creates the file. On failure: box "Could not create ..." and the failure
    // notice; returns false and every later put is ignored.
    // With `files`, a name it holds is the file made for it (no new opening).
    bool openWrite(const std::string& path, std::int32_t bufferSize,
                   const StageFiles* files = nullptr);
    // Writes what is buffered (a last partial byte padded with 0 bits) and
    // closes. False when any write to the file failed (reported once).
    bool closeWrite();

    void putBit(std::uint32_t bit);
    // Appends the low n bits of value. n above 32 is logged and carried out
    // (the bits above the 32 of value are 0).
    void putBits(std::uint32_t value, int n);

    // Bits written so far. 64-bit: a 32-bit count wraps at 256 MiB.
    std::int64_t bitPosition() const { return m_writer.bitCount(); }

    bool isOpen() const { return m_file != nullptr; }
    bool writeFailed() const { return m_writeFailed; }

private:
    // Writes the writer's bytes to the file and reports the first short
    // write: a full disk must not pass as a finished stream.
    class ReportingSink final : public bits::ByteSink {
    public:
        explicit ReportingSink(BitStream& stream) : m_stream(stream) {}
        bool write(const std::uint8_t* data, std::size_t size) override;

    private:
        BitStream& m_stream;
    };

    void reportWriteFailure();

    ReportingSink m_sink;
    bits::BitWriter m_writer;
    StageReporter* m_reporter;
    std::FILE* m_file = nullptr;
    std::string m_path;
    bool m_writeFailed = false;
};

} // namespace kestrel
