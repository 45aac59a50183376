// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/mux_test_support.h"
#include "mux/system_multiplexer.h"
#include "mux/system_stream_writer.h"
#include "pipeline/conversion_context.h"
#include "support/recording_owner.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

TEST(MuxRateTest, FollowsTheLargerVideoRateAndTheSectorShare)
{
    struct Case {
        std::uint32_t headerRate;
        std::uint32_t computedRate;
        std::uint32_t audioIndex;
        bool videoCd;
        std::uint32_t muxRate;
    } cases[] = {
        {2875, 0, 11, false, 3537},    // 1150 kbit/s + 224 kbit/s: 176850 bytes/s
        {2875, 2900, 11, false, 3563}, // the scan found more than the header says
        {3000, 2900, 11, false, 3665},
        {0x3FFFF, 2900, 11, false, 3563}, // "variable": the scanned rate counts
        {2875, 0, 11, true, 3528},        // Video CD is fixed
        {100000 / 400, 0, 1, true, 3528},
    };
    for (const Case& c : cases) {
        VideoStreamInfo video;
        video.bitRate = c.headerRate;
        video.computedBitRate = c.computedRate;
        AudioStreamInfo audio;
        audio.layer = 2;
        audio.bitRateIndex = c.audioIndex;
        const MuxFormat format = c.videoCd ? MuxFormat::videoCd() : MuxFormat::normal();
        EXPECT_EQ(computeMuxRate(video, true, audio, true, format), c.muxRate)
            << c.headerRate << " " << c.computedRate;
    }
    EXPECT_EQ(MuxFormat::normal().packetDataSize, 1997u);
    EXPECT_EQ(MuxFormat::videoCd().packetDataSize, 2303u);
}

TEST(MuxStatusTest, CountsTimeoutsAndRejectsUnknownCodes)
{
    testing::RecordingOwner owner;
    StageReporter reporter(&owner);
    RunCounters counters;
    countMuxStatus(int(MuxStatus::AudioTimedOut), counters, reporter);
    countMuxStatus(int(MuxStatus::VideoTimedOut), counters, reporter);
    countMuxStatus(int(MuxStatus::VideoTimedOut), counters, reporter);
    countMuxStatus(int(MuxStatus::AudioEndedEarly), counters, reporter);
    countMuxStatus(7, counters, reporter);
    EXPECT_EQ(counters.audioTimeouts, 1u);
    EXPECT_EQ(counters.videoTimeouts, 2u);
    ASSERT_EQ(owner.boxes.size(), 1u);
    EXPECT_EQ(owner.boxes[0].text, "\r\nInvalid mplex status message\r\n");
}

struct StreamPair {
    Bytes video;
    Bytes audio;
};

StreamPair makePair(int pictures, std::size_t iBytes, std::size_t pBytes, std::size_t bBytes,
                    std::uint32_t bitRate400 = 2875)
{
    StreamPair pair;
    pair.video = testing::makeVideoStream(
        testing::makeGopPictures(pictures, 15, iBytes, pBytes, bBytes), 4, bitRate400, 15);
    // As many audio frames as the pictures last (30000/1001 pictures per second).
    const int frames = int(pictures * 1001.0 / 30000.0 * 44100.0 / 1152.0) + 1;
    pair.audio = testing::makeAudioStream(frames, 11);
    return pair;
}

class MultiplexerTest : public ::testing::Test {
protected:
    struct Run {
        std::string target;
        testing::ParsedStream parsed;
        SystemStreamResult result;
    };

    Run multiplex(const StreamPair& pair, bool videoCd, const std::string& name = "out")
    {
        const std::string video = m_dir.file(name + ".m1v");
        const std::string audio = m_dir.file(name + ".mp2");
        testing::writeFileBytes(video, pair.video);
        testing::writeFileBytes(audio, pair.audio);
        Run run;
        run.target = m_dir.file(name + ".mpg");
        m_context.owner = &m_owner;
        m_context.settings.videoCdFormat = videoCd ? 1 : 0;
        SystemMultiplexer mux;
        mux.MultiplexStreams(video, audio, run.target, m_context);
        run.result = mux.result();
        run.parsed = testing::parseSystemStream(testing::readFileBytes(run.target));
        return run;
    }

