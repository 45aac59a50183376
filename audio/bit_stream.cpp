// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/bit_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrel {

namespace {

// Smaller, zero or negative requests are raised to this, so the buffer has room for the byte that
// putBits clears on opening up a new position.
constexpr std::int32_t kMinBufferSize = 16;

} // namespace

BitStream::~BitStream()
{
    if (m_file)
        closeWrite();
}

bool BitStream::openWrite(const std::string& path, std::int32_t bufferSize,
                          const StageFiles* files)
{
    if (m_file)
        closeWrite();
    m_path = path;
    m_writeFailed = false;
    m_writer.reset(nullptr);
    m_file = openStageFileForWriting(files, path);
    if (!m_file) {
        if (m_reporter) {
            m_reporter->messageBox(
                m_reporter->format("Could not create \"%s\".\r\n", path.c_str()));
            m_reporter->ReportFailure();
        }
        return false;
    }
    if (!m_writer.allocate(std::size_t(std::max(bufferSize, kMinBufferSize)))) {
        if (m_reporter) {
            m_reporter->ReportLog(m_reporter->format("Unable to allocate %s\r\n", "buffer"));
            m_reporter->ReportFailure();
        }
        std::fclose(m_file);
        m_file = nullptr;
        return false;
    }
    m_writer.reset(&m_sink);
    return true;
}

bool BitStream::ReportingSink::write(const std::uint8_t* data, std::size_t size)
{
    if (m_stream.m_writeFailed)
        return false;
    if (std::fwrite(data, 1, size, m_stream.m_file) != size) {
        m_stream.reportWriteFailure();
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
    if (m_reporter) {
        m_reporter->messageBox(m_reporter->format("Could not write \"%s\": %s.\r\n", m_path.c_str(),
                                                  std::strerror(error)));
        m_reporter->ReportFailure();
    }
}

bool BitStream::closeWrite()
{
    if (!m_file)
        return false;
    // The partial byte's low bits are written as 0.
    m_writer.flush();
    if (std::fclose(m_file) != 0)
        reportWriteFailure();
    m_file = nullptr;
    return !m_writeFailed;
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
        if (m_reporter)
            m_reporter->ReportLog(m_reporter->format(
                "Cannot read or write more than %d bits at a time.\r\n", kMaxBitsPerCall));
        // The bits above the 32 of value are 0.
        for (int extra = n - kMaxBitsPerCall; extra > 0; extra -= kMaxBitsPerCall)
            putBits(0, std::min(extra, kMaxBitsPerCall));
        n = kMaxBitsPerCall;
    }
    if (!m_file)
        return;
    m_writer.put(n, n == 32 ? value : value & ((1u << n) - 1u));
}

} // namespace kestrel
