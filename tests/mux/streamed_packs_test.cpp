// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/mux_test_support.h"
#include "mux/split_parts.h"
#include "mux/system_multiplexer.h"
#include "pipeline/conversion_context.h"
#include "support/recording_owner.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Appends the stream to the file in pieces, as a stage writes it.
void writeGrowing(const std::string& path, const Bytes& bytes, std::size_t piece)
{
    std::FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    for (std::size_t at = 0, n = 0; at < bytes.size(); at += piece, ++n) {
        const std::size_t size = std::min(piece, bytes.size() - at);
        ASSERT_EQ(std::fwrite(bytes.data() + at, 1, size, file), size);
        std::fflush(file);
        if (n % 16 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::fclose(file);
}

Bytes videoStream(int pictures, std::uint32_t bitRate400, std::size_t iBytes, std::size_t pBytes,
                  std::size_t bBytes)
{
    return testing::makeVideoStream(testing::makeGopPictures(pictures, 15, iBytes, pBytes, bBytes),
                                    4, bitRate400, 15);
}

Bytes audioFor(int pictures)
{
    return testing::makeAudioStream(int(pictures * 1001.0 / 30000.0 * 44100.0 / 1152.0) + 1, 11);
}

std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// What one multiplex gave: the targets' bytes and what it said.
struct Outcome {
    std::vector<Bytes> targets;
    SystemStreamResult result;
    RunCounters counters;
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    std::vector<int> progress;
    std::vector<std::string> boxes;
    std::set<std::string> folder;
};

enum class Sound {
    BeforeVideo,     // scanned ahead before the video stage starts writing
    WhileVideoGrows, // scanned ahead halfway through the video
    NotAhead,        // left to the multiplexer
};

// Whether the packs must be the ones written as the streams grew.
enum class Packs { Streamed, Whole, Either };

struct Case {
    const char* name;
    Bytes video;
    Bytes audio;
    bool videoCd;
    Sound sound;
    std::size_t piece;
    Packs packs;
    bool split = false;
    Bytes grownAfter = {}; // appended once the stage has ended
};

// The streams multiplexed from the finished files, or while the video grows
// the way its stage writes it (the sound scanned ahead as the case says).
Outcome multiplex(const Case& c, bool whileGrowing)
{
    testing::TempDir dir;
    const std::string video = dir.file("film.m1v");
    const std::string audio = dir.file("film.mp2");
    const std::string target = dir.file("film.mpg");
    testing::RecordingOwner owner;
    ConversionContext context;
    context.owner = &owner;
    context.settings.videoCdFormat = c.videoCd ? 1 : 0;
    if (c.split)
        context.settings.splitFrames = {1};
    SystemMultiplexer mux;
    Bytes finished = c.video;
    finished.insert(finished.end(), c.grownAfter.begin(), c.grownAfter.end());
    if (!whileGrowing) {
        testing::writeFileBytes(video, finished);
        testing::writeFileBytes(audio, c.audio);
    } else {
        testing::writeFileBytes(video, Bytes());
        testing::writeFileBytes(audio, Bytes());
        mux.expectJob(video, audio, target);
        mux.followVideo(video, nullptr, c.videoCd);
        auto scanSound = [&] {
            testing::writeFileBytes(audio, c.audio);
            mux.prescanAudio(audio, nullptr);
        };
        if (c.sound == Sound::BeforeVideo)
            scanSound();
        const std::size_t half = c.video.size() / 2;
        writeGrowing(video, Bytes(c.video.begin(), c.video.begin() + half), c.piece);
        if (c.sound == Sound::WhileVideoGrows)
            scanSound();
        writeGrowing(video, Bytes(c.video.begin() + half, c.video.end()), c.piece);
        if (c.sound == Sound::NotAhead)
            testing::writeFileBytes(audio, c.audio);
        mux.videoWritten();
        if (!c.grownAfter.empty())
            writeGrowing(video, c.grownAfter, c.grownAfter.size());
    }
    mux.MultiplexStreams(video, audio, target, context);
    mux.endJob();
    Outcome outcome;
    if (c.split) {
        for (int part = 1; fs::exists(splitPartPath(target, part)); ++part)
            outcome.targets.push_back(testing::readFileBytes(splitPartPath(target, part)));
    } else {
        outcome.targets.push_back(testing::readFileBytes(target));
    }
    outcome.result = mux.result();
    outcome.counters = context.counters;
    // Paths are named from the folder on.
    const std::string folder = dir.path().string();
    auto relative = [&](std::string text) {
        for (std::size_t at; (at = text.find(folder)) != std::string::npos;)
            text.erase(at, folder.size());
        return text;
    };
    for (const std::string& line : owner.logLines)
        outcome.log.push_back(relative(line));
    outcome.statuses = owner.statuses;
    outcome.progress = owner.progress;
    for (const auto& box : owner.boxes)
        outcome.boxes.push_back(relative(box.text));
    outcome.folder = entries(dir.path());
    return outcome;
}

TEST(StreamedMultiplex, EqualsTheWholeFileMultiplex)
{
    Bytes twoSequences = videoStream(40, 2875, 3000, 1200, 400);
    const Bytes second = videoStream(30, 2875, 2500, 900, 300);
    twoSequences.insert(twoSequences.end(), second.begin(), second.end());
    Bytes withPicturesAfterTheEnd = videoStream(12, 500, 8000, 3000, 1000);
    const Bytes after = testing::makeVideoStream(testing::makeGopPictures(2, 15, 800, 300, 100), 4,
                                                 500, 15, false, false);
    withPicturesAfterTheEnd.insert(withPicturesAfterTheEnd.end(), after.begin(), after.end());
    const Case cases[] = {
        {"Video CD", videoStream(300, 2875, 9000, 3000, 1200), audioFor(300), true,
         Sound::BeforeVideo, 4096, Packs::Streamed},
        {"Video CD, the sound scanned while the video grows",
         videoStream(300, 2875, 9000, 3000, 1200), audioFor(300), true, Sound::WhileVideoGrows,
         1500, Packs::Streamed},
        {"normal sectors at the header's rate", videoStream(200, 2875, 8000, 3000, 1000),
         audioFor(200), false, Sound::BeforeVideo, 4096, Packs::Streamed},
        // The scanned rate is above the header's: the mux rate is known only
        // at the end; the packs are written at the rate of the units so far.
        {"normal sectors above the header's rate", videoStream(200, 500, 8000, 3000, 1000),
         audioFor(200), false, Sound::BeforeVideo, 4096, Packs::Streamed},
        // The last picture, after the end code, counts for the rate but has
        // no unit: the rate the packs were written at turns out wrong.
        {"normal sectors, pictures after the end code", withPicturesAfterTheEnd, audioFor(14),
         false, Sound::BeforeVideo, 4096, Packs::Whole},
        {"a few pictures", videoStream(4, 2875, 3000, 1000, 500), audioFor(4), true,
         Sound::BeforeVideo, 700, Packs::Streamed},
        {"written byte by byte", videoStream(30, 2875, 2000, 800, 300), audioFor(30), true,
         Sound::BeforeVideo, 1, Packs::Streamed},
        {"the sound left to the multiplexer", videoStream(100, 2875, 6000, 2000, 800),
         audioFor(100), true, Sound::NotAhead, 4096, Packs::Whole},
        // Whether the scan still read the rest depends on when it came.
        {"the video grown after its stage ended", videoStream(100, 2875, 6000, 2000, 800),
         audioFor(100), true, Sound::BeforeVideo, 4096, Packs::Either, false,
         videoStream(10, 2875, 900, 300, 100)},
        {"split parts", twoSequences, audioFor(70), true, Sound::BeforeVideo, 4096, Packs::Whole,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome whole = multiplex(c, false);
        const Outcome streamed = multiplex(c, true);
        ASSERT_FALSE(whole.targets.empty());
        ASSERT_TRUE(whole.result.written);
        EXPECT_FALSE(whole.result.streamed);
        if (c.packs != Packs::Either) {
            EXPECT_EQ(streamed.result.streamed, c.packs == Packs::Streamed);
        }
        EXPECT_TRUE(streamed.result.written);
        ASSERT_EQ(streamed.targets.size(), whole.targets.size());
        for (std::size_t t = 0; t < whole.targets.size(); ++t) {
            ASSERT_FALSE(whole.targets[t].empty());
            EXPECT_TRUE(streamed.targets[t] == whole.targets[t]) << "target " << t;
        }
        EXPECT_EQ(streamed.result.bytesWritten, whole.result.bytesWritten);
        EXPECT_EQ(streamed.result.videoSectors, whole.result.videoSectors);
        EXPECT_EQ(streamed.result.audioSectors, whole.result.audioSectors);
        EXPECT_EQ(streamed.result.paddingSectors, whole.result.paddingSectors);
        EXPECT_EQ(streamed.counters.videoTimeouts, whole.counters.videoTimeouts);
        EXPECT_EQ(streamed.counters.audioTimeouts, whole.counters.audioTimeouts);
        EXPECT_EQ(streamed.log, whole.log);
        EXPECT_EQ(streamed.statuses, whole.statuses);
        EXPECT_EQ(streamed.progress, whole.progress);
        EXPECT_EQ(streamed.boxes, whole.boxes);
        // Nothing but the streams and the targets is left.
        EXPECT_EQ(streamed.folder, whole.folder);
    }
}

// The driver's files are shared with the stages that write them: the sound
// may be half written when the video stage starts, and must go on where it
// was.
TEST(StreamedMultiplex, LeavesTheStagesFileOffsetsAlone)
{
    testing::TempDir dir;
    const std::string videoPath = dir.file("film.m1v");
    const std::string audioPath = dir.file("film.mp2");
    const std::string target = dir.file("film.mpg");
    const Bytes video = videoStream(100, 2875, 6000, 2000, 800);
    const Bytes audio = audioFor(100);
    const int videoFd = ::open(videoPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const int audioFd = ::open(audioPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(videoFd, 0);
    ASSERT_GE(audioFd, 0);
    StageFiles files;
    files.add(videoPath, videoFd);
    files.add(audioPath, audioFd);
    const std::size_t half = audio.size() / 2;
    ASSERT_EQ(::write(audioFd, audio.data(), half), ssize_t(half));

    testing::RecordingOwner owner;
    ConversionContext context;
    context.owner = &owner;
    context.settings.videoCdFormat = 1;
    context.files = &files;
    SystemMultiplexer mux;
    mux.expectJob(videoPath, audioPath, target);
    mux.followVideo(videoPath, &files, true);
    ASSERT_EQ(::write(audioFd, audio.data() + half, audio.size() - half),
              ssize_t(audio.size() - half));
    mux.prescanAudio(audioPath, &files);
    for (std::size_t at = 0; at < video.size(); at += 4096) {
        const std::size_t size = std::min<std::size_t>(4096, video.size() - at);
        ASSERT_EQ(::write(videoFd, video.data() + at, size), ssize_t(size));
    }
    mux.videoWritten();
    mux.MultiplexStreams(videoPath, audioPath, target, context);
    mux.endJob();
    EXPECT_TRUE(testing::readFileBytes(audioPath) == audio);
    EXPECT_TRUE(testing::readFileBytes(videoPath) == video);
    EXPECT_TRUE(mux.result().streamed);
    const Bytes streamed = testing::readFileBytes(target);
    ::close(videoFd);
    ::close(audioFd);

    SystemMultiplexer whole;
    ConversionContext wholeContext;
    wholeContext.owner = &owner;
    wholeContext.settings.videoCdFormat = 1;
    whole.MultiplexStreams(videoPath, audioPath, dir.file("whole.mpg"), wholeContext);
    ASSERT_TRUE(whole.result().written);
    EXPECT_TRUE(testing::readFileBytes(dir.file("whole.mpg")) == streamed);
}

// A job that ends before its target is in place leaves it as it was (a
// file of the user's, or none) and nothing of what was written ahead.
TEST(StreamedMultiplex, StopsAndFailuresLeaveNoFalseOutput)
{
    const Bytes video = videoStream(300, 2875, 9000, 3000, 1200);
    const Bytes audio = audioFor(300);
    const Bytes users = {'m', 'i', 'n', 'e'};
    enum class End { StageStopped, NoMultiplex, StopDuringMultiplex, TargetIsAFolder };
    struct EndCase {
        const char* name;
        End end;
        bool userFile;
    } cases[] = {
        {"the video stage stopped halfway", End::StageStopped, true},
        {"the video stage stopped halfway, no target before", End::StageStopped, false},
        {"the job ended before its multiplex", End::NoMultiplex, true},
        {"a stop during the multiplex", End::StopDuringMultiplex, true},
        {"the target is a folder", End::TargetIsAFolder, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string videoPath = dir.file("film.m1v");
        const std::string audioPath = dir.file("film.mp2");
        const std::string target = dir.file("film.mpg");
        testing::writeFileBytes(videoPath, Bytes());
        testing::writeFileBytes(audioPath, audio);
        if (c.userFile)
            testing::writeFileBytes(target, users);
        if (c.end == End::TargetIsAFolder)
            fs::create_directory(target);
        const std::set<std::string> before = entries(dir.path());
        testing::RecordingOwner owner;
        ConversionContext context;
        context.owner = &owner;
        context.settings.videoCdFormat = 1;
        {
            SystemMultiplexer mux;
            mux.expectJob(videoPath, audioPath, target);
            mux.followVideo(videoPath, nullptr, true);
            mux.prescanAudio(audioPath, nullptr);
            if (c.end == End::StageStopped) {
                writeGrowing(videoPath, Bytes(video.begin(), video.begin() + video.size() / 2),
                             4096);
                mux.dropVideoScan();
            } else {
                writeGrowing(videoPath, video, 4096);
                mux.videoWritten();
            }
            if (c.end == End::StopDuringMultiplex)
                owner.requestStop();
            if (c.end == End::StopDuringMultiplex || c.end == End::TargetIsAFolder) {
                mux.MultiplexStreams(videoPath, audioPath, target, context);
                EXPECT_FALSE(mux.result().written);
            }
            mux.endJob();
            EXPECT_EQ(entries(dir.path()), before);
        }
        if (c.userFile) {
            EXPECT_EQ(testing::readFileBytes(target), users);
        }
        if (c.end == End::TargetIsAFolder) {
            ASSERT_FALSE(owner.boxes.empty());
            EXPECT_EQ(owner.boxes[0].text.rfind("Could not create \"" + target + "\"", 0), 0u);
        }
    }
}

} // namespace
} // namespace kestrel
