// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/buffer_walk.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace kestrel {

namespace {

constexpr double kClock = 90000.0;

double pictureRate(int code)
{
    static constexpr double kRates[9] = {0.0,  24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0,
                                         50.0, 60000.0 / 1001.0, 60.0};
    return code >= 1 && code <= 8 ? kRates[code] : 0.0;
}

// Reads n bits from byte position p (p points just past a start code).
std::uint32_t bits(const std::vector<std::uint8_t>& s, std::size_t p, int first, int n)
{
    std::uint32_t v = 0;
    for (int b = first; b < first + n; ++b) {
        const std::size_t byte = p + std::size_t(b / 8);
        const int bit = byte < s.size() ? (s[byte] >> (7 - b % 8)) & 1 : 0;
        v = (v << 1) | std::uint32_t(bit);
    }
    return v;
}

} // namespace

BufferWalk walkVideoBuffer(const std::vector<std::uint8_t>& s)
{
    BufferWalk walk;
    double rate = 0.0;
    std::vector<std::size_t> unitStart; // byte where each picture's headers begin
    std::vector<std::size_t> pictureAt; // byte of each picture start code
    std::vector<std::uint32_t> delays;  // vbv_delay of each picture
    std::size_t pendingHeader = std::size_t(-1);
    for (std::size_t p = 0; p + 3 < s.size(); ++p) {
        if (s[p] != 0 || s[p + 1] != 0 || s[p + 2] != 1)
            continue;
        const std::uint8_t code = s[p + 3];
        const std::size_t body = p + 4;
        if (code == 0xB3) {
            if (walk.bitRate == 0.0) {
                walk.bitRate = 400.0 * bits(s, body, 32, 18);
                walk.bufferBits = 16384.0 * bits(s, body, 51, 10);
                rate = pictureRate(int(bits(s, body, 28, 4)));
            }
            if (pendingHeader == std::size_t(-1))
                pendingHeader = p;
        } else if (code == 0xB8) {
            if (pendingHeader == std::size_t(-1))
                pendingHeader = p;
        } else if (code == 0x00) {
            unitStart.push_back(pendingHeader == std::size_t(-1) ? p : pendingHeader);
            pendingHeader = std::size_t(-1);
            pictureAt.push_back(p);
            delays.push_back(bits(s, body, 13, 16));
        }
        p += 3;
    }
    if (walk.bitRate <= 0.0 || rate <= 0.0 || pictureAt.empty())
        return walk;
    walk.parsed = true;
    walk.pictures = int(pictureAt.size());

    const double totalBits = 8.0 * double(s.size());
    const double r = walk.bitRate;
    const double t0 = 8.0 * double(pictureAt[0]) / r + double(delays[0]) / kClock;
    walk.lowestFullness = walk.bufferBits;
    for (std::size_t n = 0; n < pictureAt.size(); ++n) {
        const double t = t0 + double(n) / rate;
        const double arrived = std::min(totalBits, std::floor(r * t));
        const double start = 8.0 * double(unitStart[n]);
        const double end = n + 1 < unitStart.size() ? 8.0 * double(unitStart[n + 1]) : totalBits;
        const double before = arrived - start;
        walk.highestFullness = std::max(walk.highestFullness, before);
        if (before > walk.bufferBits)
            ++walk.overflows;
        if (end > arrived)
            ++walk.underflows;
        walk.lowestFullness = std::min(walk.lowestFullness, arrived - end);
        if (n > 0 && delays[n] != 0xFFFF) {
            const double derived = (t - 8.0 * double(pictureAt[n]) / r) * kClock;
            walk.worstDelayError =
                std::max(walk.worstDelayError, std::abs(derived - double(delays[n])));
        }
    }
    return walk;
}

BufferWalk walkVideoBufferFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    return walkVideoBuffer(bytes);
}

} // namespace kestrel
