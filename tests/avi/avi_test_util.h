// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers shared by the AVI tests: whole-file I/O, a RIFF builder for
// hand-made (and deliberately broken) files, and DIB row access.
#pragma once

#include "avi/avi_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace kestrel::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeFileBytes(const std::string& path, const Bytes& data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
}

inline void writeFileBytes(const std::string& path, const Bytes& data)
{
    writeFileBytes(path, data, data.size());
}

inline void put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b.push_back(std::uint8_t(v >> (8 * i)));
    }
}
inline void put16(Bytes& b, std::uint16_t v)
{
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
inline std::uint32_t get32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
inline void set32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    }
}

inline std::uint32_t fcc(const char* s)
{
    return fourCc(s[0], s[1], s[2], s[3]);
}

// A chunk with its pad byte.
inline Bytes chunk(const char* id, const Bytes& body)
{
    Bytes b;
    put32(b, fcc(id));
    put32(b, std::uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() & 1) {
        b.push_back(0);
    }
    return b;
}

inline Bytes list(const char* id, const char* type, std::initializer_list<Bytes> children)
{
    Bytes body;
    put32(body, fcc(type));
    for (const auto& c : children) {
        body.insert(body.end(), c.begin(), c.end());
    }
    return chunk(id, body);
}

inline Bytes avih(std::uint32_t frames, std::uint32_t width, std::uint32_t height,
                  std::uint32_t streams)
{
    Bytes b;
    put32(b, 66666);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0x10);
    put32(b, frames);
    put32(b, 0);
    put32(b, streams);
    put32(b, 0);
    put32(b, width);
    put32(b, height);
    b.resize(56, 0);
    return chunk("avih", b);
}

inline Bytes strh(const char* type, std::uint32_t scale, std::uint32_t rate, std::uint32_t length,
                  std::uint32_t sampleSize = 0)
{
    Bytes b;
    put32(b, fcc(type));
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, scale);
    put32(b, rate);
    put32(b, 0);
    put32(b, length);
    put32(b, 0);
    put32(b, 0xFFFFFFFFu);
    put32(b, sampleSize);
    b.resize(56, 0);
    return chunk("strh", b);
}

inline Bytes bitmapFormat(std::int32_t width, std::int32_t height, int bits,
                          std::uint32_t compression = 0)
{
    Bytes b;
    put32(b, 40);
    put32(b, std::uint32_t(width));
    put32(b, std::uint32_t(height));
    put16(b, 1);
    put16(b, std::uint16_t(bits));
    put32(b, compression);
    b.resize(40, 0);
    return chunk("strf", b);
}

inline Bytes pcmFormat(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    Bytes b;
    const std::uint16_t align = std::uint16_t(channels * bits / 8);
    put16(b, 1);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    return chunk("strf", b);
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const auto& p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// Row y (0 = bottom) of a packed DIB returned by a frame reader.
inline const std::uint8_t* dibRow(const std::uint8_t* dib, int y)
{
    std::uint32_t headerSize, clrUsed;
    std::int32_t width;
    std::uint16_t bits;
    std::memcpy(&headerSize, dib, 4);
    std::memcpy(&width, dib + 4, 4);
    std::memcpy(&bits, dib + 14, 2);
    std::memcpy(&clrUsed, dib + 32, 4);
    std::size_t palette = 0;
    if (bits <= 8) {
        palette = 4 * std::size_t(clrUsed ? clrUsed : (1u << bits));
    }
    const std::size_t stride = ((std::size_t(width) * bits + 31) / 32) * 4;
    return dib + headerSize + palette + std::size_t(y) * stride;
}

inline BitmapInfoHeader dibHeader(const std::uint8_t* dib)
{
    BitmapInfoHeader h;
    std::memcpy(&h, dib, sizeof h);
    return h;
}

} // namespace kestrel::testing
