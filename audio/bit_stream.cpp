// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/bit_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kestrel {

namespace {

constexpr std::int32_t kMinBufferSize = 16;

bool isHexTextByte(std::uint8_t b)
{
    return b == 10 || b == 13 || b == 26 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F');
}

int hexDigitValue(std::uint8_t b)
{
    if (b >= '0' && b <= '9')
        return b - '0';
    if (b >= 'A' && b <= 'F')
        return b - 'A' + 10;
    return -1;
}

} // namespace

BitStream::~BitStream()
{
    if (m_file) {
        if (m_writing)
            closeWrite();
        else
            closeRead();
    }
}

bool BitStream::allocateBuffer(std::int32_t bufferSize)
{
    m_bufferSize = std::size_t(std::max(bufferSize, kMinBufferSize));
    m_buffer.reset(new (std::nothrow) std::uint8_t[m_bufferSize]());
    if (!m_buffer) {
        if (m_reporter) {
            m_reporter->ReportLog(m_reporter->format("Unable to allocate %s\r\n", "buffer"));
            m_reporter->ReportFailure();
        }
        return false;
    }
    return true;
}

bool BitStream::openWrite(const std::string& path, std::int32_t bufferSize,
                          const StageFiles* files)
{
    if (m_file && m_writing)
        closeWrite();
    else if (m_file)
        closeRead();
    m_path = path;
    m_position = 0;
    m_byteIndex = 0;
    m_bitIndex = 8;
    m_atEnd = false;
    m_writeFailed = false;
    m_writing = true;
    m_file = openStageFileForWriting(files, path);
    if (!m_file) {
        if (m_reporter) {
            m_reporter->messageBox(
                m_reporter->format("Could not create \"%s\".\r\n", path.c_str()));
            m_reporter->ReportFailure();
        }
        return false;
    }
    if (!allocateBuffer(bufferSize)) {
        std::fclose(m_file);
        m_file = nullptr;
        return false;
    }
    return true;
}

void BitStream::reportWriteFailure()
{
    if (m_writeFailed)
        return;
    const int error = errno;
    m_writeFailed = true;
    // A full disk must not pass as a finished stream.
    if (m_reporter) {
        m_reporter->messageBox(m_reporter->format("Could not write \"%s\": %s.\r\n", m_path.c_str(),
                                                  std::strerror(error)));
        m_reporter->ReportFailure();
    }
}

void BitStream::flushWritten()
{
    if (m_byteIndex > 0 && !m_writeFailed) {
        if (std::fwrite(m_buffer.get(), 1, m_byteIndex, m_file) != m_byteIndex)
            reportWriteFailure();
    }
    m_byteIndex = 0;
}

bool BitStream::closeWrite()
{
    if (!m_file || !m_writing)
        return false;
    if (m_bitIndex < 8) {
        // The partial byte's low bits are already 0.
        ++m_byteIndex;
        m_bitIndex = 8;
    }
    if (m_byteIndex > 0 && !m_writeFailed) {
        if (std::fwrite(m_buffer.get(), 1, m_byteIndex, m_file) != m_byteIndex)
            reportWriteFailure();
    }
    m_byteIndex = 0;
    if (std::fclose(m_file) != 0)
        reportWriteFailure();
    m_file = nullptr;
    m_buffer.reset();
    return !m_writeFailed;
}

void BitStream::logTooManyBits()
{
    if (m_reporter)
        m_reporter->ReportLog(m_reporter->format(
            "Cannot read or write more than %d bits at a time.\r\n", kMaxBitsPerCall));
}

void BitStream::putBit(std::uint32_t bit)
{
    putBits(bit & 1u, 1);
}

void BitStream::putBits(std::uint32_t value, int n)
{
    if (n <= 0)
        return;
    if (n > kMaxBitsPerCall) {
        logTooManyBits();
        // The bits above the 32 of value are 0.
        int extra = n - kMaxBitsPerCall;
        while (extra > 0) {
            int k = std::min(extra, kMaxBitsPerCall);
            putBits(0, k);
            extra -= k;
        }
        n = kMaxBitsPerCall;
    }
    if (!m_file || !m_writing)
        return;
    m_position += n;
    while (n > 0) {
        int k = std::min(n, m_bitIndex);
        std::uint32_t bits = std::uint32_t((std::uint64_t(value) >> (n - k)) & ((1u << k) - 1u));
        m_buffer[m_byteIndex] = std::uint8_t(m_buffer[m_byteIndex] | (bits << (m_bitIndex - k)));
        m_bitIndex -= k;
        n -= k;
        if (m_bitIndex == 0) {
            m_bitIndex = 8;
            if (++m_byteIndex == m_bufferSize)
                flushWritten();
            m_buffer[m_byteIndex] = 0;
        }
    }
}

