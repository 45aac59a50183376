// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/buffer_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace kestrel {

namespace {

constexpr double kClock = 90000.0;
// Bytes after a start code the headers read: the sequence header's first
// 62 bits, the picture header's first 29.
constexpr std::size_t kLookahead = 12;

double pictureRateOf(int code)
{
    static constexpr double kRates[9] = {0.0,  24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0,
                                         50.0, 60000.0 / 1001.0, 60.0};
    return code >= 1 && code <= 8 ? kRates[code] : 0.0;
}

constexpr std::uint64_t kNone = std::uint64_t(-1);

} // namespace

// Reads n bits from window position p (p points just past a start code);
// bits past the bytes held read as 0.
std::uint32_t VideoBufferWalker::bits(std::size_t p, int first, int n) const
{
    std::uint32_t v = 0;
    for (int b = first; b < first + n; ++b) {
        const std::size_t byte = p + std::size_t(b / 8);
        const int bit = byte < m_window.size() ? (m_window[byte] >> (7 - b % 8)) & 1 : 0;
        v = (v << 1) | std::uint32_t(bit);
    }
    return v;
}

void VideoBufferWalker::scan(std::size_t end)
{
    std::size_t p = m_next;
    for (; p < end && p + 3 < m_window.size(); ++p) {
        if (m_window[p] != 0 || m_window[p + 1] != 0 || m_window[p + 2] != 1)
            continue;
        const std::uint8_t code = m_window[p + 3];
        const std::size_t body = p + 4;
        const std::uint64_t at = m_base + p;
        if (code == 0xB3) {
            ++m_sequenceHeaders;
            if (m_walk.bitRate == 0.0) {
                m_walk.bitRate = 400.0 * bits(body, 32, 18);
                m_walk.bufferBits = 16384.0 * bits(body, 51, 10);
                m_rateCode = bits(body, 28, 4);
                m_rate = pictureRateOf(int(m_rateCode));
                m_width = bits(body, 0, 12);
                m_height = bits(body, 12, 12);
                m_vbvSize = bits(body, 51, 10);
            }
            if (m_pendingHeader == kNone)
                m_pendingHeader = at;
        } else if (code == 0xB8) {
            if (m_pendingHeader == kNone)
                m_pendingHeader = at;
        } else if (code == 0x00) {
            m_unitStart.push_back(m_pendingHeader == kNone ? at : m_pendingHeader);
            m_pendingHeader = kNone;
            m_pictureAt.push_back(at);
            m_delays.push_back(bits(body, 13, 16));
        }
        p += 3;
    }
    m_next = p;
}

void VideoBufferWalker::feed(const std::uint8_t* data, std::size_t size)
{
    m_window.insert(m_window.end(), data, data + size);
    if (m_window.size() <= kLookahead)
        return;
    scan(m_window.size() - kLookahead);
    // Keep what the scan has not passed (a start code it skipped over ends
    // at m_next, so nothing before it is needed again).
    const std::size_t drop = std::min(m_next, m_window.size());
    m_window.erase(m_window.begin(), m_window.begin() + std::ptrdiff_t(drop));
    m_base += drop;
    m_next -= drop;
}

BufferWalk VideoBufferWalker::finish()
{
    scan(m_window.size());
    BufferWalk walk = m_walk;
    if (walk.bitRate <= 0.0 || m_rate <= 0.0 || m_pictureAt.empty())
        return walk;
    walk.parsed = true;
    walk.pictures = int(m_pictureAt.size());

    const double totalBits = 8.0 * double(streamBytes());
    const double r = walk.bitRate;
    const double t0 = 8.0 * double(m_pictureAt[0]) / r + double(m_delays[0]) / kClock;
    walk.lowestFullness = walk.bufferBits;
    for (std::size_t n = 0; n < m_pictureAt.size(); ++n) {
        const double t = t0 + double(n) / m_rate;
        const double arrived = std::min(totalBits, std::floor(r * t));
        const double start = 8.0 * double(m_unitStart[n]);
        const double end =
            n + 1 < m_unitStart.size() ? 8.0 * double(m_unitStart[n + 1]) : totalBits;
        const double before = arrived - start;
        walk.highestFullness = std::max(walk.highestFullness, before);
        if (before > walk.bufferBits) {
            if (walk.overflows++ == 0)
                walk.firstOverflow = int(n);
        }
        if (end > arrived) {
            if (walk.underflows++ == 0)
                walk.firstUnderflow = int(n);
        }
        walk.lowestFullness = std::min(walk.lowestFullness, arrived - end);
        if (n > 0 && m_delays[n] != 0xFFFF) {
            const double derived = (t - 8.0 * double(m_pictureAt[n]) / r) * kClock;
            walk.worstDelayError =
                std::max(walk.worstDelayError, std::abs(derived - double(m_delays[n])));
        }
    }
    return walk;
}

BufferWalk walkVideoBuffer(const std::vector<std::uint8_t>& stream)
{
    VideoBufferWalker walker;
    walker.feed(stream.data(), stream.size());
    return walker.finish();
}

BufferWalk walkVideoBufferFile(const std::string& path)
{
    VideoBufferWalker walker;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (file) {
        std::vector<std::uint8_t> chunk(1 << 16);
        std::size_t got;
        while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0)
            walker.feed(chunk.data(), got);
    }
    return walker.finish();
}

} // namespace kestrel
