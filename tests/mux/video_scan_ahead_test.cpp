// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/mux_test_support.h"
#include "mux/video_scan_ahead.h"
#include "support/recording_owner.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What a scan of a video stream gave: records, facts, delay and what it said.
struct VideoScanOutcome {
    std::vector<std::vector<std::uint64_t>> units; // length, type, dts, pts
    std::vector<std::uint64_t> info;
    double delay = 0;
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    std::vector<int> progress;
};

VideoScanOutcome videoScanOutcome(const std::string& path, std::uint64_t length,
                                  const VideoScan* ahead, const std::string& recordsPath)
{
    testing::RecordingOwner owner;
    StageReporter reporter(&owner);
    StreamScanner scanner(reporter);
    VideoStreamInfo info;
    StartupDelay delay;
    RecordFile records;
    EXPECT_TRUE(records.openWrite(recordsPath));
    if (ahead)
        scanner.writeVideoScan(*ahead, records, info, delay, length);
    else
        scanner.scanVideo(path, records, info, delay, length);
    EXPECT_TRUE(records.close());
    VideoScanOutcome out;
    EXPECT_TRUE(records.openRead(recordsPath));
    for (VideoAccessUnit unit; records.read(unit);)
        out.units.push_back({unit.length, unit.type, unit.dts.value(), unit.pts.value()});
    out.info = {info.streamLength,
                info.sequenceHeaders,
                info.sequenceEnds,
                info.pictures,
                info.groups,
                info.picturesByType[0],
                info.picturesByType[1],
                info.picturesByType[2],
                info.averageSizeByType[0],
                info.averageSizeByType[1],
                info.averageSizeByType[2],
                info.horizontalSize,
                info.verticalSize,
                info.aspectRatio,
                info.pictureRate,
                info.bitRate,
                info.computedBitRate,
                info.vbvBufferSize};
    out.delay = delay.ticks();
    out.log = owner.logLines;
    out.statuses = owner.statuses;
    out.progress = owner.progress;
    EXPECT_TRUE(owner.boxes.empty());
    return out;
}

// Writes the stream to `path` in pieces of `piece` bytes, each flushed, with
// a pause now and then, as the video stage does while it codes.
void writeGrowing(const std::string& path, const Bytes& stream, std::size_t piece)
{
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    for (std::size_t at = 0, n = 0; at < stream.size(); at += piece, ++n) {
        const std::size_t size = std::min(piece, stream.size() - at);
        ASSERT_EQ(std::fwrite(stream.data() + at, 1, size, file), size);
        std::fflush(file);
        if (n % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    std::fclose(file);
}

TEST(VideoScanAhead, FollowsAGrowingStreamToWhatTheScanOfTheFileGives)
{
    const Bytes gops =
        testing::makeVideoStream(testing::makeGopPictures(45, 15, 3000, 1200, 400), 4, 2875, 15);
    Bytes twoSequences =
        testing::makeVideoStream(testing::makeGopPictures(9, 3, 900, 500, 200), 3, 2875, 3);
    const Bytes second =
        testing::makeVideoStream(testing::makeGopPictures(7, 7, 800, 300, 100), 3, 2875, 7);
    twoSequences.insert(twoSequences.end(), second.begin(), second.end());
    Bytes trailing = gops;
    trailing.insert(trailing.end(), 500, 0x00);
    struct Case {
        const char* name;
        const Bytes& stream;
        std::size_t piece;
    } cases[] = {
        {"byte by byte", twoSequences, 1},
        {"odd pieces", gops, 333},
        {"buffer-sized pieces", gops, 4096},
        {"in one piece", trailing, trailing.size()},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("v.m1v");
        testing::writeFileBytes(path, Bytes());
        VideoScanAhead ahead;
        ASSERT_TRUE(ahead.start(path, nullptr));
        writeGrowing(path, c.stream, c.piece);
        ahead.finish();
        std::optional<VideoScan> scan = ahead.take(path, c.stream.size());
        ASSERT_TRUE(scan.has_value());
        const VideoScanOutcome scanned =
            videoScanOutcome(path, c.stream.size(), nullptr, dir.file("r1"));
        const VideoScanOutcome followed =
            videoScanOutcome(path, c.stream.size(), &*scan, dir.file("r2"));
        ASSERT_FALSE(scanned.units.empty());
        EXPECT_EQ(followed.units, scanned.units);
        EXPECT_EQ(followed.info, scanned.info);
        EXPECT_EQ(followed.delay, scanned.delay);
        EXPECT_EQ(followed.log, scanned.log);
        EXPECT_EQ(followed.statuses, scanned.statuses);
        EXPECT_EQ(followed.progress, scanned.progress);
    }
}

TEST(VideoScanAhead, HandsOverNothingItCannotVouchFor)
{
    const Bytes good =
        testing::makeVideoStream(testing::makeGopPictures(12, 6, 900, 400, 200), 3, 2875, 6);
    Bytes marker = good;
    marker[10] &= ~0x20; // the sequence header's marker bit
    const Bytes headless =
        testing::makeVideoStream(testing::makeGopPictures(6, 6, 900, 400, 200), 3, 2875, 6, false);
    struct Case {
        const char* name;
        const Bytes& stream;
        std::string takenAs; // empty: the stream's own path
        std::uint64_t extraLength;
    } cases[] = {
        {"marker bit", marker, "", 0},
        {"no sequence header", headless, "", 0},
        {"another stream", good, "other.m1v", 0},
        {"longer at the multiplexer", good, "", 1},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("v.m1v");
        testing::writeFileBytes(path, Bytes());
        VideoScanAhead ahead;
        ASSERT_TRUE(ahead.start(path, nullptr));
        writeGrowing(path, c.stream, 1000);
        ahead.finish();
        const std::string taken = c.takenAs.empty() ? path : dir.file(c.takenAs);
        EXPECT_FALSE(ahead.take(taken, c.stream.size() + c.extraLength).has_value());
        EXPECT_FALSE(ahead.running());
    }
    VideoScanAhead ahead;
    EXPECT_FALSE(ahead.start(dir.file("missing.m1v"), nullptr));
    EXPECT_FALSE(ahead.take(dir.file("missing.m1v"), 0).has_value());
}

TEST(VideoScanAhead, CancelEndsAScanWaitingForMore)
{
    testing::TempDir dir;
    const std::string path = dir.file("v.m1v");
    const Bytes stream =
        testing::makeVideoStream(testing::makeGopPictures(12, 6, 900, 400, 200), 3, 2875, 6);
    testing::writeFileBytes(path, Bytes(stream.begin(), stream.begin() + 2000));
    VideoScanAhead ahead;
    ASSERT_TRUE(ahead.start(path, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // it waits at byte 2000
    EXPECT_TRUE(ahead.running());
    ahead.cancel(); // the stage was stopped: the stream never grows further
    EXPECT_FALSE(ahead.running());
    EXPECT_FALSE(ahead.take(path, 2000).has_value());
}

} // namespace
} // namespace kestrel
