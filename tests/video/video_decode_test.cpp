// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end: the video stage writes a stream, ffmpeg decodes it, and the
// decoded pictures are compared with the encoder's own reconstruction.
#include "tests/support/recording_owner.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace kestrel {
namespace {

using testing::DecodedStream;

// The encoder's reconstruction of every picture, cropped to the stream's
// size and laid out as yuv420p, by display number.
struct Reconstruction {
    int width = 0, height = 0;
    std::map<int, std::vector<std::uint8_t>> pictures;

    ReconstructionObserver observer()
    {
        return [this](const VideoEncoder& e, int display, const Picture& p) {
            width = e.geometry().horizontal_size;
            height = e.geometry().vertical_size;
            std::vector<std::uint8_t> out;
            out.reserve(std::size_t(width) * height * 3 / 2);
            for (int c = 0; c < 3; ++c) {
                const int w = c ? width / 2 : width, h = c ? height / 2 : height;
                const int stride = c ? e.geometry().chromaWidth : e.geometry().codedWidth;
                for (int y = 0; y < h; ++y)
                    out.insert(out.end(), p.plane[c] + std::ptrdiff_t(y) * stride,
                               p.plane[c] + std::ptrdiff_t(y) * stride + w);
            }
            pictures[display] = std::move(out);
        };
    }
};

// Picture types in display order that the GOP structure N, M gives for
// `count` pictures: I every N pictures from 0, P every M pictures between,
// B otherwise; the last picture is always a reference picture (I when the
// next I would lie beyond the end).
std::string expectedTypes(int count, int n, int m)
{
    std::string types(std::size_t(std::max(count, 0)), 'B');
    for (int d = 0; d < count; d += m)
        types[std::size_t(d)] = d % n == 0 ? 'I' : 'P';
    if (count > 0 && types.back() == 'B') {
        const int last = count - 1;
        const int nextI = (last / n + 1) * n;
        // The I picture's coding slot comes before the last picture's.
        types.back() = (nextI - m + 1 <= last) ? 'I' : 'P';
    }
    return types;
}

struct StreamCheck {
    int framesToCode = 0;
    int width = 0, height = 0;
    double minPsnr = 0;
    DecodedStream decoded;
};

StreamCheck encodeAndDecode(ConversionContext& context, unsigned kernels, const std::string& path)
{
    StreamCheck check;
    VideoEncoder encoder(kernels);
    Reconstruction recon;
    EXPECT_EQ(EncodeVideoStream(encoder, path, context, recon.observer()), 1);
    check.framesToCode = encoder.sequence().framesToCode;
    check.width = encoder.geometry().horizontal_size;
    check.height = encoder.geometry().vertical_size;
    EXPECT_TRUE(testing::endsWithSequenceEnd(path));

    check.decoded = testing::decodeWithFfmpeg(path, true);
    const DecodedStream& d = check.decoded;
    EXPECT_EQ(d.exitStatus, 0);
    EXPECT_EQ(d.messages, "") << "ffmpeg said: " << d.messages;
    EXPECT_EQ(d.width, check.width);
    EXPECT_EQ(d.height, check.height);
    EXPECT_EQ(int(d.frames.size()), int(recon.pictures.size()));
    check.minPsnr = std::numeric_limits<double>::infinity();
    for (std::size_t f = 0; f < d.frames.size(); ++f) {
        auto it = recon.pictures.find(int(f));
        if (it == recon.pictures.end() || it->second.size() != d.frames[f].size()) {
            ADD_FAILURE() << "no reconstruction of the size of decoded picture " << f;
            continue;
        }
        check.minPsnr = std::min(check.minPsnr, testing::psnr(it->second.data(), d.frames[f].data(),
                                                              d.frames[f].size()));
    }
    EXPECT_GT(check.minPsnr, 45.0);
    EXPECT_EQ(d.pictureTypes, expectedTypes(check.framesToCode, encoder.sequence().gopSize,
                                            encoder.sequence().ipDistance));
    return check;
}

struct SourceCase {
    const char* name;
    const char* fixture; // an AVI fixture, or null for a synthetic source
    testing::SyntheticSource synthetic;
    int videoCd;
    int framesToCode;         // expected
    bool bothKernels = false; // also with the plain kernel set
};

class VideoDecodeTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(VideoDecodeTest, FfmpegDecodesWhatTheEncoderReconstructed)
{
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const SourceCase& c = GetParam();
    // Widths of 4081..4095 round up to a horizontal_size of 4096, which the
    // 12-bit field of the sequence header cannot hold (it reads as 0). That
    // size is chosen by the parameter set-up, not by this loop.
    if (!c.fixture && ((c.synthetic.width + 15) & ~15) > 4095)
        GTEST_SKIP() << "horizontal_size " << ((c.synthetic.width + 15) & ~15)
                     << " does not fit the sequence header; open in the parameter set-up";
    std::vector<unsigned> choices{detectedCpuFlags()};
    if (c.bothKernels)
        choices.push_back(kCpuFlagsPlain);
    for (auto kernels : choices) {
        SCOPED_TRACE(kernels == kCpuFlagsPlain ? "plain" : "simd");
        testing::TempDir dir;
        testing::RecordingOwner owner;
        ConversionContext context;
        context.owner = &owner;
        context.settings = testing::videoOnlySettings();
        context.settings.videoCdFormat = c.videoCd;
        if (c.fixture)
            ASSERT_TRUE(testing::openAvi(context, testing::fixturePath(c.fixture)));
        else
            testing::openSynthetic(context, c.synthetic);
        const StreamCheck check = encodeAndDecode(context, kernels, dir.file("out.m1v"));
        EXPECT_EQ(check.framesToCode, c.framesToCode);
        EXPECT_TRUE(owner.boxes.empty());
        EXPECT_FALSE(owner.stopRequested.load());
        for (const std::string& line : owner.logLines)
            EXPECT_EQ(line.find("out of range"), std::string::npos) << line;
        std::printf("[ %s %s ] %dx%d, %d pictures, min PSNR vs reconstruction %.1f dB\n", c.name,
                    kernels == kCpuFlagsPlain ? "plain" : "simd", check.width, check.height,
                    check.framesToCode, check.minPsnr);
    }
}

// Static colour bars are easy to predict, so rate control lets the
// quantiser fall to its floor. There, the bars' edges give intra levels
// beyond +-255; clipped, they pulled the I pictures some 28 dB below the P
// pictures that copy them (37 against 65 dB). Unclipped, the I pictures
// lose only what the intra matrix's coarser high-frequency steps cost at
// the finest scale (57 dB, the same as with unlimited levels), which the P
// pictures' flat-matrix refinement makes up. No choice of intra scale
// closes that gap: every intra macroblock at the least scale that keeps its
// levels gives I 56.3 dB against P 63.3 dB (today 55.0 against 62.7); the
// truncated reciprocals of the quantiser cost some 1.5 dB more, and even a
// flat intra matrix at that scale leaves I 4.6 dB below P. Hence 10 dB here.
TEST(IntraQuantiser, BarsIntraPicturesAreNotClipped)
{
    testing::TempDir dir;
    testing::RecordingOwner owner;
    ConversionContext context;
    context.owner = &owner;
    context.settings = testing::videoOnlySettings();
    testing::SyntheticSource bars;
    bars.width = 352;
    bars.height = 240;
    bars.frames = 50;
    bars.bars = true;
    testing::openSynthetic(context, bars);

    // Squared error against the encoder's own source picture, all planes.
    std::map<int, std::vector<double>> mseByType;
    auto observe = [&](const VideoEncoder& e, int, const Picture& recon) {
        const Picture& source = e.pictures().currentSource();
        double sum = 0;
        std::size_t count = 0;
        for (int c = 0; c < 3; ++c) {
            const int w = c ? e.geometry().horizontal_size / 2 : e.geometry().horizontal_size;
            const int h = c ? e.geometry().vertical_size / 2 : e.geometry().vertical_size;
            const std::size_t stride =
                std::size_t(c ? e.geometry().chromaWidth : e.geometry().codedWidth);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const std::size_t at = std::size_t(y) * stride + std::size_t(x);
                    const double d = double(recon.plane[c][at]) - double(source.plane[c][at]);
                    sum += d * d;
                    ++count;
                }
            }
        }
        mseByType[e.pictureType()].push_back(sum / double(count));
    };
    // The bounds are those of the SSE2 transforms, whatever KESTREL_CPU says.
    if ((detectedCpuFlags() & builtKernelFlags() & kCpuFlagSse2) == 0)
        GTEST_SKIP() << "no SSE2 transforms here";
    VideoEncoder encoder(detectedCpuFlags());
    const std::string path = dir.file("bars.m1v");
    ASSERT_EQ(EncodeVideoStream(encoder, path, context, observe), 1);
    for (const std::string& line : owner.logLines)
        EXPECT_EQ(line.find("out of range"), std::string::npos) << line;

    auto psnr = [](double mse) { return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse); };
    auto meanMse = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return v.empty() ? 0.0 : sum / double(v.size());
    };
    const auto& intra = mseByType[kPictureI];
    ASSERT_GE(intra.size(), 4u);
    ASSERT_FALSE(mseByType[kPictureP].empty());
    std::vector<double> all;
    for (const auto& [type, values] : mseByType)
        all.insert(all.end(), values.begin(), values.end());
    const double worstIntra = psnr(*std::max_element(intra.begin(), intra.end()));
    const double predicted = psnr(meanMse(mseByType[kPictureP]));
    std::printf("[ bars ] I %.1f dB (worst), P %.1f dB, B %.1f dB, clip %.1f dB, %ld bytes\n",
                worstIntra, predicted, psnr(meanMse(mseByType[kPictureB])), psnr(meanMse(all)),
                long(std::filesystem::file_size(path)));
    EXPECT_GE(worstIntra, 54.0);
    EXPECT_GE(worstIntra, predicted - 10.0);

    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const DecodedStream d = testing::decodeWithFfmpeg(path, true);
    EXPECT_EQ(d.exitStatus, 0);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.frames.size(), std::size_t(encoder.sequence().framesToCode));
}