bool BitStream::openRead(const std::string& path, std::int32_t bufferSize,
                         const StageFiles* files)
{
    if (m_file && m_writing)
        closeWrite();
    else if (m_file)
        closeRead();
    m_path = path;
    m_writing = false;
    m_position = 0;
    m_byteIndex = 0;
    m_bitIndex = 8;
    m_dataEnd = 0;
    m_atEnd = false;
    m_fileEnded = false;
    m_hexText = false;
    m_pendingNibble = -1;
    m_file = openStageFileForReading(files, path);
    if (!m_file) {
        if (m_reporter) {
            m_reporter->messageBox(m_reporter->format("Could not find \"%s\".\r\n", path.c_str()));
            m_reporter->ReportFailure();
        }
        return false;
    }
    // A file made only of hex digits and line ends is a text dump of a stream.
    std::uint8_t chunk[4096];
    bool hex = true;
    for (;;) {
        std::size_t got = std::fread(chunk, 1, sizeof chunk, m_file);
        for (std::size_t i = 0; i < got && hex; ++i)
            hex = isHexTextByte(chunk[i]);
        if (!hex || got < sizeof chunk)
            break;
    }
    m_hexText = hex;
    std::rewind(m_file);
    if (!allocateBuffer(bufferSize)) {
        std::fclose(m_file);
        m_file = nullptr;
        return false;
    }
    return true;
}

void BitStream::closeRead()
{
    if (m_file && !m_writing)
        std::fclose(m_file);
    if (!m_writing)
        m_file = nullptr;
    m_buffer.reset();
}

std::size_t BitStream::refill()
{
    m_byteIndex = 0;
    m_dataEnd = 0;
    if (m_fileEnded)
        return 0;
    if (!m_hexText) {
        m_dataEnd = std::fread(m_buffer.get(), 1, m_bufferSize, m_file);
        if (m_dataEnd < m_bufferSize)
            m_fileEnded = true;
        return m_dataEnd;
    }
    std::uint8_t chunk[1024];
    while (m_dataEnd < m_bufferSize) {
        // At most two digits per byte still free, so nothing read is lost.
        std::size_t want = std::min(sizeof chunk, (m_bufferSize - m_dataEnd) * 2);
        std::size_t got = std::fread(chunk, 1, want, m_file);
        for (std::size_t i = 0; i < got; ++i) {
            int digit = hexDigitValue(chunk[i]);
            if (digit < 0)
                continue;
            if (m_pendingNibble < 0) {
                m_pendingNibble = digit;
            } else {
                m_buffer[m_dataEnd++] = std::uint8_t(m_pendingNibble << 4 | digit);
                m_pendingNibble = -1;
            }
        }
        if (got < want) {
            m_fileEnded = true;
            break;
        }
    }
    return m_dataEnd;
}

std::uint32_t BitStream::getBit()
{
    return getBits(1);
}

std::uint32_t BitStream::getBits(int n)
{
    if (n <= 0)
        return 0;
    if (n > kMaxBitsPerCall)
        logTooManyBits();
    std::uint64_t value = 0;
    m_position += n;
    if (!m_file || m_writing) {
        m_atEnd = true;
        return 0;
    }
    while (n > 0) {
        if (m_byteIndex >= m_dataEnd && refill() == 0) {
            // Past the data: the rest reads as 0 bits.
            m_atEnd = true;
            value = n >= 64 ? 0 : value << n;
            break;
        }
        int k = std::min(n, m_bitIndex);
        std::uint32_t byte = m_buffer[m_byteIndex];
        std::uint32_t bits = (byte >> (m_bitIndex - k)) & ((1u << k) - 1u);
        value = (value << k) | bits;
        m_bitIndex -= k;
        n -= k;
        if (m_bitIndex == 0) {
            m_bitIndex = 8;
            ++m_byteIndex;
        }
    }
    return std::uint32_t(value);
}

int BitStream::seekSync(std::uint32_t pattern, int n)
{
    if (n <= 0)
        return m_atEnd ? 0 : 1;
    if (m_position % 8 != 0)
        getBits(int(8 - m_position % 8));
    n = std::min(n, kMaxBitsPerCall);
    const std::uint64_t mask = (std::uint64_t(1) << n) - 1;
    std::uint64_t window = getBits(n);
    while ((window & mask) != (pattern & mask) && !m_atEnd)
        window = (window << 8) | getBits(8);
    return m_atEnd ? 0 : 1;
}

} // namespace kestrel
