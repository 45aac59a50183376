// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/mux_test_support.h"
#include "mux/stream_scan.h"
#include "support/recording_owner.h"

#include <cmath>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ScanTest : public ::testing::Test {
protected:
    ScanTest() : m_reporter(&m_owner), m_scanner(m_reporter) {}

    std::vector<VideoAccessUnit> scanVideo(const Bytes& stream, VideoStreamInfo& info,
                                           StartupDelay& delay)
    {
        const std::string path = m_dir.file("v.m1v");
        testing::writeFileBytes(path, stream);
        RecordFile records;
        EXPECT_TRUE(records.openWrite(m_dir.file("tmp_v")));
        m_scanner.scanVideo(path, records, info, delay, stream.size());
        EXPECT_TRUE(records.close());
        std::vector<VideoAccessUnit> units;
        EXPECT_TRUE(records.openRead(m_dir.file("tmp_v")));
        for (VideoAccessUnit unit; records.read(unit);)
            units.push_back(unit);
        return units;
    }

    std::vector<AudioAccessUnit> scanAudio(const Bytes& stream, AudioStreamInfo& info,
                                           const StartupDelay& delay)
    {
        const std::string path = m_dir.file("a.mp2");
        testing::writeFileBytes(path, stream);
        RecordFile records;
        EXPECT_TRUE(records.openWrite(m_dir.file("tmp_a")));
        m_scanner.scanAudio(path, records, info, delay, stream.size());
        EXPECT_TRUE(records.close());
        std::vector<AudioAccessUnit> units;
        EXPECT_TRUE(records.openRead(m_dir.file("tmp_a")));
        for (AudioAccessUnit unit; records.read(unit);)
            units.push_back(unit);
        return units;
    }

    testing::TempDir m_dir;
    testing::RecordingOwner m_owner;
    StageReporter m_reporter;
    StreamScanner m_scanner;
};

std::vector<std::size_t> pictureStarts(const Bytes& stream)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0)
            starts.push_back(i);
    }
    return starts;
}

TEST_F(ScanTest, VideoRecordsFollowPicturesAndTheirTimes)
{
    const auto pictures = testing::makeGopPictures(12, 6, 3000, 1200, 400);
    const Bytes stream = testing::makeVideoStream(pictures, 3, 2875, 6);
    VideoStreamInfo info;
    StartupDelay delay;
    const auto units = scanVideo(stream, info, delay);

    ASSERT_EQ(units.size(), 12u);
    // I B B P at 25 pictures/s: temporal references 2, 0, 1, 5.
    EXPECT_EQ(units[0].type, 1u);
    EXPECT_EQ(units[0].dts.value(), 0u);
    EXPECT_EQ(units[0].pts.value(), 10800u);
    EXPECT_EQ(units[1].type, 3u);
    EXPECT_EQ(units[1].dts.value(), 3600u);
    EXPECT_EQ(units[1].pts.value(), 3600u);
    EXPECT_EQ(units[2].pts.value(), 7200u);
    EXPECT_EQ(units[3].type, 2u);
    EXPECT_EQ(units[3].dts.value(), 10800u);
    EXPECT_EQ(units[3].pts.value(), 21600u);
    // The second group starts afresh: its I (reference 2) is shown 3 after its B's.
    EXPECT_EQ(units[6].pts.value(), (6 + 3) * 3600u);
    EXPECT_EQ(units[7].pts.value(), (6 + 1) * 3600u);
    EXPECT_DOUBLE_EQ(delay.ticks(), 3600.0);

    // The first unit holds the headers before it, the last the end code.
    const auto starts = pictureStarts(stream);
    ASSERT_EQ(starts.size(), 12u);
    EXPECT_EQ(units[0].length, starts[1]);
    for (std::size_t i = 1; i + 1 < starts.size(); ++i)
        EXPECT_EQ(units[i].length, starts[i + 1] - starts[i]) << i;
    EXPECT_EQ(units[11].length, stream.size() - starts[11]);
    EXPECT_EQ(info.streamLength, stream.size());

    EXPECT_EQ(info.pictures, 12u);
    EXPECT_EQ(info.groups, 2u);
    EXPECT_EQ(info.sequenceHeaders, 1u);
    EXPECT_EQ(info.sequenceEnds, 1u);
    EXPECT_EQ(info.picturesByType[0], 2u);
    EXPECT_EQ(info.picturesByType[1], 2u);
    EXPECT_EQ(info.picturesByType[2], 8u);
    EXPECT_EQ(info.horizontalSize, 352u);
    EXPECT_EQ(info.verticalSize, 240u);
    EXPECT_EQ(info.pictureRate, 3u);
    EXPECT_EQ(info.bitRate, 2875u);
    EXPECT_EQ(info.vbvBufferSize, 20u);
    EXPECT_EQ(info.computedBitRate,
              std::uint32_t(std::ceil(stream.size() / 12.0 * 25.0 / 1250.0)) * 25);
    EXPECT_TRUE(m_owner.boxes.empty());
    EXPECT_TRUE(m_owner.logged("scanning Video stream"));
    ASSERT_FALSE(m_owner.statuses.empty());
    EXPECT_EQ(m_owner.statuses.back().rfind("Got 12 picture headers. ", 0), 0u);
    EXPECT_EQ(m_owner.progress.back(), 0);
}

