// SPDX-License-Identifier: GPL-2.0-or-later
// Where the bit writer's bytes go and where the bit reader's bytes come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kestrel::bits {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Takes `size` bytes in stream order; false when they could not be kept.
    virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills up to `size` bytes; fewer than asked (0 included) means the data
    // has ended.
    virtual std::size_t read(std::uint8_t* data, std::size_t size) = 0;
};

// Bytes appended to an open file (not owned). After the first short write
// nothing more is written, so the file holds a prefix of the stream.
class FileSink final : public ByteSink {
public:
    explicit FileSink(std::FILE* file = nullptr) : m_file(file) {}
    void reset(std::FILE* file)
    {
        m_file = file;
        m_failed = false;
        m_error = 0;
    }
    // With no file the bytes are dropped.
    bool write(const std::uint8_t* data, std::size_t size) override;
    bool failed() const { return m_failed; }
    // errno of the first short write; 0 when none failed.
    int error() const { return m_error; }

private:
    std::FILE* m_file;
    bool m_failed = false;
    int m_error = 0;
};

// The bytes of an open file (not owned), from its current position.
class FileSource final : public ByteSource {
public:
    explicit FileSource(std::FILE* file = nullptr) : m_file(file) {}
    void reset(std::FILE* file) { m_file = file; }
    std::size_t read(std::uint8_t* data, std::size_t size) override;

private:
    std::FILE* m_file;
};

// A text of hexadecimal digits read as the bytes it spells: every two digits
// ('0'-'9', 'A'-'F') make one byte, the first giving the high four bits; any
// other character is skipped.
class HexTextSource final : public ByteSource {
public:
    explicit HexTextSource(std::FILE* file = nullptr) : m_file(file) {}
    void reset(std::FILE* file)
    {
        m_file = file;
        m_pendingDigit = -1;
        m_ended = false;
    }
    std::size_t read(std::uint8_t* data, std::size_t size) override;

private:
    std::FILE* m_file;
    int m_pendingDigit = -1; // a high digit waiting for its partner
    bool m_ended = false;
};

// True when every byte from the file's current position to its end is a
// line end (10, 13), the DOS end-of-file mark (26) or an upper-case hex
// digit: a text dump of a stream rather than the stream. Rewinds the file.
bool isHexText(std::FILE* file);

} // namespace kestrel::bits