    std::set<std::string> folderEntries() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir.path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    testing::TempDir m_dir;
    testing::RecordingOwner m_owner;
    ConversionContext m_context;
};

// Units of one stream as the scan found them: where each starts and its stamps.
struct UnitStart {
    std::size_t offset;
    std::uint32_t type;
    TimeStamp pts;
    TimeStamp dts;
};

std::vector<UnitStart> scanUnits(const Bytes& stream, bool video, TimeStamp delay)
{
    testing::TempDir dir;
    testing::writeFileBytes(dir.file("in"), stream);
    StageReporter reporter;
    StreamScanner scanner(reporter);
    RecordFile records;
    records.openWrite(dir.file("records"));
    StartupDelay startup;
    if (video) {
        VideoStreamInfo info;
        scanner.scanVideo(dir.file("in"), records, info, startup, stream.size());
    } else {
        AudioStreamInfo info;
        startup.include(3003.0);
        scanner.scanAudio(dir.file("in"), records, info, startup, stream.size());
    }
    records.close();
    records.openRead(dir.file("records"));
    std::vector<UnitStart> starts;
    std::size_t offset = 0;
    if (video) {
        for (VideoAccessUnit unit; records.read(unit); offset += unit.length)
            starts.push_back({offset, unit.type, unit.pts + delay, unit.dts + delay});
    } else {
        for (AudioAccessUnit unit; records.read(unit); offset += unit.length)
            starts.push_back({offset, 0, unit.pts + delay, unit.pts + delay});
    }
    return starts;
}

// A packet carries the stamps of the first unit that starts in it, and a
// packet in which no unit starts carries none.
void expectStampsOnUnitStarts(const testing::ParsedStream& parsed, std::uint8_t id,
                              const std::vector<UnitStart>& units)
{
    std::size_t at = 0;
    std::size_t next = 0;
    int stamped = 0;
    for (const auto& pack : parsed.packs) {
        for (const auto& packet : pack.packets) {
            if (packet.streamId != id)
                continue;
            const std::size_t end = at + packet.payloadSize;
            while (next < units.size() && units[next].offset < at)
                ++next;
            const bool unitStarts = next < units.size() && units[next].offset < end;
            ASSERT_EQ(packet.hasPts, unitStarts) << "payload at " << at;
            if (unitStarts) {
                ++stamped;
                EXPECT_EQ(packet.pts, units[next].pts) << "payload at " << at;
                const bool wantDts = id == 0xE0 && units[next].type != 3;
                ASSERT_EQ(packet.hasDts, wantDts);
                if (wantDts) {
                    EXPECT_EQ(packet.dts, units[next].dts);
                }
                // Data arrives before it is needed when nothing timed out.
                EXPECT_LE(pack.scr, units[next].dts);
            }
            at = end;
        }
    }
    EXPECT_GT(stamped, 0);
}