TEST_F(ScanTest, VideoWithoutSequenceHeaderIsReportedAndScannedAt25)
{
    const auto pictures = testing::makeGopPictures(3, 3, 500, 500, 500);
    const Bytes stream = testing::makeVideoStream(pictures, 4, 2875, 3, false);
    VideoStreamInfo info;
    StartupDelay delay;
    const auto units = scanVideo(stream, info, delay);
    // The box, then the failure notice's own box.
    ASSERT_EQ(m_owner.boxes.size(), 2u);
    EXPECT_EQ(m_owner.boxes[0].text, "Invalid MPEG Video stream header.\r\n");
    EXPECT_EQ(m_owner.boxes[0].icon, BoxIcon::None);
    EXPECT_TRUE(m_owner.closePending.load());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1].dts.value(), 3600u);
    EXPECT_EQ(info.pictureRate, 0u);
}

TEST_F(ScanTest, VideoScanSwallowsAStopAndGoesOn)
{
    const auto pictures = testing::makeGopPictures(30, 6, 900, 900, 900);
    const Bytes stream = testing::makeVideoStream(pictures, 3, 2875, 6);
    m_owner.requestStop();
    VideoStreamInfo info;
    StartupDelay delay;
    EXPECT_EQ(scanVideo(stream, info, delay).size(), 30u);
    EXPECT_FALSE(m_owner.stopEvent.poll());
}

TEST_F(ScanTest, AudioRecordsFollowThePaddingBits)
{
    const Bytes stream = testing::makeAudioStream(40, 11); // 224 kbit/s
    StartupDelay delay;
    delay.include(3003.0);
    AudioStreamInfo info;
    const auto units = scanAudio(stream, info, delay);

    ASSERT_EQ(units.size(), 40u);
    EXPECT_EQ(info.frameSize[0], 731u);
    EXPECT_EQ(info.frameSize[1], 732u);
    EXPECT_EQ(units[0].length, 731u); // the encoder pads the second frame first
    EXPECT_EQ(units[1].length, 732u);
    std::uint64_t total = 0;
    for (std::size_t n = 0; n < units.size(); ++n) {
        total += units[n].length;
        // 1152 / 44.1 x 90 ticks per frame, each truncated on its own.
        EXPECT_EQ(units[n].pts.value(), std::uint64_t(n * 1152 / 44.1 * 90 + 3003.0)) << n;
    }
    EXPECT_EQ(total, stream.size());
    EXPECT_EQ(info.streamLength, stream.size());
    EXPECT_EQ(info.framesByPadding[0] + info.framesByPadding[1], 40u);
    EXPECT_EQ(info.framesByPadding[1], 17u); // 3 in every 7
    EXPECT_EQ(info.layer, 2u);
    EXPECT_EQ(info.bitRateIndex, 11u);
    EXPECT_TRUE(m_owner.boxes.empty());
    EXPECT_EQ(m_owner.statuses.back().rfind("Got 40 frame headers.", 0), 0u);
}

