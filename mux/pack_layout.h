// SPDX-License-Identifier: GPL-2.0-or-later
// Byte layout of the system stream: pack header, system header, packets and
// whole sectors (one pack each), as ISO/IEC 11172-1 defines them.
#pragma once

#include "mux/time_stamp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kestrel {

inline constexpr std::size_t kPackHeaderSize = 12;
inline constexpr std::size_t kSystemHeaderSize = 18;
inline constexpr std::size_t kPacketHeaderSize = 21; // start code, id, length and 15 more
inline constexpr std::size_t kMaxSectorSize = 4096;
inline constexpr std::uint8_t kVideoStreamId = 0xE0;
inline constexpr std::uint8_t kAudioStreamId = 0xC0;
inline constexpr std::uint8_t kPaddingStreamId = 0xBE;
inline constexpr std::uint8_t kEndCode[4] = {0x00, 0x00, 0x01, 0xB9};

struct MuxFormat {
    std::uint32_t sectorSize = 2048;
    std::uint32_t packetDataSize = 2048 - 51;
    std::uint32_t videoBufferKb = 46; // units of 1024 bytes
    std::uint32_t audioBufferBytes = 4096;
    std::uint32_t fixedMuxRate = 0; // units of 50 bytes/s; 0 = derived from the streams
    // Sectors a second the stream is delivered at, when a drive sets the
    // pace rather than the mux rate (a Video CD drive reads 75: the clock
    // advances 1200 ticks a sector, not the 1185.7 of the nominal rate).
    std::uint32_t sectorsPerSecond = 0;
    // The end code takes the last 4 bytes of the last sector, so that the
    // file stays a whole number of sectors (disc images are made of them).
    bool endCodeInLastSector = false;
    // Every pack repeats the system header and every packet header is
    // stuffed to the same 21 bytes, so that all packets carry packetDataSize
    // bytes. Otherwise only the first pack has a system header, packet
    // headers take only the bytes their fields need, and packetDataSize is
    // what a packet with a buffer field and no time stamp carries; the 51
    // bytes of fixed headers would leave a Video CD's 75 sectors a second
    // short of a full-rate stream pair.
    bool fixedHeaders = true;

    static MuxFormat normal() { return MuxFormat(); }
    static MuxFormat videoCd()
    {
        return MuxFormat{2324, 2324 - kPackHeaderSize - 6 - 2 - 1, 40, 4096, 3528, 75, true, false};
    }
    std::uint32_t videoBufferBytes() const { return videoBufferKb * 1024; }
    // Bytes a second on the clock of the packs' SCRs, given the mux rate.
    double clockBytesPerSecond(std::uint32_t muxRate) const
    {
        return sectorsPerSecond != 0 ? double(sectorsPerSecond) * sectorSize : muxRate * 50.0;
    }
};

enum class PacketStamps { None, Pts, PtsDts };

struct PacketHeader {
    std::uint8_t streamId = kPaddingStreamId;
    bool bufferField = false;
    std::uint8_t bufferScale = 0; // 0: units of 128 bytes, 1: of 1024 bytes
    std::uint16_t bufferSize = 0;
    PacketStamps stamps = PacketStamps::None;
    TimeStamp pts;
    TimeStamp dts;
};

// 5 bytes: 4-bit prefix, then the 33-bit value in 3/15/15-bit parts with markers.
void putTimeStamp(std::uint8_t* out, unsigned prefix, TimeStamp value);
// 3 bytes: marker, 22-bit rate in units of 50 bytes/s, marker.
void putMuxRate(std::uint8_t* out, std::uint32_t muxRate);
std::size_t buildPackHeader(std::uint8_t* out, TimeStamp scr, std::uint32_t muxRate);
std::size_t buildSystemHeader(std::uint8_t* out, std::uint32_t muxRate,
                              std::uint32_t videoBufferKb);
// The packet's header up to its payload; stuffing is the number of FF bytes
// after the length field (at most 16). Returns the bytes written.
std::size_t buildPacketHeader(std::uint8_t* out, const PacketHeader& header,
                              std::size_t payloadBytes, std::size_t stuffing);
// The stuffing that makes the packet header 21 bytes long.
std::size_t standardStuffing(const PacketHeader& header);

// Payload bytes a packet with this header carries in a full sector; the
// first pack of a stream also holds the system header.
std::size_t packetCapacity(const MuxFormat& format, const PacketHeader& header, bool firstPack);

struct Sector {
    std::array<std::uint8_t, kMaxSectorSize> bytes{};
    std::size_t length = 0;    // bytes of the sector to write
    std::size_t dataBytes = 0; // stream bytes its packet carries
};

// A sector is made in two steps, because a packet's stamps depend on how
// many bytes the stream file actually delivers: first the payload is read
// into place, then the headers are written around it.
//
// Reads up to min(maxPayload, packetDataSize) bytes; returns how many came.
std::size_t readSectorPayload(Sector& sector, const MuxFormat& format, std::FILE* file,
                              std::size_t maxPayload);
// The same from byte `offset` of the file open as `fd`, whose own offset
// stays where it is (another may be writing through it).
std::size_t readSectorPayloadAt(Sector& sector, const MuxFormat& format, int fd,
                                std::uint64_t offset, std::size_t maxPayload);
// One pack: pack header, the system header where the format wants one, and
// one packet of payloadBytes bytes (those read before, or FF bytes when
// fillPayload is set), at most PacketCapacity. A packet short of data gets a
// few more stuffing bytes or is followed by a padding packet, so the sector
// keeps its full size.
void completeSector(Sector& sector, const MuxFormat& format, TimeStamp scr, std::uint32_t muxRate,
                    const PacketHeader& header, std::size_t payloadBytes, bool fillPayload,
                    bool firstPack = false);

} // namespace kestrel