TEST_F(MultiplexerTest, WritesFullSectorsWithStampsWhereUnitsStart)
{
    const StreamPair pair = makePair(90, 9000, 4000, 1500);
    for (bool videoCd : {false, true}) {
        SCOPED_TRACE(videoCd ? "Video CD" : "normal");
        const MuxFormat format = videoCd ? MuxFormat::videoCd() : MuxFormat::normal();
        const Run run = multiplex(pair, videoCd);
        ASSERT_TRUE(run.result.written);
        EXPECT_EQ(m_owner.boxes.size(), 0u);
        ASSERT_EQ(run.parsed.error, "");
        EXPECT_EQ(run.parsed.endCodes, 1);
        EXPECT_TRUE(run.parsed.endsWithEndCode);
        // A Video CD file is whole sectors: the end code takes the last 4
        // bytes of the last one. Other files end with it after the last.
        const std::size_t packs = run.parsed.packs.size();
        for (std::size_t i = 0; i < packs; ++i) {
            const auto& pack = run.parsed.packs[i];
            const bool last = i + 1 == packs;
            ASSERT_EQ(pack.size, format.sectorSize - (videoCd && last ? 4 : 0)) << "pack " << i;
            // A Video CD repeats no system header after the first pack.
            ASSERT_EQ(pack.systemHeader, !videoCd || i == 0) << "pack " << i;
            ASSERT_EQ(pack.muxRate, run.result.muxRate);
            ASSERT_EQ(pack.packets[0].bufferField, pack.packets[0].streamId != 0xBE);
        }
        EXPECT_EQ(run.result.bytesWritten, packs * format.sectorSize + (videoCd ? 0 : 4));
        EXPECT_EQ(run.result.muxRate, videoCd ? 3528u : 3537u);
        // The clock: a Video CD drive delivers 75 sectors a second (1200
        // ticks each); other streams run at the mux rate.
        const double bytesPerSecond = videoCd ? 75.0 * 2324 : run.result.muxRate * 50.0;
        EXPECT_EQ(run.parsed.packs[0].scr.value(), std::uint64_t(9 * 90000.0 / bytesPerSecond));
        for (std::size_t i = 0; i < packs; ++i) {
            const double bytes = double(i) * format.sectorSize + 9;
            ASSERT_EQ(run.parsed.packs[i].scr.value(),
                      std::uint64_t(bytes * 90000.0 / bytesPerSecond))
                << "pack " << i;
            if (videoCd) {
                ASSERT_EQ(run.parsed.packs[i].scr.value(), 4 + 1200 * i) << "pack " << i;
            }
        }
        EXPECT_EQ(run.parsed.payloads.at(0xE0), pair.video);
        EXPECT_EQ(run.parsed.payloads.at(0xC0), pair.audio);
        EXPECT_EQ(m_context.counters.videoTimeouts, 0u);
        EXPECT_EQ(m_context.counters.audioTimeouts, 0u);

        const TimeStamp delay = TimeStamp::fromTicks(run.result.startupDelayTicks);
        expectStampsOnUnitStarts(run.parsed, 0xE0, scanUnits(pair.video, true, delay));
        expectStampsOnUnitStarts(run.parsed, 0xC0, scanUnits(pair.audio, false, delay));
        // Only the inputs and the target remain: the scratch files are gone.
        EXPECT_EQ(folderEntries(), (std::set<std::string>{"out.m1v", "out.mp2", "out.mpg"}));
    }
}

// Video CD packet headers are only as long as their fields, so a stamped
// packet carries up to 9 bytes less. A unit that ends within those bytes
// ends its packet (the sector is filled up by stuffing or padding), and the
// next unit starts the following packet with its own stamps.
TEST_F(MultiplexerTest, VideoCdUnitEndingInTheStampsBytesEndsItsPacket)
{
    int shortPackets = 0;
    for (std::size_t pBytes = 2290; pBytes < 2310; ++pBytes) {
        SCOPED_TRACE("P pictures of " + std::to_string(pBytes) + " bytes");
        const StreamPair pair = makePair(30, 9000, pBytes, 1500);
        const Run run = multiplex(pair, true);
        ASSERT_EQ(run.parsed.error, "");
        EXPECT_EQ(run.parsed.payloads.at(0xE0), pair.video);
        EXPECT_EQ(run.parsed.payloads.at(0xC0), pair.audio);
        const TimeStamp delay = TimeStamp::fromTicks(run.result.startupDelayTicks);
        expectStampsOnUnitStarts(run.parsed, 0xE0, scanUnits(pair.video, true, delay));
        for (std::size_t i = 0; i + 1 < run.parsed.packs.size(); ++i) {
            const auto& pack = run.parsed.packs[i];
            ASSERT_EQ(pack.size, 2324u);
            const auto& packet = pack.packets[0];
            // An unstamped video packet short of its 2303 bytes, or followed
            // by padding, ended with a unit.
            if (packet.streamId == 0xE0 && !packet.hasPts &&
                (packet.payloadSize < 2303 || pack.packets.size() > 1))
                ++shortPackets;
        }
    }
    EXPECT_GT(shortPackets, 0);
}