TEST_F(ScanTest, AudioEndsAtTheLastWellFormedFrame)
{
    const Bytes frames = testing::makeAudioStream(10, 11);
    struct Case {
        const char* name;
        Bytes tail;
    } cases[] = {
        {"zeros", Bytes(300, 0x00)},
        {"text", Bytes{'T', 'A', 'G', 'x', 'y'}},
        {"short sync", Bytes{0xFF}},
    };
    for (const Case& c : cases) {
        Bytes stream = frames;
        stream.insert(stream.end(), c.tail.begin(), c.tail.end());
        AudioStreamInfo info;
        EXPECT_EQ(scanAudio(stream, info, StartupDelay()).size(), 10u) << c.name;
        EXPECT_EQ(info.streamLength, frames.size()) << c.name;
    }
}

TEST_F(ScanTest, AudioCutInsideAFrameEndsAtTheFile)
{
    Bytes stream = testing::makeAudioStream(10, 11);
    stream.resize(stream.size() - 300);
    AudioStreamInfo info;
    EXPECT_EQ(scanAudio(stream, info, StartupDelay()).size(), 10u);
    EXPECT_EQ(info.streamLength, stream.size());
}

TEST_F(ScanTest, InvalidFirstAudioHeaderStopsTheScan)
{
    Bytes freeFormat = testing::makeAudioStream(3, 11);
    freeFormat[2] &= 0x0F; // bit-rate index 0: no frame size
    Bytes reservedRate = testing::makeAudioStream(3, 11);
    reservedRate[2] |= 0x0C; // sampling frequency code 3
    struct Case {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"no sync", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}},
        {"empty", Bytes{}},
        {"free format", freeFormat},
        {"reserved frequency", reservedRate},
    };
    for (const Case& c : cases) {
        m_owner.boxes.clear();
        AudioStreamInfo info;
        EXPECT_TRUE(scanAudio(c.stream, info, StartupDelay()).empty()) << c.name;
        EXPECT_EQ(info.streamLength, 0u) << c.name;
        ASSERT_EQ(m_owner.boxes.size(), 2u) << c.name; // with the failure notice
        EXPECT_EQ(m_owner.boxes[0].text, "Invalid MPEG Audio stream header.\r\n");
    }
}

TEST_F(ScanTest, WrongMarkerBitIsReportedWithItsOffset)
{
    Bytes stream = testing::makeAudioStream(2, 11);
    stream[1] &= ~0x08; // ID bit 0
    AudioStreamInfo info;
    EXPECT_EQ(scanAudio(stream, info, StartupDelay()).size(), 2u); // reading goes on
    ASSERT_FALSE(m_owner.boxes.empty());
    EXPECT_EQ(m_owner.boxes[0].text,
              "\r\nError in MPEG stream at offset (bits) 13l: supposed marker bit not found.\r\n");
    EXPECT_TRUE(m_owner.closePending.load());
}

TEST_F(ScanTest, StopEndsTheAudioScanEarly)
{
    const Bytes stream = testing::makeAudioStream(400, 11);
    m_owner.requestStop();
    AudioStreamInfo info;
    const auto units = scanAudio(stream, info, StartupDelay());
    ASSERT_FALSE(units.empty());
    EXPECT_LT(units.size(), 10u);
    std::uint64_t total = 0;
    for (const auto& unit : units)
        total += unit.length;
    EXPECT_EQ(info.streamLength, total);
}

// What one way of scanning a sound stream gave: its records, facts and
// everything it said.
struct AudioScanOutcome {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> units; // length, pts
    std::vector<std::uint64_t> info;
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    std::vector<int> progress;
    std::size_t boxes = 0;
};

