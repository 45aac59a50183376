// SPDX-License-Identifier: GPL-2.0-or-later
// Sequence, user-data, GOP and picture headers, the time code and the
// sequence end, byte for byte.

#include "video/rate_control.h"
#include "video/stream_headers.h"
#include "video/video_encoder.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

namespace kestrel {
namespace {

class HeaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        e.bitWriter().init(file);
        // A Video CD sequence at 29.97.
        seq.geometry.horizontal_size = 352;
        seq.geometry.vertical_size = 240;
        seq.pel_aspect_ratio = 14;
        seq.frame_rate_code = 4;
        seq.frame_rate = 30000.0 / 1001;
        seq.bit_rate = 1150000;
        seq.vbv_buffer_size = 20;
        seq.constrained_parameters_flag = 1;
        e.setSequence(seq);
    }
    void TearDown() override
    {
        if (file != nullptr)
            std::fclose(file);
    }
    std::vector<std::uint8_t> written()
    {
        e.bitWriter().FlushBits();
        std::fflush(file);
        std::rewind(file);
        std::vector<std::uint8_t> bytes;
        int c;
        while ((c = std::fgetc(file)) != EOF)
            bytes.push_back(std::uint8_t(c));
        return bytes;
    }

    std::FILE* file = nullptr;
    VideoSequence seq;
    VideoEncoder e{kCpuFlagsPlain};
};

TEST_F(HeaderTest, SequenceHeaderOfAVideoCdStream)
{
    PutSequenceHeader(e.bitWriter(), e.sequence());
    // 352 (12) 240 (12) aspect 14 (4) code 4 (4) rate 2875 (18) marker vbv 20
    // (10) constrained 1, no matrices.
    const std::vector<std::uint8_t> expected = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x00,
                                                0xF0, 0xE4, 0x02, 0xCE, 0xE0, 0xA4};
    std::vector<std::uint8_t> bytes = written();
    ASSERT_GE(bytes.size(), expected.size());
    bytes.resize(expected.size());
    EXPECT_EQ(bytes, expected);
}

TEST_F(HeaderTest, SequenceHeaderCarriesMatricesInZigZagOrder)
{
    seq.loadIntraQuantMatrix = 1;
    for (int i = 0; i < 64; ++i)
        seq.intraQuantMatrix[std::size_t(i)] = std::uint8_t(i + 1); // raster index + 1
    e.setSequence(seq);
    PutSequenceHeader(e.bitWriter(), e.sequence());
    const std::vector<std::uint8_t> bytes = written();
    // 94 bits before the load flag; the matrix starts at bit 95.
    auto byteAt = [&](int bit) {
        const int b = bit / 8, s = bit % 8;
        return std::uint8_t((bytes[std::size_t(b)] << s) | (bytes[std::size_t(b + 1)] >> (8 - s)));
    };
    const int zigzag[6] = {0, 1, 8, 16, 9, 2};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(byteAt(95 + 8 * k), zigzag[k] + 1) << "scan position " << k;
}

TEST_F(HeaderTest, BitRateFieldRoundsUpTo400BitUnits)
{
    const std::pair<double, std::uint32_t> cases[] = {
        {1150000, 2875}, {1024000, 2560}, {1000001, 2501}, {400, 1}, {401, 2}};
    for (const auto& [rate, field] : cases)
        EXPECT_EQ(bitRateField(rate), field) << rate;
}