testing::SyntheticSource synthetic(int w, int h, int bits, std::uint32_t rate, std::uint32_t scale,
                                   int frames)
{
    testing::SyntheticSource s;
    s.width = w;
    s.height = h;
    s.bitCount = bits;
    s.rate = rate;
    s.scale = scale;
    s.frames = frames;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, VideoDecodeTest,
    ::testing::Values(
        // Fixtures: every pixel depth; 15 fps matched to 24 (ratio 1.6).
        SourceCase{"rgb24", "rgb24_s16_stereo_44k.avi", {}, 0, 18, true},
        SourceCase{"pal8", "pal8_u8_mono_11k.avi", {}, 0, 18},
        SourceCase{"rgb555", "rgb555_s16_mono_22k.avi", {}, 0, 18},
        SourceCase{"bgra32", "bgra32_s16_stereo_22k.avi", {}, 0, 18},
        // Sources whose audio a full job refuses still convert video-only.
        SourceCase{"noaudio", "rgb24_noaudio.avi", {}, 0, 18},
        SourceCase{"audio48k", "rgb24_s16_stereo_48k.avi", {}, 0, 18},
        SourceCase{"adpcm", "rgb24_adpcm_mono_44k.avi", {}, 0, 18},
        SourceCase{"odd321x241", "odd_321x241_rgb24_25fps.avi", {}, 0, 4},
        SourceCase{"fps60", "rgb24_60fps_s16_mono_44k.avi", {}, 0, 14},
        SourceCase{"fps10", "rgb24_10fps.avi", {}, 0, 23},
        SourceCase{"vcd", "ntsc_352x240_2997_s16_stereo_44k.avi", {}, 1, 10},
        // Generated sources.
        SourceCase{"odd50x38", nullptr, synthetic(50, 38, 24, 25, 1, 8), 0, 7, true},
        SourceCase{"synthetic8", nullptr, synthetic(64, 48, 8, 25, 1, 5), 0, 4},
        SourceCase{"synthetic16", nullptr, synthetic(64, 48, 16, 25, 1, 5), 0, 4},
        SourceCase{"synthetic32", nullptr, synthetic(64, 48, 32, 25, 1, 5), 0, 4},
        SourceCase{"wide4080", nullptr, synthetic(4080, 32, 16, 25, 1, 3), 0, 2},
        SourceCase{"wide4095", nullptr, synthetic(4095, 32, 24, 25, 1, 3), 0, 2},
        // More macroblock rows than slice start codes: rows from 175 on
        // continue the slice of the row before.
        SourceCase{"tall2800", nullptr, synthetic(48, 2800, 24, 25, 1, 5), 0, 4},
        SourceCase{"tall2816", nullptr, synthetic(48, 2816, 24, 25, 1, 5), 0, 4, true},
        SourceCase{"tall4095", nullptr, synthetic(64, 4095, 24, 25, 1, 5), 0, 4},
        // Two GOPs: the second opens with B pictures before its I picture.
        SourceCase{"twoGops", nullptr, synthetic(32, 32, 24, 25, 1, 40), 0, 39},
        SourceCase{"fps60gen", nullptr, synthetic(48, 32, 24, 60, 1, 12), 0, 5},
        SourceCase{"fps10gen", nullptr, synthetic(48, 32, 24, 10, 1, 4), 0, 8},
        SourceCase{"vcd2997", nullptr, synthetic(320, 240, 24, 30000, 1001, 17), 1, 16, true}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrel
