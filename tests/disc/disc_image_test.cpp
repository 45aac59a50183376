// SPDX-License-Identifier: GPL-2.0-or-later
// Video CD images made by vcdimager from our streams and read back with
// vcd-info: two tracks of the right lengths, PAL and NTSC, Video CD 1.1
// and 2.0, and what happens without vcdimager or with an image in the way.
#include "disc/disc_capacity.h"
#include "disc/disc_image.h"
#include "disc/disc_test_support.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

using testing::TempDir;

class DiscImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!findProgram("vcdimager") || !findProgram("vcd-info"))
            return;
        s_dir = new TempDir;
        const std::string dir = s_dir->path().string();
        ASSERT_TRUE(testing::convertSample(dir, s_dir->file("pal3.mpg"), 3, true));
        ASSERT_TRUE(testing::convertSample(dir, s_dir->file("pal2.mpg"), 2, true));
        ASSERT_TRUE(testing::convertSample(dir, s_dir->file("ntsc2.mpg"), 2, false));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_dir)
            GTEST_SKIP() << "vcdimager is not installed";
    }
    static std::string file(const char* name) { return s_dir->file(name); }
    static double streamSeconds(const char* name)
    {
        return double(trackSectorsForBytes(std::filesystem::file_size(file(name)))) /
               kDiscSectorsPerSecond;
    }
    static TempDir* s_dir;
};
TempDir* DiscImageTest::s_dir = nullptr;

TEST_F(DiscImageTest, TwoTracksReadBackWithTheirLengths)
{
    DiscImageRequest request;
    request.tracks = {file("pal3.mpg"), file("pal2.mpg")};
    request.binPath = file("two.bin");
    request.cuePath = file("two.cue");
    request.label = "two_films";
    const DiscImageResult made = makeDiscImage(request);
    ASSERT_TRUE(made.ok) << made.message << made.log;
    // Clean but for the note on our user-data text.
    EXPECT_TRUE(made.warnings.empty()) << made.log;
    EXPECT_NE(made.log.find("finished ok"), std::string::npos);
    // The estimate the capacity checks use is what vcdimager makes (the
    // first track's pregap is on the disc, not in the file).
    EXPECT_EQ(made.sectors + 150,
              imageSectors({trackSectorsForBytes(std::filesystem::file_size(file("pal3.mpg"))),
                            trackSectorsForBytes(std::filesystem::file_size(file("pal2.mpg")))}));
    // Nothing of the work folder is left.
    for (const auto& entry : std::filesystem::directory_iterator(s_dir->path()))
        EXPECT_EQ(entry.path().filename().string().find(".kestrel-disc"), std::string::npos);

    const DiscInfo info = readDiscImage(request.cuePath);
    ASSERT_TRUE(info.ok) << info.message << info.output;
    EXPECT_EQ(info.format, "VCD 2.0");
    EXPECT_EQ(info.volumeId, "TWO_FILMS");
    ASSERT_EQ(info.tracks.size(), 2u) << info.output;
    EXPECT_EQ(info.tracks[0].number, 2);
    EXPECT_NEAR(info.tracks[0].seconds, streamSeconds("pal3.mpg"), 0.02);
    EXPECT_NEAR(info.tracks[1].seconds, streamSeconds("pal2.mpg"), 0.02);
    EXPECT_NEAR(info.tracks[0].seconds, 3.0, 0.25);
    EXPECT_NEAR(info.tracks[1].seconds, 2.0, 0.25);
}

