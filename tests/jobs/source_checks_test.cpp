// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/conversion_driver.h"
#include "jobs/encoder_settings.h"
#include "jobs/encoder_stages.h"
#include "jobs/source_checks.h"
#include "jobs/source_probe.h"
#include "support/recording_owner.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

using testing::fixturePath;
using testing::RecordingOwner;
using testing::TempDir;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A copy of a file with the first occurrence of `from` at or after `after`
// replaced; empty when it does not occur.
std::string patched(const std::string& source, const std::string& target, const std::string& from,
                    const std::string& to, const std::string& after = {})
{
    std::string bytes = readAll(source);
    const std::size_t start = after.empty() ? 0 : bytes.find(after);
    const std::size_t at = start == std::string::npos ? start : bytes.find(from, start);
    if (at == std::string::npos)
        return {};
    bytes.replace(at, from.size(), to);
    writeAll(target, bytes);
    return target;
}

// A copy of an AVI with every byte of its first video chunk zeroed.
std::string firstFrameZeroed(const std::string& source, const std::string& target)
{
    std::string bytes = readAll(source);
    const std::size_t movi = bytes.find("movi");
    const std::size_t chunk = movi == std::string::npos ? movi : bytes.find("00dc", movi);
    if (chunk == std::string::npos || chunk + 8 > bytes.size())
        return {};
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i)
        size = size << 8 | std::uint8_t(bytes[chunk + 4 + std::size_t(i)]);
    if (chunk + 8 + size > bytes.size())
        return {};
    std::fill_n(bytes.begin() + std::ptrdiff_t(chunk + 8), size, '\0');
    writeAll(target, bytes);
    return target;
}

// A copy of a file with every occurrence of `from` replaced.
std::string replacedAll(const std::string& source, const std::string& target,
                        const std::string& from, const std::string& to)
{
    std::string bytes = readAll(source);
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at))
        bytes.replace(at, from.size(), to);
    writeAll(target, bytes);
    return target;
}

bool ffmpegAvailable()
{
    static const bool available = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    return available;
}

// An AVI with MJPEG video and raw AAC audio (its AudioSpecificConfig in the
// format), made by ffmpeg; empty without ffmpeg.
std::string aacAvi(const std::string& path)
{
    if (!ffmpegAvailable())
        return {};
    const std::string command =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=96x64:rate=15 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t 1 -c:v mjpeg -q:v 5 -c:a aac '" +
        path + "'";
    return std::system(command.c_str()) == 0 ? path : std::string();
}

// The AudioSpecificConfig of a mono 44.1 kHz AAC LC stream, as ffmpeg writes
// it after the 18 bytes of WAVEFORMATEX (cbSize 2).
const std::string kAacLcMono44k("\x12\x08", 2);

