// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/pack_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kestrel {

namespace {

constexpr std::size_t kMaxStuffing = 16;
constexpr std::size_t kSmallestPaddingPacket = 7; // start code, id, length, 0F
constexpr std::size_t kPacketStart = kPackHeaderSize + kSystemHeaderSize;
constexpr std::size_t kPayloadStart = kPacketStart + kPacketHeaderSize;

std::size_t stampBytes(PacketStamps stamps)
{
    switch (stamps) {
    case PacketStamps::Pts:
        return 5;
    case PacketStamps::PtsDts:
        return 10;
    case PacketStamps::None:
        break;
    }
    return 1;
}

void putPaddingPacket(std::uint8_t* out, std::size_t size)
{
    const std::size_t length = size - 6;
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = kPaddingStreamId;
    out[4] = std::uint8_t(length >> 8);
    out[5] = std::uint8_t(length);
    out[6] = 0x0F;
    std::memset(out + 7, 0xFF, size - 7);
}

} // namespace

void putTimeStamp(std::uint8_t* out, unsigned prefix, TimeStamp value)
{
    const std::uint64_t v = value.value();
    out[0] = std::uint8_t((prefix << 4) | ((v >> 30) & 0x7) << 1 | 1);
    out[1] = std::uint8_t(v >> 22);
    out[2] = std::uint8_t(((v >> 15) & 0x7F) << 1 | 1);
    out[3] = std::uint8_t(v >> 7);
    out[4] = std::uint8_t((v & 0x7F) << 1 | 1);
}

void putMuxRate(std::uint8_t* out, std::uint32_t muxRate)
{
    out[0] = std::uint8_t(0x80 | ((muxRate >> 15) & 0x7F));
    out[1] = std::uint8_t(muxRate >> 7);
    out[2] = std::uint8_t((muxRate << 1) | 1);
}

std::size_t buildPackHeader(std::uint8_t* out, TimeStamp scr, std::uint32_t muxRate)
{
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = 0xBA;
    putTimeStamp(out + 4, 0x2, scr);
    putMuxRate(out + 9, muxRate);
    return kPackHeaderSize;
}

std::size_t buildSystemHeader(std::uint8_t* out, std::uint32_t muxRate, std::uint32_t videoBufferKb)
{
    const std::uint8_t fixed[] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C};
    std::memcpy(out, fixed, sizeof fixed);
    putMuxRate(out + 6, muxRate);             // rate bound
    out[9] = (1 << 2) | (1 << 1) | 1;         // audio bound 1, fixed rate, constrained
    out[10] = (1 << 7) | (1 << 6) | 0x20 | 1; // audio and video locked, video bound 1
    out[11] = 0xFF;
    // Audio: buffer bound 32 units of 128 bytes; video: in units of 1024 bytes.
    out[12] = kAudioStreamId;
    out[13] = 0xC0 | (0 << 5) | (32 >> 8);
    out[14] = 32;
    out[15] = kVideoStreamId;
    out[16] = std::uint8_t(0xC0 | (1 << 5) | ((videoBufferKb >> 8) & 0x1F));
    out[17] = std::uint8_t(videoBufferKb);
    return kSystemHeaderSize;
}

std::size_t standardStuffing(const PacketHeader& header)
{
    return 15 - (header.bufferField ? 2 : 0) - stampBytes(header.stamps);
}

std::size_t buildPacketHeader(std::uint8_t* out, const PacketHeader& header,
                              std::size_t payloadBytes, std::size_t stuffing)
{
    const std::size_t fields = stuffing + (header.bufferField ? 2 : 0) + stampBytes(header.stamps);
    const std::size_t length = fields + payloadBytes;
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = header.streamId;
    out[4] = std::uint8_t(length >> 8);
    out[5] = std::uint8_t(length);
    std::size_t at = 6;
    std::memset(out + at, 0xFF, stuffing);
    at += stuffing;
    if (header.bufferField) {
        out[at++] =
            std::uint8_t(0x40 | (header.bufferScale << 5) | ((header.bufferSize >> 8) & 0x1F));
        out[at++] = std::uint8_t(header.bufferSize);
    }
    switch (header.stamps) {
    case PacketStamps::None:
        out[at++] = 0x0F;
        break;
    case PacketStamps::Pts:
        putTimeStamp(out + at, 0x2, header.pts);
        at += 5;
        break;
    case PacketStamps::PtsDts:
        putTimeStamp(out + at, 0x3, header.pts);
        putTimeStamp(out + at + 5, 0x1, header.dts);
        at += 10;
        break;
    }
    return at;
}