TEST_F(MultiplexerTest, StartupDelayCoversTheFirstUnits)
{
    const StreamPair pair = makePair(15, 9000, 4000, 1500);
    const Run run = multiplex(pair, false);
    // 1 audio sector + 5 for the first picture (9000 bytes and headers) + 8.
    const double sectors = 1 + 5 + 8;
    EXPECT_DOUBLE_EQ(run.result.startupDelayTicks, sectors * 2048 / 176850.0 * 90000.0);
}

TEST_F(MultiplexerTest, LateStreamsAreCountedAsTimeouts)
{
    // Far more picture data than the fixed Video CD rate can carry: the video
    // is always behind, so audio that falls due goes out as a timeout (a
    // sector of late video only counts while the audio buffer is full).
    const StreamPair pair = makePair(45, 60000, 30000, 20000);
    const Run run = multiplex(pair, true);
    ASSERT_EQ(run.parsed.error, "");
    EXPECT_GT(m_context.counters.audioTimeouts, 0u);
    EXPECT_EQ(run.parsed.payloads.at(0xE0), pair.video);
    EXPECT_EQ(run.parsed.payloads.at(0xC0), pair.audio);
}

TEST_F(MultiplexerTest, TimeoutsAreCountedForTheStreamThatIsLate)
{
    // Intra pictures larger than the Video CD's video buffer: the head of
    // each fills the buffer and waits for its decoding time, so the rest
    // arrives late while the buffer has no room. A sector the audio gets
    // then while it is itself in time counts against the video.
    const StreamPair pair = makePair(90, 60000, 500, 500);
    const Run run = multiplex(pair, true);
    ASSERT_EQ(run.parsed.error, "");
    EXPECT_EQ(run.parsed.payloads.at(0xE0), pair.video);
    EXPECT_EQ(run.parsed.payloads.at(0xC0), pair.audio);
    const testing::ArrivalCheck arrival = testing::checkArrival(run.parsed, 75.0 * 2324);
    EXPECT_GT(arrival.streams.at(0xE0).late, 0u);
    EXPECT_EQ(arrival.streams.at(0xC0).late, 0u);
    EXPECT_GT(m_context.counters.videoTimeouts, 0u);
}

