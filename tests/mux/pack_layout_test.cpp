// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/mux_test_support.h"
#include "mux/pack_layout.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TimeStampTest, WrapsAt33BitsAndTruncatesTicks)
{
    EXPECT_EQ(TimeStamp::fromTicks(3600.9).value(), 3600u);
    EXPECT_EQ(TimeStamp::fromTicks(-5.0).value(), 0u);
    EXPECT_EQ(TimeStamp::fromTicks(8589934592.0 + 7.5).value(), 7u);
    const TimeStamp nearEnd = TimeStamp::fromValue(TimeStamp::kModulus - 2);
    EXPECT_EQ(nearEnd.high(), 1u);
    EXPECT_EQ(nearEnd.low(), 0xFFFFFFFEu);
    EXPECT_EQ((nearEnd + TimeStamp::fromValue(5)).value(), 3u);
    EXPECT_LT(TimeStamp(0, 0xFFFFFFFF), TimeStamp(1, 0));
}

TEST(PackLayoutTest, TimeStampBytesCarryPrefixAndMarkers)
{
    struct Case {
        unsigned prefix;
        std::uint64_t value;
        Bytes bytes;
    } cases[] = {
        {2, 4, {0x21, 0x00, 0x01, 0x00, 0x09}},
        {2, 0x123456789, {0x29, 0x8D, 0x15, 0xCF, 0x13}},
        {1, 0x100000000, {0x19, 0x00, 0x01, 0x00, 0x01}},
        {3, 0x1FFFFFFFF, {0x3F, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        Bytes out(5);
        putTimeStamp(out.data(), c.prefix, TimeStamp::fromValue(c.value));
        EXPECT_EQ(out, c.bytes) << std::hex << c.value;
    }
}

TEST(PackLayoutTest, PackAndSystemHeadersAreByteExact)
{
    Bytes pack(kPackHeaderSize);
    EXPECT_EQ(buildPackHeader(pack.data(), TimeStamp::fromValue(4), 3537), kPackHeaderSize);
    EXPECT_EQ(pack,
              (Bytes{0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x09, 0x80, 0x1B, 0xA3}));

    Bytes system(kSystemHeaderSize);
    EXPECT_EQ(buildSystemHeader(system.data(), 3537, 46), kSystemHeaderSize);
    EXPECT_EQ(system, (Bytes{0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0x1B, 0xA3, 0x07, 0xE1, 0xFF,
                             0xC0, 0xC0, 0x20, 0xE0, 0xE0, 0x2E}));
    buildSystemHeader(system.data(), 3528, 40);
    EXPECT_EQ(system, (Bytes{0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0x1B, 0x91, 0x07, 0xE1, 0xFF,
                             0xC0, 0xC0, 0x20, 0xE0, 0xE0, 0x28}));
}

TEST(PackLayoutTest, PacketHeadersAreAlways21Bytes)
{
    PacketHeader video;
    video.streamId = kVideoStreamId;
    video.bufferField = true;
    video.bufferScale = 1;
    video.bufferSize = 46;
    video.pts = TimeStamp::fromValue(4);
    video.dts = TimeStamp::fromValue(0x100000000);
    PacketHeader audio = video;
    audio.streamId = kAudioStreamId;
    audio.bufferScale = 0;
    audio.bufferSize = 32;
    const Bytes ptsBytes{0x21, 0x00, 0x01, 0x00, 0x09};

    struct Case {
        const char* name;
        PacketHeader header;
        PacketStamps stamps;
        Bytes expectedAfterLength;
    } cases[] = {
        {"video I/P",
         video,
         PacketStamps::PtsDts,
         {0xFF, 0xFF, 0xFF, 0x60, 0x2E, 0x31, 0x00, 0x01, 0x00, 0x09, 0x19, 0x00, 0x01, 0x00,
          0x01}},
        {"video B",
         video,
         PacketStamps::Pts,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x60, 0x2E, 0x21, 0x00, 0x01, 0x00,
          0x09}},
        {"video no stamp",
         video,
         PacketStamps::None,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x60, 0x2E,
          0x0F}},
        {"audio",
         audio,
         PacketStamps::Pts,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x20, 0x21, 0x00, 0x01, 0x00,
          0x09}},
        {"padding",
         PacketHeader{},
         PacketStamps::None,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0x0F}},
    };
    for (Case& c : cases) {
        c.header.stamps = c.stamps;
        Bytes out(kPacketHeaderSize);
        ASSERT_EQ(buildPacketHeader(out.data(), c.header, 1997, standardStuffing(c.header)),
                  kPacketHeaderSize)
            << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 6),
                  (Bytes{0x00, 0x00, 0x01, c.header.streamId, 0x07, 0xDC}))
            << c.name; // 1997 + 15
        EXPECT_EQ(Bytes(out.begin() + 6, out.end()), c.expectedAfterLength) << c.name;
    }
}