// What the message says, whoever shows it: without line breaks and with
// the first letter in lower case (the driver's lines, the probe's boxes).
std::string gist(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c != '\n' && c != '\r')
            out.push_back(c);
    }
    if (!out.empty())
        out[0] = char(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

struct Verdicts {
    ProbeResult probe = ProbeResult::Ok;
    std::string probeBox; // first line of the probe's box, when it refused
    int driver = kDriverDone;
    std::string driverLine; // the driver's line for its refusal
};

Verdicts probeAndConvert(const std::string& source, const std::string& target, bool videoOnly)
{
    Verdicts v;
    JobSettings stored;
    stored.fixedFrameRate = 1;
    stored.frameRateCode = 2;
    stored.audioRateIndex = 6;
    stored.audioRateRow = 1;
    stored.videoKbps = 1160;
    stored.videoRateKB = 145;
    stored.videoOnly = videoOnly;

    RecordingOwner prober;
    CurrentJob job;
    job.sourcePath = source;
    job.settings = stored;
    EncoderSettings inputs = probeInputsFor(stored);
    v.probe = ProbeSource(job, inputs, prober);
    if (!prober.boxes.empty())
        v.probeBox = prober.boxes.front().text.substr(0, prober.boxes.front().text.find("Reason:"));

    RecordingOwner owner;
    ConversionContext context;
    context.owner = &owner;
    auto stages = makeEncoderStages();
    ConversionDriver driver(context, *stages);
    driver.setThreads(1);
    CurrentJob handed;
    handed.sourcePath = source;
    handed.outputPath = target;
    handed.settings = stored;
    CurrentJob current = handOverJob(std::move(handed));
    v.driver = driver.run(current);
    // The driver's own line for a refusal comes before any stage's.
    for (const std::string& line : owner.logLines) {
        if (line.rfind("1.encoding", 0) == 0)
            break;
        if (line.rfind("Reason:", 0) != 0 && line.rfind("the source's frame rate", 0) != 0)
            v.driverLine = line;
    }
    return v;
}

TEST(SourceCheck, WhatTheProbeAcceptsTheConversionConverts)
{
    TempDir dir;
    const std::string aac = aacAvi(dir.file("aac.avi"));
    const std::string after18 = std::string("\xff\x00\x01\x00\x44\xac\x00\x00", 8);
    const struct {
        const char* name;
        std::string path; // empty: the row needs ffmpeg, which is missing
        bool videoOnly;
        ProbeResult probe;
        int driver;
    } rows[] = {
        {"good PCM source", fixturePath("rgb24_s16_stereo_44k.avi"), false, ProbeResult::Ok,
         kDriverDone},
        {"decoded ADPCM", fixturePath("rgb24_adpcm_mono_44k.avi"), false, ProbeResult::Ok,
         kDriverDone},
        {"no audio", fixturePath("rgb24_noaudio.avi"), false, ProbeResult::NoAudio,
         kDriverAudioUnreadable},
        {"no audio, video only", fixturePath("rgb24_noaudio.avi"), true, ProbeResult::Ok,
         kDriverDone},
        {"AAC", aac, false, ProbeResult::Ok, kDriverDone},
        // Object type 0 and no sampling frequency: no decoder takes it.
        {"AAC with a broken AudioSpecificConfig",
         aac.empty() ? std::string()
                     : patched(aac, dir.file("aac_asc.avi"), kAacLcMono44k, std::string("\0\0", 2),
                               after18),
         false, ProbeResult::BadAudio, kDriverAudioUnsupported},
        {"AAC with a broken AudioSpecificConfig, video only",
         aac.empty() ? std::string() : dir.file("aac_asc.avi"), true, ProbeResult::Ok, kDriverDone},
        {"unreadable first frame",
         firstFrameZeroed(fixturePath("mjpeg_s16_mono_44k.avi"), dir.file("frame0.avi")), false,
         ProbeResult::Unusable, kDriverSourceUnusable},
        {"no decoder for the video",
         replacedAll(fixturePath("mjpeg_s16_mono_44k.avi"), dir.file("codec.avi"), "MJPG", "QZXW"),
         true, ProbeResult::Unusable, kDriverSourceUnusable},
        {"no channels", fixturePath("../hostile/a_ch0.avi"), false, ProbeResult::BadAudio,
         kDriverAudioUnsupported},
        {"a block of 65535 bytes", fixturePath("../hostile/a_align_huge.avi"), false,
         ProbeResult::BadAudio, kDriverAudioUnsupported},
        {"not an AVI", fixturePath("README.md"), false, ProbeResult::Unusable,
         kDriverSourceUnusable},
    };
    int tried = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.path.empty())
            continue;
        ++tried;
        const Verdicts v = probeAndConvert(row.path, dir.file("out.mpg"), row.videoOnly);
        EXPECT_EQ(v.probe, row.probe);
        EXPECT_EQ(v.driver, row.driver);
        if (v.probe != ProbeResult::Ok) {
            EXPECT_EQ(gist(v.probeBox), gist(v.driverLine)) << v.probeBox;
        }
        // The Options dialog's probes of a source whose video the probe
        // took: a rate, and a warning exactly for audio the probe refuses.
        if (v.probe != ProbeResult::Unusable && !row.videoOnly) {
            RecordingOwner dialog;
            probeDialogAudio(row.path, dialog);
            EXPECT_EQ(dialog.boxes.size(), v.probe == ProbeResult::BadAudio ? 1u : 0u);
            if (v.probe == ProbeResult::BadAudio && !dialog.boxes.empty()) {
                EXPECT_EQ(gist(dialog.boxes.front().text), gist(v.probeBox));
            }
            EXPECT_GT(automaticVideoRate(row.path, dialog), 0);
        }
        std::filesystem::remove(dir.file("out.mpg"));
    }
    if (!ffmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed: the AAC rows were left out (" << tried
                     << " rows tried)";
}

TEST(SourceCheck, EachFrontShowsItsOwnWording)
{
    SourceCheck check;
    check.path = "/in/clip.avi";
    check.problem = SourceProblem::NoFrame;
    EXPECT_EQ(check.message(Wording::Log),
              "could not retrieve video details!you probably do not have a codec for this "
              "compression scheme!or avi file may be corrupt!");
    EXPECT_EQ(check.message(Wording::Box),
              "Could not retrieve video details!\nyou probably do not have a codec for this "
              "compression scheme!\nor avi file may be corrupt!\n");
    EXPECT_EQ(check.message(Wording::Dialog),
              "could not retrieve video details!\nyou probably do not have a codec for this "
              "compression scheme!\nor avi file may be corrupt!\n");
    check.problem = SourceProblem::BadBitCount;
    check.bitCount = 15;
    EXPECT_EQ(check.message(Wording::Log), "can only handle 8 bit palletized, 16, 24, or 32 bit "
                                           "RGB video!,this file is 15 bits!");
    EXPECT_EQ(check.message(Wording::Box), "Can only handle 8 bit palletized, 16, 24, or 32 bit "
                                           "RGB video!,\nthis file is 15 bits!");
    check.problem = SourceProblem::NotPcm;
    EXPECT_EQ(check.message(Wording::Log), "input avi audio must be uncompressed PCM!");
    EXPECT_EQ(check.message(Wording::Dialog), "Input avi audio must be uncompressed PCM!");
    check.problem = SourceProblem::CannotOpen;
    EXPECT_EQ(check.message(Wording::Box), "Could not open filename /in/clip.avi!");
    EXPECT_EQ(check.message(Wording::Dialog), "could not open filename /in/clip.avi!");
}

} // namespace
} // namespace kestrel