// Nearly static video next to 384 kbit/s audio: the video buffer could hold
// many seconds of pictures, but no packet goes out more than a second before
// its unit is decoded while the other stream has data, so both streams
// appear in the first second of the file.
TEST_F(MultiplexerTest, NoPacketLeadsItsUnitByMoreThanASecond)
{
    StreamPair pair;
    pair.video =
        testing::makeVideoStream(testing::makeGopPictures(300, 15, 3000, 60, 40), 4, 2875, 15);
    pair.audio = testing::makeAudioStream(int(300 * 1001.0 / 30000.0 * 44100.0 / 1152.0) + 1, 14);
    for (bool videoCd : {false, true}) {
        SCOPED_TRACE(videoCd ? "Video CD" : "normal");
        const Run run = multiplex(pair, videoCd);
        ASSERT_EQ(run.parsed.error, "");
        EXPECT_EQ(run.parsed.payloads.at(0xE0), pair.video);
        EXPECT_EQ(run.parsed.payloads.at(0xC0), pair.audio);
        EXPECT_EQ(m_context.counters.videoTimeouts + m_context.counters.audioTimeouts, 0u);

        const TimeStamp delay = TimeStamp::fromTicks(run.result.startupDelayTicks);
        const std::map<std::uint8_t, std::vector<UnitStart>> units = {
            {0xE0, scanUnits(pair.video, true, delay)},
            {0xC0, scanUnits(pair.audio, false, delay)}};
        std::map<std::uint8_t, std::size_t> lastPack;
        for (std::size_t i = 0; i < run.parsed.packs.size(); ++i)
            for (const auto& packet : run.parsed.packs[i].packets)
                lastPack[packet.streamId] = i;

        std::map<std::uint8_t, std::size_t> at;
        std::map<std::uint8_t, double> worstLead;
        std::set<std::uint8_t> inFirstSecond;
        const TimeStamp firstScr = run.parsed.packs.front().scr;
        for (std::size_t i = 0; i < run.parsed.packs.size(); ++i) {
            const auto& pack = run.parsed.packs[i];
            for (const auto& packet : pack.packets) {
                if (packet.streamId == 0xBE)
                    continue;
                const std::uint8_t other = packet.streamId == 0xE0 ? 0xC0 : 0xE0;
                const auto& list = units.at(packet.streamId);
                std::size_t& offset = at[packet.streamId];
                // The unit the packet's first byte belongs to.
                std::size_t u = 0;
                while (u + 1 < list.size() && list[u + 1].offset <= offset)
                    ++u;
                const double lead = double(list[u].dts.value()) - double(pack.scr.value());
                if (i < lastPack[other]) {
                    ASSERT_LE(lead, 90000.0) << "pack " << i << " stream " << int(packet.streamId);
                    worstLead[packet.streamId] = std::max(worstLead[packet.streamId], lead);
                }
                if (pack.scr.value() < firstScr.value() + 90000)
                    inFirstSecond.insert(packet.streamId);
                offset += packet.payloadSize;
            }
        }
        EXPECT_EQ(inFirstSecond, (std::set<std::uint8_t>{0xC0, 0xE0}));
        std::printf("largest lead: video %.3f s, audio %.3f s\n", worstLead[0xE0] / 90000.0,
                    worstLead[0xC0] / 90000.0);
    }
}

TEST_F(MultiplexerTest, FullBuffersAreWaitedOutWithPadding)
{
    // A rate far above what the pictures need: the buffers fill long before
    // their data is due, and padding keeps the clock going.
    const StreamPair pair = makePair(60, 2000, 800, 300, 20000);
    const Run run = multiplex(pair, false);
    ASSERT_EQ(run.parsed.error, "");
    EXPECT_GT(run.result.paddingSectors, 0u);
    EXPECT_EQ(m_context.counters.videoTimeouts + m_context.counters.audioTimeouts, 0u);
    std::size_t padding = 0;
    for (const auto& pack : run.parsed.packs)
        padding += pack.packets.size() == 1 && pack.packets[0].streamId == 0xBE;
    EXPECT_EQ(padding, run.result.paddingSectors);
    EXPECT_EQ(run.parsed.payloads.at(0xE0), pair.video);
}

TEST_F(MultiplexerTest, TimeoutCountersStartAtZero)
{
    m_context.counters.videoTimeouts = 5;
    m_context.counters.audioTimeouts = 6;
    multiplex(makePair(15, 3000, 1000, 500), false);
    EXPECT_EQ(m_context.counters.videoTimeouts, 0u);
    EXPECT_EQ(m_context.counters.audioTimeouts, 0u);
}