TEST(TimeCode, FieldsOfTheGopTimeCode)
{
    struct Case {
        double rate;
        std::int64_t n;
        int hours, minutes, seconds, pictures;
    };
    // First row: 3661 seconds are 1 h 1 min 1 s, and 7 pictures remain. Second row: 1829 pictures
    // at 30 per second are 60 seconds and 29 pictures.
    const Case cases[] = {
        {25.0, 3661 * 25 + 7, 1, 1, 1, 7},
        {30000.0 / 1001, 30 * 60 + 29, 0, 1, 0, 29},          // counted at 30
        {24000.0 / 1001, 24 * 59 + 23, 0, 0, 59, 23},         // counted at 24
        {25.0, std::int64_t(25) * 3600 * 25 + 3, 1, 0, 0, 3}, // hours wrap at 24
        {25.0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::uint32_t tc = TimeCode(c.rate, c.n);
        SCOPED_TRACE(c.n);
        // Also proves that the value fits in the 25 bits the GOP header gives it.
        EXPECT_EQ(tc >> 24, 0u); // drop_frame_flag
        EXPECT_EQ((tc >> 19) & 31, std::uint32_t(c.hours));
        EXPECT_EQ((tc >> 13) & 63, std::uint32_t(c.minutes));
        EXPECT_EQ((tc >> 12) & 1, 1u); // marker
        EXPECT_EQ((tc >> 6) & 63, std::uint32_t(c.seconds));
        EXPECT_EQ(tc & 63, std::uint32_t(c.pictures));
    }
}

TEST_F(HeaderTest, UserDataGopAndEndFollowByteAlignment)
{
    e.bitWriter().PutBits(1, 3); // leftover bits: every header aligns first
    PutUserData(e.bitWriter(), "ab");
    PutGopHeader(e.bitWriter(), e.sequence(), 3661 * 30 + 7, 1);
    PutSequenceEnd(e.bitWriter());
    const std::vector<std::uint8_t> bytes = written();
    const std::uint32_t tc = TimeCode(e.sequence().frame_rate, 3661 * 30 + 7);
    // 25-bit time code, closed 1, broken 0, then 5 zero bits of alignment.
    const std::uint32_t gopBits = (tc << 7) | (1u << 6);
    const std::vector<std::uint8_t> expected = {0x20, // 001 + alignment
                                                0x00,
                                                0x00,
                                                0x01,
                                                0xB2,
                                                'a',
                                                'b',
                                                0x00,
                                                0x00,
                                                0x01,
                                                0xB8,
                                                std::uint8_t(gopBits >> 24),
                                                std::uint8_t(gopBits >> 16),
                                                std::uint8_t(gopBits >> 8),
                                                std::uint8_t(gopBits),
                                                0x00,
                                                0x00,
                                                0x01,
                                                0xB7};
    ASSERT_GE(bytes.size(), expected.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + long(expected.size())),
              expected);
    // The flush completes the last word with zeros.
    for (std::size_t i = expected.size(); i < bytes.size(); ++i)
        EXPECT_EQ(bytes[i], 0);
    EXPECT_EQ(bytes.size() % 4, 0u);
}

TEST_F(HeaderTest, PictureHeadersByType)
{
    struct Case {
        std::int32_t type;
        std::vector<std::uint8_t> expected;
    };
    // temporal_reference 5, vbv_delay 22438 (first picture: 7/8 of a
    // 20-unit buffer at 1150000 bit/s, nothing written before), forward
    // f_code 2, backward f_code 1.
    const Case cases[] = {
        {kPictureI, {0x00, 0x00, 0x01, 0x00, 0x01, 0x4A, 0xBD, 0x30}},
        {kPictureP, {0x00, 0x00, 0x01, 0x00, 0x01, 0x52, 0xBD, 0x31, 0x00}},
        {kPictureB, {0x00, 0x00, 0x01, 0x00, 0x01, 0x5A, 0xBD, 0x31, 0x08}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        VideoEncoder enc(kCpuFlagsPlain);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        enc.bitWriter().init(f);
        VideoSequence sequence;
        sequence.frame_rate = 30000.0 / 1001;
        sequence.bit_rate = 1150000;
        sequence.vbv_buffer_size = 20;
        enc.setSequence(sequence);
        PictureParameters picture;
        picture.picture_coding_type = c.type;
        picture.temporal_reference = 5;
        picture.forward_hor_f_code = 2;
        picture.backward_hor_f_code = 1;
        enc.setPicture(picture);
        const std::int32_t vbvDelay = enc.rateControl().ComputeVbvDelay(enc);
        EXPECT_EQ(vbvDelay, 22438);
        PutPictureHeader(enc.bitWriter(), enc.picture(), vbvDelay);
        enc.bitWriter().FlushBits();
        std::rewind(f);
        std::vector<std::uint8_t> bytes(c.expected.size());
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
        EXPECT_EQ(bytes, c.expected);
        std::fclose(f);
    }
}

} // namespace
} // namespace kestrel
