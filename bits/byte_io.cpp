// SPDX-License-Identifier: GPL-2.0-or-later
#include "bits/byte_io.h"

#include <algorithm>
#include <cerrno>

namespace kestrel::bits {

namespace {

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

bool FileSink::write(const std::uint8_t* data, std::size_t size)
{
    if (m_failed)
        return false;
    if (m_file == nullptr || size == 0)
        return true;
    if (std::fwrite(data, 1, size, m_file) != size) {
        m_failed = true;
        m_error = errno;
        return false;
    }
    return true;
}

std::size_t FileSource::read(std::uint8_t* data, std::size_t size)
{
    if (m_file == nullptr || size == 0)
        return 0;
    return std::fread(data, 1, size, m_file);
}

std::size_t HexTextSource::read(std::uint8_t* data, std::size_t size)
{
    std::size_t produced = 0;
    if (m_file == nullptr || m_ended)
        return 0;
    std::uint8_t chunk[1024];
    while (produced < size) {
        // At most two digits per byte still free, so nothing read is lost.
        const std::size_t want = std::min(sizeof chunk, (size - produced) * 2);
        const std::size_t got = std::fread(chunk, 1, want, m_file);
        for (std::size_t i = 0; i < got; ++i) {
            const int digit = hexDigitValue(chunk[i]);
            if (digit < 0)
                continue;
            if (m_pendingDigit < 0) {
                m_pendingDigit = digit;
            } else {
                data[produced++] = std::uint8_t(m_pendingDigit << 4 | digit);
                m_pendingDigit = -1;
            }
        }
        if (got < want) {
            m_ended = true;
            break;
        }
    }
    return produced;
}

bool isHexText(std::FILE* file)
{
    std::uint8_t chunk[4096];
    bool hex = true;
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        for (std::size_t i = 0; i < got && hex; ++i)
            hex = isHexTextByte(chunk[i]);
        if (!hex || got < sizeof chunk)
            break;
    }
    std::rewind(file);
    return hex;
}

} // namespace kestrel::bits
