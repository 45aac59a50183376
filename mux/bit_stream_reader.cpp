// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/bit_stream_reader.h"

#include <algorithm>

namespace kestrel {

namespace {

constexpr std::int32_t kMinBufferSize = 16;

} // namespace

bool BitStreamReader::openRead(const std::string& path, std::int32_t bufferSize,
                               const StageFiles* files)
{
    closeRead();
    m_hexText = false;
    m_reader.reset(nullptr);
    m_file = openStageFileForReading(files, path);
    if (!m_file) {
        if (m_reporter) {
            m_reporter->messageBox(m_reporter->format("Could not find \"%s\".\r\n", path.c_str()));
            m_reporter->ReportFailure();
        }
        return false;
    }
    return openRead(m_file, bufferSize);
}

bool BitStreamReader::openRead(std::FILE* file, std::int32_t bufferSize)
{
    if (m_file != file) {
        closeRead();
        m_hexText = false;
        m_reader.reset(nullptr);
        m_file = file;
    }
    m_hexText = bits::isHexText(m_file);
    if (!m_reader.allocate(std::size_t(std::max(bufferSize, kMinBufferSize)))) {
        if (m_reporter) {
            m_reporter->ReportLog(m_reporter->format("Unable to allocate %s\r\n", "buffer"));
            m_reporter->ReportFailure();
        }
        std::fclose(m_file);
        m_file = nullptr;
        return false;
    }
    m_binary.reset(m_file);
    m_hex.reset(m_file);
    m_reader.reset(m_hexText ? static_cast<bits::ByteSource*>(&m_hex) : &m_binary);
    return true;
}

void BitStreamReader::closeRead()
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    m_binary.reset(nullptr);
    m_hex.reset(nullptr);
}

std::uint32_t BitStreamReader::getBits(int n)
{
    if (n <= 0)
        return 0;
    if (n > kMaxBitsPerCall) {
        if (m_reporter)
            m_reporter->ReportLog(m_reporter->format(
                "Cannot read or write more than %d bits at a time.\r\n", kMaxBitsPerCall));
        // Only the last 32 bits are kept.
        for (int extra = n - kMaxBitsPerCall; extra > 0; extra -= kMaxBitsPerCall)
            m_reader.get(std::min(extra, kMaxBitsPerCall));
        n = kMaxBitsPerCall;
    }
    return m_reader.get(n);
}

int BitStreamReader::seekSync(std::uint32_t pattern, int n)
{
    if (n <= 0)
        return endOfStream() ? 0 : 1;
    if (bitPosition() % 8 != 0)
        getBits(int(8 - bitPosition() % 8));
    n = std::min(n, kMaxBitsPerCall);
    const std::uint64_t mask = (std::uint64_t(1) << n) - 1;
    std::uint64_t window = getBits(n);
    while ((window & mask) != (pattern & mask) && !endOfStream())
        window = (window << 8) | getBits(8);
    return endOfStream() ? 0 : 1;
}

} // namespace kestrel
