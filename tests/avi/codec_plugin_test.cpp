// SPDX-License-Identifier: GPL-2.0-or-later
// The codec plug-in through the program: uncompressed sources, the version
// and the help never map it (nor libavcodec), compressed sources load it
// and convert; a plug-in that cannot be loaded fails the job that needs it
// with the file and the loader's reason, and leaves the rest working.
#include "avi/codec_library.h"
#include "support/program_run.h"
#include "support/recording_owner.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using testing::fileContents;
using testing::fixturePath;
using testing::TempDir;

using Outcome = testing::ProgramOutcome;

// Runs `program` with the arguments and the extra environment entries.
Outcome run(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& extraEnvironment, const TempDir& /*dir*/)
{
    return testing::runProgram(program, arguments, extraEnvironment);
}

bool mentions(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

struct PluginCase {
    const char* name;
    std::vector<std::string> arguments; // SOURCE and TARGET stand for the files
    const char* fixture;                // copied to SOURCE; null: `kestrel sample` makes it
    bool loads;
};

void PrintTo(const PluginCase& c, std::ostream* os)
{
    *os << c.name;
}

class CodecPlugin : public ::testing::TestWithParam<PluginCase> {};

// The dynamic loader's own account (LD_DEBUG) of every object mapped, so
// the check holds whatever path the plug-in was found by.
TEST_P(CodecPlugin, MappedOnlyForSourcesThatNeedIt)
{
    const PluginCase& c = GetParam();
    TempDir dir;
    const std::string source = dir.file("source.avi");
    const std::string target = dir.file("target.mpg");
    if (c.fixture) {
        std::filesystem::copy_file(fixturePath(c.fixture), source);
    } else {
        const Outcome made = run(KESTREL_CLI,
                                 {"sample", source, "--size", "352x240", "--fps", "29.97",
                                  "--seconds", "1", "--audio", "44100:2:16"},
                                 {}, dir);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    std::vector<std::string> arguments;
    for (const std::string& a : c.arguments)
        arguments.push_back(a == "SOURCE" ? source : a == "TARGET" ? target : a);
    const Outcome outcome = run(KESTREL_CLI, arguments, {"LD_DEBUG=files"}, dir);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(mentions(outcome.err, kCodecLibraryFile), c.loads);
    EXPECT_EQ(mentions(outcome.err, "libavcodec.so"), c.loads);
    if (mentions(c.arguments.front(), "convert")) {
        std::error_code error;
        EXPECT_GT(std::filesystem::file_size(target, error), 0u) << error.message();
    }
}

const PluginCase kPluginCases[] = {
    {"version", {"--version"}, nullptr, false},
    {"help", {"--help"}, nullptr, false},
    {"probe_uncompressed", {"probe", "SOURCE"}, "rgb24_s16_stereo_44k.avi", false},
    {"video_cd_from_sample",
     {"convert", "SOURCE", "-o", "TARGET", "--profile", "vcd", "--yes"},
     nullptr,
     false},
    {"pcm_repeated_from_22k",
     {"convert", "SOURCE", "-o", "TARGET", "--profile", "vcd", "--yes"},
     "rgb555_s16_mono_22k.avi",
     false},
    {"motion_jpeg",
     {"convert", "SOURCE", "-o", "TARGET", "--profile", "vcd", "--yes"},
     "mjpeg_s16_mono_44k.avi",
     true},
    {"adpcm_audio",
     {"convert", "SOURCE", "-o", "TARGET", "--profile", "vcd", "--yes"},
     "rgb24_adpcm_mono_44k.avi",
     true},
    {"pcm_at_48k",
     {"convert", "SOURCE", "-o", "TARGET", "--profile", "vcd", "--yes"},
     "rgb24_s16_stereo_48k.avi",
     true},
};

INSTANTIATE_TEST_SUITE_P(Sources, CodecPlugin, ::testing::ValuesIn(kPluginCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A damaged plug-in next to the program: what needs it fails with the file
// and the loader's words, what does not converts as before.
TEST(CodecPluginMissing, NeedingJobFailsCleanly)
{
    TempDir dir;
    const std::string program = dir.file("kestrel");
    std::filesystem::copy_file(KESTREL_CLI, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::string plugin = dir.file(kCodecLibraryFile);
    {
        std::FILE* f = std::fopen(plugin.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a shared object\n", f);
        std::fclose(f);
    }
    const std::string compressed = dir.file("mjpeg.avi");
    std::filesystem::copy_file(fixturePath("mjpeg_s16_mono_44k.avi"), compressed);
    const std::string uncompressed = dir.file("rgb.avi");
    std::filesystem::copy_file(fixturePath("rgb24_s16_stereo_44k.avi"), uncompressed);

    const Outcome failed = run(
        program, {"convert", compressed, "-o", dir.file("mjpeg.mpg"), "--profile", "vcd", "--yes"},
        {}, dir);
    EXPECT_NE(failed.status, 0);
    EXPECT_LT(failed.status, 128) << "killed by a signal";
    const std::string said = failed.out + failed.err;
    EXPECT_TRUE(mentions(said, "the codec plug-in " + plugin + " cannot be loaded: ")) << said;
    EXPECT_FALSE(std::filesystem::exists(dir.file("mjpeg.mpg")));

    // A file of another container: the AVI reader's refusal says why no
    // other reader was tried.
    const std::string other = dir.file("clip.mkv");
    {
        std::FILE* f = std::fopen(other.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("\x1a\x45\xdf\xa3 not really Matroska", f);
        std::fclose(f);
    }
    const Outcome probed = run(program, {"probe", other}, {}, dir);
    EXPECT_NE(probed.status, 0);
    EXPECT_LT(probed.status, 128) << "killed by a signal";
    EXPECT_TRUE(mentions(probed.out + probed.err, "other containers cannot be read: the codec "
                                                  "plug-in " +
                                                      plugin + " cannot be loaded: "))
        << probed.out << probed.err;

    const Outcome converted = run(
        program, {"convert", uncompressed, "-o", dir.file("rgb.mpg"), "--profile", "vcd", "--yes"},
        {}, dir);
    EXPECT_EQ(converted.status, 0) << converted.out << converted.err;
    EXPECT_GT(std::filesystem::file_size(dir.file("rgb.mpg")), 0u);
}

} // namespace
} // namespace kestrel
