// SPDX-License-Identifier: GPL-2.0-or-later
// RIFF basics shared by the AVI reader and writer: little-endian fields, the
// chunk ids in use and a checked chunk-header reader.
#pragma once

#include "avi/avi_file.h"
#include "avi/avi_source.h"

#include <cstdint>

namespace kestrel {

inline std::uint16_t le16(const std::uint8_t* p)
{
    return std::uint16_t(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline std::uint64_t le64(const std::uint8_t* p)
{
    return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}
inline void putLe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = std::uint8_t(v >> (8 * i));
    }
}
inline void putLe64(std::uint8_t* p, std::uint64_t v)
{
    putLe32(p, std::uint32_t(v));
    putLe32(p + 4, std::uint32_t(v >> 32));
}

inline constexpr std::uint32_t kFccRiff = fourCc('R', 'I', 'F', 'F');
inline constexpr std::uint32_t kFccList = fourCc('L', 'I', 'S', 'T');
inline constexpr std::uint32_t kFccAvi = fourCc('A', 'V', 'I', ' ');
inline constexpr std::uint32_t kFccAvix = fourCc('A', 'V', 'I', 'X');
inline constexpr std::uint32_t kFccHdrl = fourCc('h', 'd', 'r', 'l');
inline constexpr std::uint32_t kFccStrl = fourCc('s', 't', 'r', 'l');
inline constexpr std::uint32_t kFccOdml = fourCc('o', 'd', 'm', 'l');
inline constexpr std::uint32_t kFccDmlh = fourCc('d', 'm', 'l', 'h');
inline constexpr std::uint32_t kFccMovi = fourCc('m', 'o', 'v', 'i');
inline constexpr std::uint32_t kFccRec = fourCc('r', 'e', 'c', ' ');
inline constexpr std::uint32_t kFccAvih = fourCc('a', 'v', 'i', 'h');
inline constexpr std::uint32_t kFccStrh = fourCc('s', 't', 'r', 'h');
inline constexpr std::uint32_t kFccStrf = fourCc('s', 't', 'r', 'f');
inline constexpr std::uint32_t kFccIndx = fourCc('i', 'n', 'd', 'x');
inline constexpr std::uint32_t kFccVprp = fourCc('v', 'p', 'r', 'p');
inline constexpr std::uint32_t kFccIdx1 = fourCc('i', 'd', 'x', '1');
inline constexpr std::uint32_t kFccJunk = fourCc('J', 'U', 'N', 'K');

struct RiffChunk {
    std::uint32_t id = 0;
    std::uint32_t size = 0;
    std::uint32_t listType = 0; // for RIFF and LIST chunks, 0 otherwise
    std::uint64_t dataBegin = 0;
    std::uint64_t dataEnd = 0; // clamped to the enclosing end
    std::uint64_t next = 0;    // the following chunk (after the pad byte)
    bool whole = false;        // the chunk's data lies within the enclosing end
};

// Reads the header of the chunk at pos inside [.., end). False when the
// header itself does not fit or cannot be read.
inline bool readRiffChunk(AviByteSource& src, std::uint64_t pos, std::uint64_t end, RiffChunk& c)
{
    std::uint8_t h[12];
    if (pos > end || end - pos < 8 || !src.readAt(pos, h, 8)) {
        return false;
    }
    c.id = le32(h);
    c.size = le32(h + 4);
    c.dataBegin = pos + 8;
    const std::uint64_t realEnd = c.dataBegin + c.size;
    c.whole = realEnd <= end;
    c.dataEnd = c.whole ? realEnd : end;
    c.next = realEnd + (c.size & 1);
    c.listType = 0;
    if ((c.id == kFccList || c.id == kFccRiff) && c.size >= 4 && end - pos >= 12 &&
        src.readAt(pos + 8, h + 8, 4)) {
        c.listType = le32(h + 8);
    }
    return true;
}

} // namespace kestrel
