// SPDX-License-Identifier: GPL-2.0-or-later
// A conversion cut into parts: each part a whole Video CD stream from a
// sequence header and a closed group, the parts' pictures and sound adding
// up to the unbroken stream's, and no picture lost or shown twice at a cut.
#include "avi/avi_sample.h"
#include "disc/disc_image.h"
#include "disc/stream_check.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "mux/mux_test_support.h"
#include "mux/split_parts.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

using testing::RecordingOwner;
using testing::TempDir;

constexpr int kWidth = 352, kHeight = 288;

int convert(const std::string& source, const std::string& target, double splitSeconds,
            RecordingOwner& owner)
{
    ConversionJob job;
    job.sourcePath.set(source);
    job.outputPath.set(target);
    job.profileState.set(" 6  4  1");
    job.settings.videoCdFormat = 1;
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = 3;
    job.settings.audioRateIndex = 10;
    job.settings.videoKbps = 1150;
    job.settings.videoRateKB = 143;
    CurrentJob current = handOverJob(job);
    current.splitSeconds = splitSeconds;
    ConversionContext context;
    context.owner = &owner;
    auto stages = makeEncoderStages();
    ConversionDriver driver(context, *stages);
    return driver.run(current);
}

// The luma planes of every picture, as ffmpeg decodes the file.
std::vector<std::vector<std::uint8_t>> decodedPictures(const std::string& file,
                                                       const std::string& scratch, bool* clean)
{
    std::string log;
    const auto ffmpeg = findProgram("ffmpeg");
    const int status = runProgram(
        {*ffmpeg, "-v", "error", "-y", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray", scratch},
        "", &log);
    *clean = status == 0 && log.empty();
    const std::vector<std::uint8_t> bytes = testing::readFileBytes(scratch);
    std::vector<std::vector<std::uint8_t>> pictures;
    const std::size_t size = std::size_t(kWidth) * kHeight;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size)
        pictures.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + size));
    return pictures;
}

// The source picture a decoded one is nearest to.
std::size_t nearestSource(const std::vector<std::uint8_t>& picture,
                          const std::vector<std::vector<std::uint8_t>>& source)
{
    std::size_t best = 0;
    std::uint64_t bestSad = UINT64_MAX;
    for (std::size_t i = 0; i < source.size(); ++i) {
        std::uint64_t sad = 0;
        for (std::size_t p = 0; p < picture.size(); ++p)
            sad += std::uint64_t(std::abs(int(picture[p]) - int(source[i][p])));
        if (sad < bestSad) {
            bestSad = sad;
            best = i;
        }
    }
    return best;
}

TEST(SplitStream, PartsAreWholeStreamsThatJoinWithoutAGap)
{
    TempDir dir;
    AviSampleOptions sample;
    sample.width = kWidth;
    sample.height = kHeight;
    sample.seconds = 6;
    const std::string source = dir.file("film.avi");
    ASSERT_TRUE(writeSampleAvi(source, sample));

    RecordingOwner wholeOwner, splitOwner;
    ASSERT_EQ(convert(source, dir.file("whole.mpg"), 0, wholeOwner), kDriverDone);
    ASSERT_EQ(convert(source, dir.file("film.mpg"), 2.2, splitOwner), kDriverDone);
    EXPECT_TRUE(splitOwner.boxes.empty());
    EXPECT_TRUE(splitOwner.logged("the stream is cut into 3 parts"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("film.mpg")));
    const std::vector<std::string> parts = existingSplitParts(dir.file("film.mpg"));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], dir.file("film-2.mpg"));
    // Nothing but the parts is left beside them.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".kestrel-"), std::string::npos)
            << entry.path();

    const StreamCheck whole = checkStream(dir.file("whole.mpg"));
    ASSERT_TRUE(whole.clean()) << whole.verdict();
    int pictures = 0;
    std::uint64_t audioFrames = 0;
    std::vector<int> cuts;
    for (const std::string& part : parts) {
        SCOPED_TRACE(part);
        const StreamCheck c = checkStream(part);
        EXPECT_TRUE(c.clean()) << c.verdict();
        EXPECT_TRUE(c.videoCd);
        // Picture and sound start together and end within an audio frame
        // (the last part as the unbroken stream ends).
        EXPECT_NEAR(c.audioStart, c.videoStart, 0.001);
        const double endGap = part == parts.back() ? whole.audioEnd - whole.videoEnd : 0.0;
        EXPECT_NEAR(c.audioEnd - c.videoEnd, endGap, 1152 / 44100.0);
        // A sequence header first, then a closed group whose first picture
        // is an I picture shown first.
        const testing::ParsedStream parsed =
            testing::parseSystemStream(testing::readFileBytes(part));
        ASSERT_EQ(parsed.error, "");
        const std::vector<std::uint8_t>& video = parsed.payloads.at(0xE0);
        ASSERT_GT(video.size(), 64u);
        EXPECT_EQ(std::vector<std::uint8_t>(video.begin(), video.begin() + 4),
                  (std::vector<std::uint8_t>{0, 0, 1, 0xB3}));
        std::size_t gop = 0, picture = 0;
        for (std::size_t i = 4; i + 6 < video.size() && !picture; ++i) {
            if (video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1) {
                if (video[i + 3] == 0xB8 && !gop)
                    gop = i;
                if (video[i + 3] == 0x00)
                    picture = i;
            }
        }
        ASSERT_NE(gop, 0u);
        ASSERT_GT(picture, gop);
        EXPECT_TRUE(video[gop + 7] & 0x40) << "closed_gop";
        EXPECT_EQ((video[picture + 4] << 2) | (video[picture + 5] >> 6), 0) << "temporal_reference";
        EXPECT_EQ((video[picture + 5] >> 3) & 7, 1) << "picture_coding_type";
        cuts.push_back(pictures);
        pictures += c.walk.pictures;
        audioFrames += c.audioFrames;
    }
    // Together as long as the unbroken stream, to the picture and the frame.
    EXPECT_EQ(pictures, whole.walk.pictures);
    EXPECT_EQ(audioFrames, whole.audioFrames);
    EXPECT_EQ(cuts, (std::vector<int>{0, 55, 110}));

    if (!findProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed: the pictures at the cuts are not compared";
    bool clean = false;
    const auto sourcePictures = decodedPictures(source, dir.file("source.gray"), &clean);
    ASSERT_TRUE(clean);
    std::vector<std::vector<std::uint8_t>> shown;
    for (const std::string& part : parts) {
        SCOPED_TRACE(part);
        const auto decoded = decodedPictures(part, dir.file("part.gray"), &clean);
        EXPECT_TRUE(clean) << "ffmpeg reported errors";
        shown.insert(shown.end(), decoded.begin(), decoded.end());
    }
    ASSERT_EQ(shown.size(), std::size_t(pictures));
    // Around each cut the pictures shown are the source's, one after the
    // other: none lost, none twice.
    for (int cut : {55, 110}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        for (int k = cut - 2; k <= cut + 1; ++k)
            EXPECT_EQ(nearestSource(shown[std::size_t(k)], sourcePictures), std::size_t(k));
    }
}

} // namespace
} // namespace kestrel
