// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/pcm_input.h"
#include "audio_test_support.h"
#include "support/recording_owner.h"

#include <gtest/gtest.h>

namespace kestrel::audio_testing {
namespace {

using testing::RecordingOwner;

struct Reader {
    Reader(MemoryAudioStream& stream, bool ignoreErrors, RecordingOwner* owner = nullptr)
        : reporter(owner)
    {
        PcmReader::Source source{&stream,
                                 stream.waveFormat.nChannels,
                                 stream.waveFormat.nSamplesPerSec,
                                 stream.waveFormat.wBitsPerSample,
                                 ignoreErrors,
                                 &corrupt};
        const int repeat = source.samplesPerSecond == 22050   ? 2
                           : source.samplesPerSecond == 11025 ? 4
                                                              : 1;
        total = std::uint64_t(stream.info().length) * source.channels * repeat;
        channelCount = source.channels;
        reader.beginJob(source, &reporter);
    }
    int fetch(int layer) { return reader.fetchFrame(samples, total, channelCount, layer); }

    StageReporter reporter;
    PcmReader reader;
    FrameSamples samples{};
    std::uint32_t corrupt = 0;
    std::uint64_t total = 0;
    int channelCount = 1;
};

std::vector<std::uint8_t> le16(const std::vector<std::int16_t>& values)
{
    return toBytes(values, 16);
}

TEST(PcmInputTest, LastPartialFrameIsPaddedWithSilenceThenTheStreamEnds)
{
    std::vector<std::int16_t> pcm(1153 * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::int16_t(i % 2 == 0 ? 1000 + i : -1000 - int(i));
    MemoryAudioStream stream(le16(pcm), 2, 16, 44100);
    Reader r(stream, false);
    ASSERT_EQ(r.fetch(2), 2304);
    EXPECT_EQ(r.samples.v[0][0], pcm[0]);
    EXPECT_EQ(r.samples.v[1][0], pcm[1]);
    EXPECT_EQ(r.samples.v[0][1151], pcm[2302]);
    EXPECT_EQ(r.samples.v[1][1151], pcm[2303]);
    EXPECT_EQ(r.reader.samplesRemaining(), 2u);
    ASSERT_EQ(r.fetch(2), 2304); // one sample pair, then 2302 zero values
    EXPECT_EQ(r.samples.v[0][0], pcm[2304]);
    EXPECT_EQ(r.samples.v[1][0], pcm[2305]);
    for (int j = 1; j < 1152; ++j) {
        ASSERT_EQ(r.samples.v[0][j], 0) << j;
        ASSERT_EQ(r.samples.v[1][j], 0) << j;
    }
    EXPECT_EQ(r.reader.samplesRemaining(), 0u);
    EXPECT_EQ(r.fetch(2), 0);
    EXPECT_EQ(r.corrupt, 0u);
}

TEST(PcmInputTest, EightBitSamplesBecomeSignedSixteenBit)
{
    MemoryAudioStream stream({0x00, 0x80, 0xFF, 0x7F}, 1, 8, 44100);
    Reader r(stream, false);
    ASSERT_EQ(r.fetch(2), 1152);
    EXPECT_EQ(r.samples.v[0][0], -32768);
    EXPECT_EQ(r.samples.v[0][1], 0);
    EXPECT_EQ(r.samples.v[0][2], 32512);
    EXPECT_EQ(r.samples.v[0][3], -256);
    EXPECT_EQ(r.samples.v[0][4], 0);
    EXPECT_EQ(r.samples.v[1][0], 0);
}

TEST(PcmInputTest, LowerRatesAreRepeatedUpTo44kHz)
{
    // 11.025 kHz mono: each value four times.
    MemoryAudioStream mono(le16({1, 2, 3}), 1, 16, 11025);
    Reader r1(mono, false);
    ASSERT_EQ(r1.fetch(2), 1152);
    const std::int16_t expectMono[] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 0};
    for (int j = 0; j < 13; ++j)
        EXPECT_EQ(r1.samples.v[0][j], expectMono[j]) << j;

    // 22.05 kHz stereo 8-bit: L0 R0 L0 R0 L1 R1 L1 R1 as pairs.
    MemoryAudioStream stereo({0x81, 0x82, 0x83, 0x84}, 2, 8, 22050);
    Reader r2(stereo, false);
    ASSERT_EQ(r2.fetch(2), 2304);
    const std::int16_t left[] = {256, 256, 768, 768, 0};
    const std::int16_t right[] = {512, 512, 1024, 1024, 0};
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(r2.samples.v[0][j], left[j]) << j;
        EXPECT_EQ(r2.samples.v[1][j], right[j]) << j;
    }
}

TEST(PcmInputTest, LongSourcesAtEveryRateKeepTheSampleOrder)
{
    for (std::uint32_t rate : {11025u, 22050u, 44100u}) {
        SCOPED_TRACE(rate);
        const int repeat = rate == 22050 ? 2 : rate == 11025 ? 4 : 1;
        std::vector<std::int16_t> pcm(5000 * 2);
        for (std::size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = std::int16_t(i * 7);
        MemoryAudioStream stream(le16(pcm), 2, 16, rate);
        Reader r(stream, false);
        std::size_t n = 0; // 44.1 kHz sample instants seen
        while (r.fetch(2) > 0) {
            for (int j = 0; j < 1152; ++j, ++n) {
                const std::size_t source = n / repeat;
                const std::int16_t l = source < 5000 ? pcm[source * 2] : 0;
                const std::int16_t rr = source < 5000 ? pcm[source * 2 + 1] : 0;
                ASSERT_EQ(r.samples.v[0][j], l) << n;
                ASSERT_EQ(r.samples.v[1][j], rr) << n;
            }
        }
        EXPECT_EQ(n, (5000u * repeat + 1151) / 1152 * 1152);
    }
}

TEST(PcmInputTest, MissingSamplesBecomeSilenceAndAreCounted)
{
    std::vector<std::int16_t> pcm(2000, 1234);
    for (int bits : {8, 16}) {
        SCOPED_TRACE(bits);
        MemoryAudioStream stream(toBytes(pcm, bits), 1, bits, 44100);
        stream.deliverSamples = 1900; // the file holds 100 samples fewer than it claims
        Reader r(stream, true);
        std::vector<std::int16_t> got;
        while (r.fetch(2) > 0)
            got.insert(got.end(), r.samples.v[0], r.samples.v[0] + 1152);
        EXPECT_EQ(r.corrupt, 100u);
        ASSERT_EQ(got.size(), 2304u);
        EXPECT_NE(got[1899], 0);
        for (int j = 1900; j < 2304; ++j)
            ASSERT_EQ(got[j], 0) << j;
    }
}

TEST(PcmInputTest, ADamagedChunkIsPassedNotReadAgainAndAgain)
{
    std::vector<std::int16_t> pcm(5000, 1234);
    MemoryAudioStream stream(le16(pcm), 1, 16, 44100);
    stream.deliverSamples = 5000;
    stream.damagedFrom = 1152;
    stream.damagedTo = 1300;
    Reader r(stream, true);
    std::vector<std::int16_t> got;
    while (r.fetch(2) > 0)
        got.insert(got.end(), r.samples.v[0], r.samples.v[0] + 1152);
    ASSERT_EQ(got.size(), 5u * 1152);
    // The frame that met the damage is silence; the reader then moves on
    // and the frames after it carry the source again, in their place.
    EXPECT_EQ(got[1151], 1234);
    EXPECT_EQ(got[1152], 0);
    EXPECT_EQ(got[2303], 0);
    EXPECT_EQ(got[2304], 1234);
    EXPECT_EQ(got[4999], 1234);
    EXPECT_EQ(r.corrupt, 1152u); // the padding of the last frame is not damage
    EXPECT_LE(stream.reads, 6);
}

TEST(PcmInputTest, AShortReadWithoutIgnoreErrorsIsReportedAsAFailure)
{
    RecordingOwner owner;
    std::vector<std::int16_t> pcm(3000, 999);
    MemoryAudioStream stream(le16(pcm), 1, 16, 44100);
    stream.deliverSamples = 1000;
    Reader r(stream, false, &owner);
    ASSERT_EQ(r.fetch(2), 1152);
    ASSERT_EQ(owner.boxes.size(), 2u);
    EXPECT_EQ(owner.boxes[0].text,
              "\r\nHit end of audio data, audio length does not match video!\r\navi file may be "
              "corrupt, try -e option.\r\n");
    EXPECT_EQ(owner.boxes[0].id, MessageId::UnreadableAudio);
    EXPECT_EQ(owner.boxes[1].id, MessageId::StageFailed);
    EXPECT_TRUE(owner.stopRequested.load());
    EXPECT_EQ(r.corrupt, 0u);
    EXPECT_EQ(r.samples.v[0][999], 999);
    EXPECT_EQ(r.samples.v[0][1000], 0); // no stale data
}

TEST(PcmInputTest, AnEmptyStreamGivesNoFrame)
{
    MemoryAudioStream stream({}, 2, 16, 44100);
    Reader r(stream, false);
    EXPECT_EQ(r.fetch(2), 0);
}

TEST(PcmInputTest, LayerOneWindowsCarryTheLast64Samples)
{
    std::vector<std::int16_t> pcm(800 * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::int16_t(i + 1);
    MemoryAudioStream stream(le16(pcm), 2, 16, 44100);
    Reader r(stream, false);
    ASSERT_EQ(r.fetch(1), 768);
    for (int j = 0; j < 64; ++j) {
        ASSERT_EQ(r.samples.v[0][j], 0);
        ASSERT_EQ(r.samples.v[1][j], 0);
    }
    EXPECT_EQ(r.samples.v[0][64], pcm[0]);
    EXPECT_EQ(r.samples.v[1][64], pcm[1]);
    EXPECT_EQ(r.samples.v[0][447], pcm[766]);
    ASSERT_EQ(r.fetch(1), 768);
    // Elements 0..63 repeat 384..447 of the previous window.
    EXPECT_EQ(r.samples.v[0][0], pcm[2 * 320]);
    EXPECT_EQ(r.samples.v[1][63], pcm[2 * 383 + 1]);
    EXPECT_EQ(r.samples.v[0][64], pcm[2 * 384]);
    ASSERT_EQ(r.fetch(1), 768); // 32 sample pairs, then silence
    EXPECT_EQ(r.samples.v[0][64], pcm[2 * 768]);
    EXPECT_EQ(r.samples.v[0][64 + 32], 0);
    EXPECT_EQ(r.fetch(1), 0);
}

} // namespace
} // namespace kestrel::audio_testing