AudioScanOutcome audioScanOutcome(const std::string& path, std::uint64_t length, bool stop,
                                  const AudioScan* scanned, const std::string& recordsPath)
{
    testing::RecordingOwner owner;
    StageReporter reporter(&owner);
    StreamScanner scanner(reporter);
    if (stop)
        owner.requestStop();
    StartupDelay delay;
    delay.include(3003.0 * 4 / 3);
    AudioStreamInfo info;
    RecordFile records;
    EXPECT_TRUE(records.openWrite(recordsPath));
    if (scanned)
        scanner.writeAudioScan(*scanned, records, info, delay);
    else
        scanner.scanAudio(path, records, info, delay, length);
    EXPECT_TRUE(records.close());
    AudioScanOutcome out;
    EXPECT_TRUE(records.openRead(recordsPath));
    for (AudioAccessUnit unit; records.read(unit);)
        out.units.emplace_back(unit.length, unit.pts.value());
    out.info = {info.streamLength,
                info.frameHeaders,
                info.framesByPadding[0],
                info.framesByPadding[1],
                info.frameSize[0],
                info.frameSize[1],
                info.layer,
                info.protection,
                info.bitRateIndex,
                info.samplingFrequency,
                info.mode,
                info.modeExtension,
                info.copyright,
                info.original,
                info.emphasis};
    out.log = owner.logLines;
    out.statuses = owner.statuses;
    out.progress = owner.progress;
    out.boxes = owner.boxes.size();
    return out;
}

TEST(AudioScanAhead, GivesWhatTheScanGivesWithTheDelayKnownLater)
{
    Bytes cut = testing::makeAudioStream(30, 11);
    cut.resize(cut.size() - 200);
    Bytes trailing = testing::makeAudioStream(20, 11);
    trailing.insert(trailing.end(), 300, 0x00);
    Bytes otherRate = testing::makeAudioStream(25, 11);
    otherRate[2] = std::uint8_t((otherRate[2] & ~0x0C) | 0x04); // 48 kHz from the first header
    struct Case {
        const char* name;
        Bytes stream;
        bool stop;
    } cases[] = {
        {"long", testing::makeAudioStream(400, 11), false},
        {"one frame", testing::makeAudioStream(1, 11), false},
        {"cut inside a frame", cut, false},
        {"trailing zeros", trailing, false},
        {"another frequency", otherRate, false},
        {"stopped", testing::makeAudioStream(400, 11), true},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("a.mp2");
        testing::writeFileBytes(path, c.stream);
        AudioScan scan;
        ASSERT_TRUE(prescanAudioStream(path, nullptr, scan));
        EXPECT_EQ(scan.path, path);
        EXPECT_EQ(scan.fileLength, c.stream.size());
        const AudioScanOutcome scanned =
            audioScanOutcome(path, c.stream.size(), c.stop, nullptr, dir.file("r1"));
        const AudioScanOutcome ahead =
            audioScanOutcome(path, c.stream.size(), c.stop, &scan, dir.file("r2"));
        ASSERT_FALSE(scanned.units.empty());
        EXPECT_EQ(ahead.units, scanned.units);
        EXPECT_EQ(ahead.info, scanned.info);
        EXPECT_EQ(ahead.log, scanned.log);
        EXPECT_EQ(ahead.statuses, scanned.statuses);
        EXPECT_EQ(ahead.progress, scanned.progress);
        EXPECT_EQ(scanned.boxes, 0u);
        EXPECT_EQ(ahead.boxes, 0u);
    }
}

TEST(AudioScanAhead, LeavesAFaultyStreamToTheScan)
{
    Bytes marker = testing::makeAudioStream(5, 11);
    marker[731 + 732 + 1] &= ~0x08; // the third frame's ID bit
    Bytes freeFormat = testing::makeAudioStream(3, 11);
    freeFormat[2] &= 0x0F;
    struct Case {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"marker bit", marker},
        {"free format", freeFormat},
        {"no sync", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}},
        {"empty", Bytes{}},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("a.mp2");
        testing::writeFileBytes(path, c.stream);
        AudioScan scan;
        EXPECT_FALSE(prescanAudioStream(path, nullptr, scan));
    }
    AudioScan scan;
    EXPECT_FALSE(prescanAudioStream(dir.file("missing.mp2"), nullptr, scan));
}

} // namespace
} // namespace kestrel