TEST_F(DiscImageTest, PalAndNtscImagesInBothFormats)
{
    struct Case {
        const char* track;
        bool videoCd11;
        const char* format;
        bool palNote; // vcdimager's note that Video CD 1.1 was meant for NTSC
    } cases[] = {
        {"pal2.mpg", false, "VCD 2.0", false},
        {"ntsc2.mpg", false, "VCD 2.0", false},
        {"ntsc2.mpg", true, "VCD 1.1", false},
        {"pal2.mpg", true, "VCD 1.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.track) + " " + c.format);
        DiscImageRequest request;
        request.tracks = {file(c.track)};
        request.binPath = file("one.bin");
        request.cuePath = file("one.cue");
        request.videoCd11 = c.videoCd11;
        request.replace = true;
        const DiscImageResult made = makeDiscImage(request);
        ASSERT_TRUE(made.ok) << made.message << made.log;
        EXPECT_EQ(made.warnings.size(), c.palNote ? 1u : 0u) << made.log;
        const DiscInfo info = readDiscImage(request.cuePath);
        ASSERT_TRUE(info.ok) << info.message;
        EXPECT_EQ(info.format, c.format);
        ASSERT_EQ(info.tracks.size(), 1u);
        EXPECT_NEAR(info.tracks[0].seconds, 2.0, 0.25);
    }
}

TEST_F(DiscImageTest, AnImageInTheWayIsKeptUnlessReplaced)
{
    testing::writeFileBytes(file("old.bin"), {1, 2, 3});
    DiscImageRequest request;
    request.tracks = {file("pal2.mpg")};
    request.binPath = file("old.bin");
    request.cuePath = file("old.cue");
    const DiscImageResult refused = makeDiscImage(request);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.refused);
    EXPECT_NE(refused.message.find("exists (-y replaces it)"), std::string::npos);
    EXPECT_EQ(testing::readFileBytes(file("old.bin")), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(file("old.cue")));

    // A track that is not a stream: vcdimager fails and the old image stays.
    testing::writeFileBytes(file("junk.mpg"), std::vector<std::uint8_t>(5000, 0x47));
    request.tracks = {file("junk.mpg")};
    request.replace = true;
    const DiscImageResult failed = makeDiscImage(request);
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.refused);
    EXPECT_EQ(testing::readFileBytes(file("old.bin")), (std::vector<std::uint8_t>{1, 2, 3}));

    request.tracks = {file("pal2.mpg")};
    EXPECT_TRUE(makeDiscImage(request).ok);
    EXPECT_GT(std::filesystem::file_size(file("old.bin")), 1000u);
}

TEST_F(DiscImageTest, CancelledImageLeavesNothingAndKeepsTheOldOne)
{
    // The cancel is set before vcdimager could finish: it is ended, its
    // work folder goes, and an image that was there stays as it was.
    const std::atomic<bool> cancel{true};
    for (const bool oldImage : {false, true}) {
        SCOPED_TRACE(oldImage ? "an image in the way" : "no image before");
        const std::string stem = file(oldImage ? "kept" : "none");
        if (oldImage)
            testing::writeFileBytes(stem + ".bin", {4, 5, 6});
        DiscImageRequest request;
        request.tracks = {file("pal3.mpg"), file("pal2.mpg")};
        request.binPath = stem + ".bin";
        request.cuePath = stem + ".cue";
        request.replace = true;
        request.cancel = &cancel;
        const DiscImageResult made = makeDiscImage(request);
        EXPECT_FALSE(made.ok);
        EXPECT_TRUE(made.cancelled);
        EXPECT_EQ(made.message, "the image was not made: stopped");
        EXPECT_EQ(std::filesystem::exists(stem + ".bin"), oldImage);
        if (oldImage) {
            EXPECT_EQ(testing::readFileBytes(stem + ".bin"), (std::vector<std::uint8_t>{4, 5, 6}));
        }
        EXPECT_FALSE(std::filesystem::exists(stem + ".cue"));
    }
    for (const auto& entry : std::filesystem::directory_iterator(file("")))
        EXPECT_NE(entry.path().filename().string().rfind(".kestrel-disc", 0), 0u) << entry.path();
}

TEST_F(DiscImageTest, MissingImagerNamesItsPackage)
{
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    DiscImageRequest request;
    request.tracks = {file("pal2.mpg")};
    request.binPath = file("none.bin");
    request.cuePath = file("none.cue");
    const DiscImageResult made = makeDiscImage(request);
    const DiscInfo info = readDiscImage(file("two.cue"));
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(made.ok);
    EXPECT_NE(made.message.find("vcdimager is not installed (it is in the Debian package "
                                "'vcdimager'"),
              std::string::npos)
        << made.message;
    EXPECT_FALSE(info.ok);
    EXPECT_NE(info.message.find("vcd-info is not installed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file("none.bin")));
}

TEST(DiscLabel, IsoVolumeLabels)
{
    EXPECT_EQ(volumeLabel("holiday_2026", nullptr), "HOLIDAY_2026");
    for (const char* bad :
         {"", "my film", "a/b", "caf\xc3\xa9", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"}) {
        SCOPED_TRACE(bad);
        std::string error;
        EXPECT_FALSE(volumeLabel(bad, &error));
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace kestrel