// Every sector keeps its full size, however short its packet is, and a
// reader finds exactly the payload in it.
TEST(PackLayoutTest, ShortPacketsStillFillTheSector)
{
    for (const MuxFormat& format : {MuxFormat::normal(), MuxFormat::videoCd()}) {
        const std::size_t pds = format.packetDataSize;
        Bytes source(pds);
        for (std::size_t i = 0; i < pds; ++i)
            source[i] = std::uint8_t(i * 7 + 3);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fwrite(source.data(), 1, pds, file.get()), pds);

        for (bool firstPack : {false, true}) {
            for (PacketStamps stamps :
                 {PacketStamps::None, PacketStamps::Pts, PacketStamps::PtsDts}) {
                PacketHeader header;
                header.streamId = kAudioStreamId;
                header.bufferField = true;
                header.bufferSize = 32;
                header.stamps = stamps;
                const std::size_t full = packetCapacity(format, header, firstPack);
                for (std::size_t payload : {full, full - 1, full - 3, full - 4, full - 5, full - 6,
                                            full - 7, full - 8, std::size_t(1)}) {
                    std::rewind(file.get());
                    Sector sector;
                    ASSERT_EQ(readSectorPayload(sector, format, file.get(), payload), payload);
                    completeSector(sector, format, TimeStamp::fromValue(4), 3537, header, payload,
                                   false, firstPack);
                    SCOPED_TRACE("payload " + std::to_string(payload) + " stamps " +
                                 std::to_string(int(stamps)) + (firstPack ? " first" : ""));
                    ASSERT_EQ(sector.length, format.sectorSize);
                    EXPECT_EQ(sector.dataBytes, payload);
                    const testing::ParsedStream parsed = testing::parseSystemStream(
                        Bytes(sector.bytes.begin(), sector.bytes.begin() + long(sector.length)));
                    ASSERT_EQ(parsed.error, "");
                    ASSERT_EQ(parsed.packs.size(), 1u);
                    EXPECT_EQ(parsed.packs[0].systemHeader, format.fixedHeaders || firstPack);
                    EXPECT_EQ(parsed.payloads.at(kAudioStreamId),
                              Bytes(source.begin(), source.begin() + long(payload)));
                    EXPECT_EQ(parsed.packs[0].packets[0].hasPts, stamps != PacketStamps::None);
                }
            }
        }
    }
}

// Sectors of 2324 bytes, 75 a second, carry a full-rate Video CD stream pair
// only without the fixed headers: the system header is in the first pack
// alone and a packet header has just the bytes its fields take.
TEST(PackLayoutTest, VideoCdPacketsCarryAllButTheirHeadersBytes)
{
    const MuxFormat format = MuxFormat::videoCd();
    PacketHeader video;
    video.streamId = kVideoStreamId;
    video.bufferField = true;
    video.bufferScale = 1;
    video.bufferSize = 40;
    struct Case {
        PacketStamps stamps;
        bool firstPack;
        std::size_t capacity;
    } cases[] = {
        // 12 pack header, 6 start code, id and length, 2 buffer field, then 1
        // (0F), 5 (PTS) or 10 (PTS and DTS); 18 more for the system header.
        {PacketStamps::None, false, 2303},
        {PacketStamps::Pts, false, 2299},
        {PacketStamps::PtsDts, false, 2294},
        {PacketStamps::PtsDts, true, 2276},
    };
    for (const Case& c : cases) {
        video.stamps = c.stamps;
        SCOPED_TRACE(std::to_string(int(c.stamps)) + (c.firstPack ? " first" : ""));
        ASSERT_EQ(packetCapacity(format, video, c.firstPack), c.capacity);
        Sector sector;
        completeSector(sector, format, TimeStamp::fromValue(4), 3528, video, c.capacity, true,
                       c.firstPack);
        ASSERT_EQ(sector.length, 2324u);
        const std::size_t packet = c.firstPack ? 30 : 12;
        // No stuffing: the buffer field follows the packet length.
        EXPECT_EQ(sector.bytes[packet + 6], 0x60);
        EXPECT_EQ(sector.bytes[packet + 7], 40);
        EXPECT_EQ(std::size_t(sector.bytes[packet + 4]) << 8 | sector.bytes[packet + 5],
                  2324 - packet - 6);
    }
    // The payload nominally carried per sector is the unstamped packet's.
    EXPECT_EQ(format.packetDataSize, 2303u);
    // A padding sector: one padding packet (no buffer field) to the end.
    Sector padding;
    completeSector(padding, format, TimeStamp::fromValue(1204), 3528, PacketHeader{},
                   kMaxSectorSize, true);
    ASSERT_EQ(padding.length, 2324u);
    EXPECT_EQ(Bytes(padding.bytes.begin() + 12, padding.bytes.begin() + 19),
              (Bytes{0x00, 0x00, 0x01, 0xBE, 0x09, 0x02, 0x0F}));
}

TEST(PackLayoutTest, PaddingSectorIsAllFiller)
{
    const MuxFormat format = MuxFormat::normal();
    Sector sector;
    completeSector(sector, format, TimeStamp::fromValue(1046), 3537, PacketHeader{},
                   format.packetDataSize, true);
    ASSERT_EQ(sector.length, 2048u);
    EXPECT_EQ(sector.dataBytes, 0u);
    EXPECT_EQ(Bytes(sector.bytes.begin() + 30, sector.bytes.begin() + 36),
              (Bytes{0x00, 0x00, 0x01, 0xBE, 0x07, 0xDC}));
    EXPECT_EQ(sector.bytes[50], 0x0F);
    for (std::size_t i = 51; i < 2048; ++i)
        ASSERT_EQ(sector.bytes[i], 0xFF) << i;
}

} // namespace
} // namespace kestrel