TEST_F(MultiplexerTest, FailuresWriteNothingAndLeaveNoScratchFiles)
{
    const StreamPair pair = makePair(15, 3000, 1000, 500);
    testing::writeFileBytes(m_dir.file("in.m1v"), pair.video);
    testing::writeFileBytes(m_dir.file("in.mp2"), pair.audio);
    fs::create_directory(m_dir.path() / "folder.mpg");
    struct Case {
        const char* name;
        std::string video;
        std::string audio;
        std::string target;
        std::string box;
    } cases[] = {
        {"missing audio", m_dir.file("in.m1v"), m_dir.file("none.mp2"), m_dir.file("a.mpg"),
         "File " + m_dir.file("none.mp2") + " not found.\r\n"},
        {"missing video", m_dir.file("none.m1v"), m_dir.file("in.mp2"), m_dir.file("b.mpg"),
         "File " + m_dir.file("none.m1v") + " not found.\r\n"},
        {"target is a folder", m_dir.file("in.m1v"), m_dir.file("in.mp2"), m_dir.file("folder.mpg"),
         "Could not create \"" + m_dir.file("folder.mpg") + "\".\r\n"},
    };
    const std::set<std::string> before = folderEntries();
    for (const Case& c : cases) {
        testing::RecordingOwner owner;
        ConversionContext context;
        context.owner = &owner;
        SystemMultiplexer mux;
        mux.MultiplexStreams(c.video, c.audio, c.target, context);
        ASSERT_FALSE(owner.boxes.empty()) << c.name;
        EXPECT_EQ(owner.boxes[0].text, c.box) << c.name;
        EXPECT_TRUE(owner.closePending.load()) << c.name;
        EXPECT_FALSE(mux.result().written) << c.name;
        EXPECT_EQ(folderEntries(), before) << c.name;
    }

    // A target folder that does not exist: not even the scratch files can be made.
    testing::RecordingOwner owner;
    ConversionContext context;
    context.owner = &owner;
    SystemMultiplexer mux;
    mux.MultiplexStreams(m_dir.file("in.m1v"), m_dir.file("in.mp2"), m_dir.file("no/such.mpg"),
                         context);
    ASSERT_FALSE(owner.boxes.empty());
    EXPECT_EQ(owner.boxes[0].text.rfind("Could not create \"", 0), 0u);
    EXPECT_EQ(folderEntries(), before);
}

// Presses Stop when a given line is logged.
class StoppingOwner : public testing::RecordingOwner {
public:
    explicit StoppingOwner(std::string line) : m_line(std::move(line)) {}
    void onLogLine(const std::string& line, MessageId id) override
    {
        RecordingOwner::onLogLine(line, id);
        if (line == m_line)
            requestStop();
    }

private:
    std::string m_line;
};