std::size_t readSectorPayload(Sector& sector, const MuxFormat& format, std::FILE* file,
                              std::size_t maxPayload)
{
    const std::size_t want = std::min<std::size_t>(maxPayload, format.packetDataSize);
    if (!file || want == 0)
        return 0;
    return std::fread(sector.bytes.data() + kPayloadStart, 1, want, file);
}

std::size_t readSectorPayloadAt(Sector& sector, const MuxFormat& format, int fd,
                                std::uint64_t offset, std::size_t maxPayload)
{
    const std::size_t want = std::min<std::size_t>(maxPayload, format.packetDataSize);
    std::size_t got = 0;
    while (fd >= 0 && got < want) {
        const ssize_t read =
            ::pread(fd, sector.bytes.data() + kPayloadStart + got, want - got, off_t(offset + got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            break;
        got += std::size_t(read);
    }
    return got;
}

std::size_t packetCapacity(const MuxFormat& format, const PacketHeader& header, bool firstPack)
{
    if (format.fixedHeaders)
        return format.packetDataSize;
    const std::size_t headers = kPackHeaderSize + (firstPack ? kSystemHeaderSize : 0) + 6 +
                                (header.bufferField ? 2 : 0) + stampBytes(header.stamps);
    return format.sectorSize > headers ? format.sectorSize - headers : 0;
}

void completeSector(Sector& sector, const MuxFormat& format, TimeStamp scr, std::uint32_t muxRate,
                    const PacketHeader& header, std::size_t payloadBytes, bool fillPayload,
                    bool firstPack)
{
    std::uint8_t* out = sector.bytes.data();
    const std::size_t capacity = packetCapacity(format, header, firstPack);
    const std::size_t got = std::min(payloadBytes, capacity);
    if (fillPayload)
        std::memset(out + kPayloadStart, 0xFF, got);

    const std::size_t missing = capacity - got;
    const std::size_t usual = format.fixedHeaders ? standardStuffing(header) : 0;
    std::size_t stuffing = usual;
    std::size_t padding = 0;
    if (missing >= kSmallestPaddingPacket) {
        padding = missing;
    } else if (stuffing + missing <= kMaxStuffing) {
        stuffing += missing;
    } else {
        stuffing -= kSmallestPaddingPacket - missing;
        padding = kSmallestPaddingPacket;
    }

    const bool systemHeader = format.fixedHeaders || firstPack;
    const std::size_t packetStart = kPackHeaderSize + (systemHeader ? kSystemHeaderSize : 0);
    // Where the payload goes once the headers are known; it was read to
    // kPayloadStart. Move it first: a longer header would overwrite its start.
    const std::size_t fields = (header.bufferField ? 2 : 0) + stampBytes(header.stamps);
    const std::size_t headerEnd = packetStart + 6 + stuffing + fields;
    if (headerEnd != kPayloadStart)
        std::memmove(out + headerEnd, out + kPayloadStart, got);
    buildPackHeader(out, scr, muxRate);
    if (systemHeader)
        buildSystemHeader(out + kPackHeaderSize, muxRate, format.videoBufferKb);
    buildPacketHeader(out + packetStart, header, got, stuffing);
    std::size_t end = headerEnd + got;
    if (padding != 0) {
        putPaddingPacket(out + end, padding);
        end += padding;
    }
    sector.length = end;
    sector.dataBytes = fillPayload ? 0 : got;
}

} // namespace kestrel
