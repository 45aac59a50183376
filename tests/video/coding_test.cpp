// SPDX-License-Identifier: GPL-2.0-or-later
// Picture coding: the variable-length writers bit by bit and the skipping
// rules of P and B pictures.
#include "tests/support/recording_owner.h"
#include "video/picture_coding.h"
#include "video/rate_control.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video/video_parameters.h"
#include "video/vlc_tables.h"
#include "video_test_support.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrel {
namespace {

// Runs `write` on a fresh bit writer and returns the bits it appended as a
// string of '0' and '1'.
std::string bitsOf(BitWriter& w, const std::function<void()>& write)
{
    std::FILE* file = std::tmpfile();
    w.init(file);
    write();
    const std::int64_t count = w.BitCount();
    w.FlushBits();
    std::rewind(file);
    std::string bits;
    int c;
    while ((c = std::fgetc(file)) != EOF)
        for (int b = 7; b >= 0; --b)
            bits.push_back(((c >> b) & 1) ? '1' : '0');
    std::fclose(file);
    w.init(nullptr);
    bits.resize(std::size_t(count));
    return bits;
}

class VlcTest : public ::testing::Test {
protected:
    testing::RecordingOwner owner;
    StageReporter reporter{&owner};
    BitWriter writer;
    const RunLevelScanFn scan = selectKernels(cpuFlags()).runLevelScan;
};

TEST_F(VlcTest, AddressIncrementEscapes)
{
    const std::string escape = "00000001000";
    struct Case {
        int n;
        std::string bits;
    };
    for (const Case& c :
         {Case{1, "1"}, Case{2, "011"}, Case{33, "00000011000"}, Case{34, escape + "1"},
          Case{67, escape + escape + "1"}, Case{68, escape + escape + "011"}}) {
        EXPECT_EQ(bitsOf(writer, [&] { putAddressIncrement(writer, c.n); }), c.bits) << c.n;
    }
}

TEST_F(VlcTest, MotionVectorsWrapAndCarryResiduals)
{
    struct Case {
        int delta, fCode;
        std::string bits;
    };
    const Case cases[] = {
        {0, 1, "1"},
        {-16, 1,
         "0000001100"
         "1"},
        {15, 1,
         "0000001101"
         "0"},
        {16, 1,
         "0000001100"
         "1"}, // wrapped to -16
        {-17, 1,
         "0000001101"
         "0"}, // wrapped to 15
        {1, 2,
         "01"
         "0"
         "0"},
        {2, 2,
         "01"
         "0"
         "1"},
        {-3, 2,
         "001"
         "1"
         "0"},
        {31, 2,
         "0000001100"
         "0"
         "0"},
        {-32, 2,
         "0000001100"
         "1"
         "1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bitsOf(writer, [&] { PutMotionVector(writer, reporter, c.delta, c.fCode); }),
                  c.bits)
            << c.delta << " f_code " << c.fCode;
    EXPECT_TRUE(owner.logLines.empty());
    bitsOf(writer, [&] { PutMotionVector(writer, reporter, 50, 1); }); // 50 - 32 is still beyond 15
    EXPECT_TRUE(owner.logged("invalid motion vector"));
}

TEST_F(VlcTest, DcDifferences)
{
    struct Case {
        int diff;
        std::string luminance, chrominance;
    };
    const Case cases[] = {
        {0, "100", "00"},
        {-1,
         "00"
         "0",
         "01"
         "0"},
        {1,
         "00"
         "1",
         "01"
         "1"},
        {-3,
         "01"
         "00",
         "10"
         "00"},
        {255,
         "1111110"
         "11111111",
         "11111110"
         "11111111"},
        {-255,
         "1111110"
         "00000000",
         "11111110"
         "00000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bitsOf(writer, [&] { putDcLuminance(writer, reporter, c.diff); }), c.luminance)
            << c.diff;
        EXPECT_EQ(bitsOf(writer, [&] { putDcChrominance(writer, reporter, c.diff); }),
                  c.chrominance)
            << c.diff;
    }
    EXPECT_TRUE(owner.logLines.empty());
    bitsOf(writer, [&] { putDcLuminance(writer, reporter, 300); });
    EXPECT_TRUE(owner.logged("DC value out of range (300)"));
}

TEST_F(VlcTest, AcCoefficientsAndEscapes)
{
    const std::string esc = "000001";
    struct Case {
        int run, level;
        bool first;
        std::string bits;
    };
    const Case cases[] = {
        {0, 1, false,
         "11"
         "0"},
        {0, -1, false,
         "11"
         "1"},
        {0, 1, true, "10"},
        {0, -1, true, "11"},
        {0, 2, true,
         "0100"
         "0"},
        {1, 1, false,
         "011"
         "0"},
        {0, 41, false, esc + "000000" + "00101001"},
        {0, 200, false, esc + "000000" + "00000000" + "11001000"},
        {0, -200, false, esc + "000000" + "10000000" + "00111000"},
        {0, -128, false, esc + "000000" + "10000000" + "10000000"},
        {0, -127, false, esc + "000000" + "10000001"},
        {32, 1, false, esc + "100000" + "00000001"},
        {2, 6, false, esc + "000010" + "00000110"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bitsOf(writer,
                         [&] {
                             if (c.first)
                                 PutAcFirst(writer, reporter, c.run, c.level);
                             else
                                 PutAc(writer, reporter, c.run, c.level);
                         }),
                  c.bits)
            << c.run << "/" << c.level;
    EXPECT_TRUE(owner.logLines.empty());
    bitsOf(writer, [&] { PutAc(writer, reporter, 0, 300); });
    EXPECT_TRUE(owner.logged("AC value out of range (run=0, signed_level=300)"));
}

TEST_F(VlcTest, BlocksScanInZigZagOrder)
{
    CoefficientBlock blk{};
    blk.v[0] = 5;  // DC
    blk.v[8] = -1; // zig-zag position 2
    blk.v[63] = 1; // position 63
    std::int32_t dcPredictor = 3;
    // Intra chrominance: DC difference 2, then (run 1, -1), (run 60, 1), end of block.
    EXPECT_EQ(bitsOf(writer, [&] { PutIntraBlock(writer, reporter, scan, blk.v, 1, dcPredictor); }),
              std::string("10"
                          "10") +
                  "011"
                  "1" +
                  "000001"
                  "111100"
                  "00000001" +
                  "10");
    EXPECT_EQ(dcPredictor, 5);
    // Non-intra: the first coefficient uses the short code for level 1.
    CoefficientBlock nb{};
    nb.v[1] = 1;
    nb.v[16] = 2; // position 3: run 1 after position 1
    EXPECT_EQ(bitsOf(writer, [&] { PutNonIntraBlock(writer, reporter, scan, nb.v); }),
              std::string("011"
                          "0") +
                  "000110"
                  "0" +
                  "10");
}

// A one-row picture whose blocks are all zero, coded with the given
// macroblock decisions.
class SkipTest : public ::testing::Test {
protected:
    // backwardX: horizontal backward vectors (half samples), 0 when empty.
    void code(int pictureType, const std::vector<int>& types,
              const std::vector<int>& backwardX = {})
    {
        context.owner = &owner;
        context.settings = testing::videoOnlySettings();
        testing::SyntheticSource s;
        s.width = 16 * int(types.size());
        s.height = 16;
        s.frames = 4;
        testing::openSynthetic(context, s);
        encoder.setContext(context);
        encoder.reporter().bind(&owner);
        ASSERT_EQ(SetupVideoParameters(encoder), 1);
        ASSERT_EQ(InitVideoBuffers(encoder), 1);
        encoder.rateControl().RcInitSequence(encoder);
        encoder.rateControl().RcInitGop(3, 6);
        PictureParameters picture;
        picture.picture_coding_type = pictureType;
        encoder.pictures().beginReferencePicture();
        picture.forward_hor_f_code = picture.forward_vert_f_code = 2;
        picture.backward_hor_f_code = picture.backward_vert_f_code = 2;
        encoder.setPicture(picture);
        for (std::size_t k = 0; k < types.size(); ++k) {
            encoder.work().macroblock(int(k)) = MacroblockInfo{};
            encoder.work().macroblock(int(k)).mbType = types[k];
            encoder.work().macroblock(int(k)).motionType = kMotionFrame;
            if (k < backwardX.size())
                encoder.work().macroblock(int(k)).mv[0][1][0] = backwardX[k];
        }
        bits = bitsOf(encoder.bitWriter(), [&] { CodePicture(encoder); });
    }
    std::vector<int> skipped() const
    {
        std::vector<int> s;
        for (const MacroblockInfo& m : encoder.work().macroblocks())
            s.push_back(m.skipped);
        return s;
    }

    testing::RecordingOwner owner;
    ConversionContext context;
    VideoEncoder encoder;
    std::string bits;
};

TEST_F(SkipTest, PPictureCodesOnlyTheFirstAndLastMacroblockOfARow)
{
    code(kPictureP, {0, 0, 0, 0, 0});
    EXPECT_EQ(skipped(), (std::vector<int>{0, 1, 1, 1, 0}));
    EXPECT_EQ(encoder.work().macroblock(0).mbType, kMbForward);
    EXPECT_EQ(encoder.work().macroblock(4).mbType, kMbForward);
    // Last macroblock: increment 4 ("0011"), forward-only type ("001"), two
    // zero vector differences ("1" "1"), then byte alignment of the flush.
    const std::string lastMacroblock = "0011"
                                       "001"
                                       "1"
                                       "1";
    EXPECT_EQ(bits.substr(bits.size() - lastMacroblock.size()), lastMacroblock);
}

TEST_F(SkipTest, BPictureNeverSkipsAfterAnIntraMacroblock)
{
    code(kPictureB, {kMbForward, kMbIntra, kMbForward, kMbForward, kMbForward});
    EXPECT_EQ(skipped(), (std::vector<int>{0, 0, 0, 1, 0}));
    EXPECT_EQ(encoder.work().macroblock(1).cbp, 63);
}

TEST_F(SkipTest, BPictureSkipNeedsTheSameDirectionsAndVectors)
{
    code(kPictureB, {kMbBackward, kMbBackward, kMbForward, kMbForward | kMbBackward,
                     kMbForward | kMbBackward, kMbBackward});
    EXPECT_EQ(skipped(), (std::vector<int>{0, 1, 0, 0, 1, 0}));
}

TEST_F(SkipTest, BPictureSkipNeedsTheVectorOfThePredictor)
{
    // Macroblock 2's vector differs from the one macroblock 1 left behind.
    code(kPictureB, {kMbBackward, kMbBackward, kMbBackward, kMbBackward, kMbBackward},
         {4, 4, 6, 6, 6});
    EXPECT_EQ(skipped(), (std::vector<int>{0, 1, 0, 1, 0}));
}

} // namespace
} // namespace kestrel

namespace kestrel {
namespace {

// Every code set a decoder parses together must be prefix-free, or the
// stream cannot be decoded; a transcription slip shows up here.
bool prefixFree(const std::vector<vlc::VlcCode>& codes)
{
    for (std::size_t a = 0; a < codes.size(); ++a)
        for (std::size_t b = 0; b < codes.size(); ++b) {
            if (a == b || codes[a].length > codes[b].length)
                continue;
            if ((codes[b].bits >> (codes[b].length - codes[a].length)) == codes[a].bits)
                return false;
        }
    return true;
}

std::vector<vlc::VlcCode> present(const vlc::VlcCode* table, int count)
{
    std::vector<vlc::VlcCode> codes;
    for (int i = 0; i < count; ++i)
        if (table[i].length)
            codes.push_back(table[i]);
    return codes;
}

TEST(VlcTablesTest, CodeSetsArePrefixFreeAndComplete)
{
    auto increments = present(vlc::kAddressIncrement, 34);
    EXPECT_EQ(increments.size(), 33u);
    increments.push_back(vlc::kMacroblockEscape);
    EXPECT_TRUE(prefixFree(increments));
    EXPECT_EQ(present(vlc::kMbTypeI, 32).size(), 2u);
    EXPECT_EQ(present(vlc::kMbTypeP, 32).size(), 7u);
    EXPECT_EQ(present(vlc::kMbTypeB, 32).size(), 11u);
    for (const vlc::VlcCode* t : {vlc::kMbTypeI, vlc::kMbTypeP, vlc::kMbTypeB})
        EXPECT_TRUE(prefixFree(present(t, 32)));
    EXPECT_EQ(present(vlc::kCodedBlockPattern, 64).size(), 63u);
    EXPECT_TRUE(prefixFree(present(vlc::kCodedBlockPattern, 64)));
    EXPECT_TRUE(prefixFree(present(vlc::kMotionCode, 17)));
    // MPEG-1 uses sizes 0..8 only.
    EXPECT_TRUE(prefixFree(present(vlc::kDcSizeLuminance, 9)));
    EXPECT_TRUE(prefixFree(present(vlc::kDcSizeChrominance, 9)));

    // dct_coeff_next with its sign bit, plus escape and end of block.
    std::vector<vlc::VlcCode> coeffs;
    for (int run = 0; run < 32; ++run)
        for (int level = 1; level <= 40; ++level) {
            const vlc::VlcCode c = vlc::kDctCoeff[run][level];
            if (c.length)
                coeffs.push_back({std::uint16_t(c.bits << 1), std::uint8_t(c.length + 1)});
        }
    EXPECT_EQ(coeffs.size(), 111u);
    coeffs.push_back(vlc::kDctEscape);
    coeffs.push_back(vlc::kEndOfBlock);
    EXPECT_TRUE(prefixFree(coeffs));
}

} // namespace
} // namespace kestrel