TEST_F(MultiplexerTest, AStopDuringEitherScanLeavesNoTarget)
{
    const StreamPair pair = makePair(300, 3000, 1000, 500);
    testing::writeFileBytes(m_dir.file("in.m1v"), pair.video);
    testing::writeFileBytes(m_dir.file("in.mp2"), pair.audio);
    struct Case {
        const char* stopAt;
    } cases[] = {
        {"scanning Video stream"}, // the event is swallowed by the video scan's poll
        {"scanning Audio stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopAt);
        StoppingOwner owner(c.stopAt);
        ConversionContext context;
        context.owner = &owner;
        SystemMultiplexer mux;
        const std::string target = m_dir.file("stopped.mpg");
        mux.MultiplexStreams(m_dir.file("in.m1v"), m_dir.file("in.mp2"), target, context);
        // A stopped run keeps no target, complete-looking or cut short.
        EXPECT_FALSE(mux.result().written);
        EXPECT_TRUE(owner.stopRequested.load());
        EXPECT_EQ(folderEntries(), (std::set<std::string>{"in.m1v", "in.mp2"}));
    }
}

TEST_F(MultiplexerTest, StreamsShorterThanTheirRecordsEndTheLoop)
{
    // Scan the full streams, then cut the files before the packs are written.
    const StreamPair pair = makePair(30, 3000, 1000, 500);
    struct Case {
        const char* name;
        std::size_t videoCut;
        std::size_t audioCut;
    } cases[] = {
        {"video cut", 5000, 0},
        {"audio cut", 0, 3000},
        {"video empty", pair.video.size(), 0},
        {"both cut", 4000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::writeFileBytes(dir.file("v"), pair.video);
        testing::writeFileBytes(dir.file("a"), pair.audio);
        StageReporter reporter;
        StreamScanner scanner(reporter);
        SystemStreamInputs inputs;
        inputs.videoPath = dir.file("v");
        inputs.videoRecordsPath = dir.file("tmp_v");
        inputs.audioPath = dir.file("a");
        inputs.audioRecordsPath = dir.file("tmp_a");
        inputs.videoPresent = inputs.audioPresent = true;
        StartupDelay delay;
        RecordFile records;
        records.openWrite(inputs.videoRecordsPath);
        scanner.scanVideo(inputs.videoPath, records, inputs.video, delay, pair.video.size());
        records.close();
        records.openWrite(inputs.audioRecordsPath);
        scanner.scanAudio(inputs.audioPath, records, inputs.audio, delay, pair.audio.size());
        records.close();
        const Bytes video(pair.video.begin(), pair.video.end() - long(c.videoCut));
        const Bytes audio(pair.audio.begin(), pair.audio.end() - long(c.audioCut));
        testing::writeFileBytes(inputs.videoPath, video);
        testing::writeFileBytes(inputs.audioPath, audio);

        RunCounters counters;
        const SystemStreamResult result =
            writeSystemStream(inputs, dir.file("out.mpg"), MuxFormat::normal(), counters, reporter);
        ASSERT_TRUE(result.written);
        const auto parsed = testing::parseSystemStream(testing::readFileBytes(dir.file("out.mpg")));
        ASSERT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.endCodes, 1);
        EXPECT_EQ(parsed.payloads.count(0xE0) ? parsed.payloads.at(0xE0) : Bytes(), video);
        EXPECT_EQ(parsed.payloads.count(0xC0) ? parsed.payloads.at(0xC0) : Bytes(), audio);
    }
}

TEST_F(MultiplexerTest, ConversionsIntoOneFolderDoNotShareScratchFiles)
{
    const StreamPair first = makePair(60, 5000, 2000, 700);
    const StreamPair second = makePair(45, 4000, 1500, 900);
    // Names the scratch files once had must not be touched either.
    testing::writeFileBytes(m_dir.file("tmp_v"), Bytes{1, 2, 3});
    testing::writeFileBytes(m_dir.file("tmp_a"), Bytes{4, 5, 6});
    const Bytes alone = testing::readFileBytes(multiplex(first, false, "alone").target);

    std::vector<std::thread> threads;
    std::vector<Bytes> outputs(4);
    for (int i = 0; i < 4; ++i) {
        const StreamPair& pair = i % 2 ? second : first;
        const std::string name = "job" + std::to_string(i);
        testing::writeFileBytes(m_dir.file(name + ".m1v"), pair.video);
        testing::writeFileBytes(m_dir.file(name + ".mp2"), pair.audio);
        threads.emplace_back([&, i, name] {
            ConversionContext context;
            SystemMultiplexer mux;
            mux.MultiplexStreams(m_dir.file(name + ".m1v"), m_dir.file(name + ".mp2"),
                                 m_dir.file(name + ".mpg"), context);
            outputs[std::size_t(i)] = testing::readFileBytes(m_dir.file(name + ".mpg"));
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(outputs[0], alone);
    EXPECT_EQ(outputs[2], alone);
    EXPECT_EQ(outputs[1], outputs[3]);
    EXPECT_EQ(testing::parseSystemStream(outputs[1]).payloads.at(0xE0), second.video);
    EXPECT_EQ(testing::readFileBytes(m_dir.file("tmp_v")), (Bytes{1, 2, 3}));
    EXPECT_EQ(testing::readFileBytes(m_dir.file("tmp_a")), (Bytes{4, 5, 6}));
    for (const auto& name : folderEntries())
        EXPECT_EQ(name.find(".tmp_"), std::string::npos) << name;
}

} // namespace
} // namespace kestrel
