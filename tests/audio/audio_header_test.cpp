// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/audio_encoder.h"
#include "audio/audio_header.h"
#include "audio_test_support.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace kestrel::audio_testing {
namespace {

using testing::RecordingOwner;
using testing::TempDir;

// One row of settings and source format, followed by the header and bounds they must give.
struct SetupCase {
    int channels;
    std::uint32_t rate;
    int layer;
    std::uint32_t kbps;
    int jointStereo;
    // expected
    int bitRateIndex;
    // The header's mode code: 0 stereo, 1 joint stereo, 3 single channel.
    int mode;
    int tableNumber; // -1: Layer I
    int sbLimit;
    // First subband coded jointly; equals sbLimit in the rows whose mode is not 1.
    int jsBound;
};

TEST(AudioHeaderTest, SettingsAndSourceGiveTheHeaderTableAndBounds)
{
    const SetupCase cases[] = {
        {2, 44100, 2, 224, 0, 11, 0, 1, 30, 30},
        {1, 44100, 2, 48, 0, 2, 3, 2, 8, 8},
        {2, 44100, 2, 112, 0, 7, 0, 0, 27, 27},
        {2, 44100, 2, 384, 0, 14, 0, 1, 30, 30},
        {2, 44100, 2, 96, 0, 6, 0, 2, 8, 8},
        {1, 44100, 2, 32, 0, 1, 3, 2, 8, 8},
        {1, 22050, 2, 96, 0, 6, 3, 1, 30, 30},
        {1, 11025, 2, 112, 0, 7, 3, 1, 30, 30},
        // No single-channel stream at 224 and 384: the mono source is coded
        // in both channels.
        {1, 44100, 2, 224, 0, 11, 0, 1, 30, 30},
        {1, 44100, 2, 384, 0, 14, 0, 1, 30, 30},
        {2, 44100, 2, 224, 1, 11, 1, 1, 30, 4},
        {2, 44100, 1, 384, 0, 12, 0, -1, 32, 32},
        {1, 44100, 1, 192, 1, 6, 3, -1, 32, 32},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, layer " + std::to_string(c.layer) + ", " +
                     std::to_string(c.kbps) + " kbit/s, joint " + std::to_string(c.jointStereo));
        TempDir dir;
        RecordingOwner owner;
        MemoryAudioStream stream(std::vector<std::uint8_t>(4 * 100), c.channels, 16, c.rate);
        ConversionContext context;
        prepareContext(context, stream, &owner, c.layer, c.kbps, c.jointStereo);
        AudioEncoder encoder;
        encoder.bindJob(context);
        FrameHeader header;
        std::uint64_t count = 0;
        ASSERT_TRUE(encoder.setupHeader(header, count, dir.file("h.mp2")));
        EXPECT_EQ(header.bitRateIndex, c.bitRateIndex);
        EXPECT_EQ(header.mode, c.mode);
        EXPECT_EQ(header.modeExtension, 0);
        EXPECT_EQ(header.samplingFrequency, 0);
        EXPECT_EQ(header.layer, c.layer);
        EXPECT_EQ(header.version, 1);
        encoder.output().closeWrite();
        EXPECT_TRUE(owner.boxes.empty());
    }
}

TEST(AudioHeaderTest, FrameParamsFollowTheHeader)
{
    const SetupCase cases[] = {
        {2, 44100, 2, 224, 0, 11, 0, 1, 30, 30}, {1, 44100, 2, 48, 0, 2, 3, 2, 8, 8},
        {2, 44100, 2, 112, 0, 7, 0, 0, 27, 27},  {2, 44100, 2, 96, 0, 6, 0, 2, 8, 8},
        {2, 44100, 2, 224, 1, 11, 1, 1, 30, 4},  {2, 44100, 1, 384, 0, 12, 0, -1, 32, 32},
        {2, 44100, 1, 384, 1, 12, 1, -1, 32, 4},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, layer " + std::to_string(c.layer) + ", " +
                     std::to_string(c.kbps) + " kbit/s, joint " + std::to_string(c.jointStereo));
        RecordingOwner owner;
        StageReporter reporter(&owner);
        WorkBlocks blocks(&reporter);
        FrameHeader header;
        header.layer = c.layer;
        header.bitRateIndex = c.bitRateIndex;
        header.mode = c.mode;
        FrameParams params;
        params.header = &header;
        params.actualMode = header.mode;
        params.channels = c.mode == 3 ? 1 : 2;
        if (c.layer == 2) {
            EXPECT_EQ(pickAllocationTable(params, blocks, &reporter), c.sbLimit);
            EXPECT_EQ(params.tableNumber, c.tableNumber);
        }
        // Through the encoder as the entry uses it.
        TempDir dir;
        MemoryAudioStream stream(std::vector<std::uint8_t>(400), c.channels, 16, c.rate);
        ConversionContext context;
        prepareContext(context, stream, &owner, c.layer, c.kbps, c.jointStereo);
        AudioEncoder encoder;
        encoder.bindJob(context);
        std::uint64_t count = 0;
        FrameHeader own;
        ASSERT_TRUE(encoder.setupHeader(own, count, dir.file("p.mp2")));
        FrameParams derived;
        ASSERT_TRUE(encoder.deriveFrameParams(derived, own));
        EXPECT_EQ(derived.header, &own);
        EXPECT_EQ(derived.sbLimit, c.sbLimit);
        EXPECT_EQ(derived.jsBound, c.jsBound);
        EXPECT_EQ(derived.channels, c.mode == 3 ? 1 : 2);
        EXPECT_EQ(derived.actualMode, c.mode);
        EXPECT_EQ(derived.tableNumber, c.tableNumber);
        encoder.output().closeWrite();
        EXPECT_TRUE(owner.boxes.empty());
    }
}

TEST(AudioHeaderTest, SampleCountCountsEveryValueAt44kHz)
{
    struct CountCase {
        int channels;
        std::uint32_t rate;
        std::uint32_t length;
        std::uint64_t values;
    };
    const CountCase cases[] = {
        {2, 22050, 22050, 88200}, {1, 44100, 1000, 1000}, {2, 44100, 1000, 2000},
        {1, 11025, 1000, 4000},   {2, 11025, 1000, 8000},
    };
    for (const CountCase& c : cases) {
        TempDir dir;
        RecordingOwner owner;
        MemoryAudioStream stream(std::vector<std::uint8_t>(std::size_t(c.length) * 2 * c.channels),
                                 c.channels, 16, c.rate);
        ConversionContext context;
        prepareContext(context, stream, &owner, 2, 224);
        AudioEncoder encoder;
        encoder.bindJob(context);
        FrameHeader header;
        std::uint64_t count = 0;
        ASSERT_TRUE(encoder.setupHeader(header, count, dir.file("c.mp2")));
        EXPECT_EQ(count, c.values) << c.channels << " ch " << c.rate;
        encoder.output().closeWrite();
    }
    // A stated length whose 44.1 kHz value count passes 2^32 is not cut short.
    TempDir dir;
    RecordingOwner owner;
    MemoryAudioStream stream(std::vector<std::uint8_t>(4), 2, 16, 11025);
    ConversionContext context;
    prepareContext(context, stream, &owner, 2, 224);
    context.source.audioInfo.length = 0x30000000u;
    AudioEncoder encoder;
    encoder.bindJob(context);
    FrameHeader header;
    std::uint64_t count = 0;
    ASSERT_TRUE(encoder.setupHeader(header, count, dir.file("long.mp2")));
    EXPECT_EQ(count, std::uint64_t(0x30000000u) * 8);
    encoder.output().closeWrite();
}

// A setting or format the encoder must refuse, with the exact texts it reports.
struct RefusalCase {
    const char* name;
    int channels;
    std::uint32_t rate;
    int bits;
    int layer;
    std::uint32_t kbps;
    const char* log; // empty: no log line
    const char* box;
};

TEST(AudioHeaderTest, BadSettingsAndFormatsAreReportedAndNothingIsWritten)
{
    const RefusalCase cases[] = {
        {"rate not in the row", 2, 44100, 16, 2, 40,
         "BitrateIndex: 40 (layer 2) is not a legal bitrate", "bad default bitrate 128\r\n"},
        {"Layer II rate asked of Layer I", 2, 44100, 16, 1, 48,
         "BitrateIndex: 48 (layer 1) is not a legal bitrate", "bad default bitrate 128\r\n"},
        {"48 kHz source", 2, 48000, 16, 2, 224, "",
         "Samples per Sec = 48000\r\ninput avi audio sample rate must = 11.025, 22.05, or 44.1 "
         "kHz!"},
        {"12-bit source", 1, 44100, 12, 2, 224, "",
         "Bits per Sample = 12\r\ninput avi audio must be 8 or 16 bit!"},
        {"six channels", 6, 44100, 16, 2, 224, "",
         "Channels = 6\r\ninput avi audio must be mono or stereo!"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RecordingOwner owner;
        MemoryAudioStream stream(std::vector<std::uint8_t>(std::size_t(1152 * 12 * 4)), c.channels,
                                 c.bits == 12 ? 16 : c.bits, c.rate);
        ConversionContext context;
        prepareContext(context, stream, &owner, c.layer, c.kbps);
        context.source.audioFormat.wBitsPerSample = std::uint16_t(c.bits);
        AudioEncoder encoder;
        encoder.EncodeAudioStream(dir.file("x.mp2"), context);
        if (*c.log) {
            EXPECT_TRUE(owner.logged(c.log));
        }
        ASSERT_EQ(owner.boxes.size(), 2u); // the stage's box, then the failure notice
        EXPECT_EQ(owner.boxes[0].text, c.box);
        EXPECT_EQ(owner.boxes[0].icon, BoxIcon::Exclamation);
        EXPECT_EQ(owner.boxes[1].text, "Some problem in sub program...");
        EXPECT_TRUE(owner.stopRequested.load());
        EXPECT_TRUE(owner.closePending.load());
        EXPECT_FALSE(std::filesystem::exists(dir.file("x.mp2")));
        EXPECT_EQ(stream.reads, 0);
    }
}

TEST(AudioHeaderTest, OutputThatCannotBeCreatedIsReportedAndNothingIsRead)
{
    TempDir dir;
    RecordingOwner owner;
    MemoryAudioStream stream(std::vector<std::uint8_t>(4 * 4000), 2, 16, 44100);
    ConversionContext context;
    prepareContext(context, stream, &owner, 2, 224);
    AudioEncoder encoder;
    const std::string path = dir.file("missing/folder/a.mp2");
    encoder.EncodeAudioStream(path, context);
    ASSERT_FALSE(owner.boxes.empty());
    EXPECT_EQ(owner.boxes[0].text, "Could not create \"" + path + "\".\r\n");
    EXPECT_TRUE(owner.stopRequested.load());
    EXPECT_EQ(stream.reads, 0);
}

TEST(AudioHeaderTest, LookUpsRefuseWhatTheTablesDoNotHold)
{
    RecordingOwner owner;
    StageReporter reporter(&owner);
    EXPECT_EQ(lookupBitRateIndex(2, 224, &reporter), 11);
    EXPECT_EQ(lookupBitRateIndex(1, 448, &reporter), 14);
    EXPECT_EQ(lookupBitRateIndex(2, 448, &reporter), -1);
    EXPECT_TRUE(owner.logged("BitrateIndex: 448 (layer 2) is not a legal bitrate"));
    EXPECT_EQ(lookupSamplingFrequency(44100, &reporter), 0);
    EXPECT_EQ(lookupSamplingFrequency(48000, &reporter), -1);
    EXPECT_TRUE(owner.logged("SmpFrqIndex: 48000 is not a legal sample rate"));
    EXPECT_TRUE(owner.boxes.empty());

    for (int extension = 0; extension < 4; ++extension) {
        EXPECT_EQ(jointStereoBound(1, extension, &reporter), 4 * (extension + 1));
        EXPECT_EQ(jointStereoBound(2, extension, &reporter), 4 * (extension + 1));
    }
    EXPECT_TRUE(owner.boxes.empty());
    EXPECT_EQ(jointStereoBound(3, 1, &reporter), 4);
    ASSERT_FALSE(owner.boxes.empty());
    EXPECT_EQ(owner.boxes[0].text, "js_bound bad layer/modext (3/1)\r\n");
    EXPECT_TRUE(owner.stopRequested.load());
}

TEST(AudioHeaderTest, AllocationTablesHoldTheStandardsRows)
{
    AllocationTable table;
    // The return value is the subband limit. Column 0 of a row holds the width of the allocation
    // field; the other columns hold the quantiser for each code, so a width of 4 gives codes up to
    // 15.
    EXPECT_EQ(loadAllocationTable(0, table), 27);
    EXPECT_EQ(table.entry[0][0].bits, 4); // allocation field width
    EXPECT_EQ(table.entry[0][1].steps, 3);
    EXPECT_EQ(table.entry[0][1].bits, 5);
    // Group 1 means three samples share one code word: 3 steps give 27 combinations, which fit in
    // 5 bits.
    EXPECT_EQ(table.entry[0][1].group, 1);
    EXPECT_EQ(table.entry[0][15].steps, 65535);
    EXPECT_EQ(table.entry[11][0].bits, 3);
    EXPECT_EQ(table.entry[23][0].bits, 2);
    EXPECT_EQ(table.entry[27][0].bits, 0); // above sbLimit: zero
    EXPECT_EQ(loadAllocationTable(1, table), 30);
    EXPECT_EQ(table.entry[29][0].bits, 2);
    EXPECT_EQ(table.entry[29][3].steps, 65535);
    EXPECT_EQ(loadAllocationTable(2, table), 8);
    EXPECT_EQ(table.entry[0][2].steps, 5);
    EXPECT_EQ(table.entry[7][7].steps, 127);
    // The same table object held 30 rows a moment ago, so loading a shorter table must also clear
    // the rows above its limit.
    EXPECT_EQ(table.entry[8][0].bits, 0);
    EXPECT_EQ(loadAllocationTable(7, table), 27); // any other number: B.2a
    // Every coded entry: ungrouped quantisers use all but one code of their width.
    for (int number = 0; number < 3; ++number) {
        const int sbLimit = loadAllocationTable(number, table);
        for (int sb = 0; sb < sbLimit; ++sb) {
            // Code 0 is left out because it means that the subband gets no bits.
            for (int code = 1; code < (1 << table.entry[sb][0].bits); ++code) {
                const AllocationEntry& e = table.entry[sb][code];
                if (e.group == 3) {
                    // Group 3 codes the three samples separately: 65535 steps is 2^16 - 1, which
                    // leaves the all-ones code unused.
                    EXPECT_EQ(e.steps, (1 << e.bits) - 1) << number << " " << sb << " " << code;
                } else {
                    // Grouped samples travel as one number, so the cube of the steps must fit the
                    // width: 27 against 32 for 3 steps in 5 bits.
                    EXPECT_LE(e.steps * e.steps * e.steps, 1 << e.bits);
                }
            }
        }
    }
}

TEST(AudioHeaderTest, HeaderBitsAreLaidOutMostSignificantFirst)
{
    TempDir dir;
    FrameHeader header;
    header.layer = 2;
    header.bitRateIndex = 11;
    FrameParams params;
    params.header = &header;
    BitStream out;
    ASSERT_TRUE(out.openWrite(dir.file("h.bin"), 4096));
    writeHeader(params, out);
    header.padding = 1;
    writeHeader(params, out);
    header.layer = 1;
    header.bitRateIndex = 12;
    header.padding = 0;
    header.mode = 1;
    header.modeExtension = 2;
    writeHeader(params, out);
    ASSERT_TRUE(out.closeWrite());
    EXPECT_EQ(readFile(dir.file("h.bin")),
              (std::vector<std::uint8_t>{0xFF, 0xFD, 0xB0, 0x00, 0xFF, 0xFD, 0xB2, 0x00, 0xFF, 0xFF,
                                         0xC0, 0x60}));
}

// Every named work block: an exhausted allocation is reported under its
// name, the stage fails, and nothing crashes or is coded with a missing block.
TEST(AudioHeaderTest, EachWorkBlockReportsItsNameWhenItCannotBeHad)
{
    const char* names[] = {"sb_sample", "j_sample", "Win_que", "subband",  "win_buf",
                           "alloc",     "filter",   "psycho",  "numlines", "s",
                           "phi_sav",   "wsamp_r",  "energy",  "snrtmp"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        RecordingOwner owner;
        const auto pcm = makeSignal(Signal::Tone, 2, 44100, 1152 * 3);
        MemoryAudioStream stream(toBytes(pcm, 16), 2, 16, 44100);
        ConversionContext context;
        prepareContext(context, stream, &owner, 2, 224);
        AudioEncoder encoder;
        encoder.workBlocks().failAllocationNamed(name);
        encoder.EncodeAudioStream(dir.file("a.mp2"), context);
        EXPECT_TRUE(owner.logged(std::string("Unable to allocate ") + name));
        EXPECT_TRUE(owner.stopRequested.load());
        EXPECT_TRUE(walkFrames(readFile(dir.file("a.mp2"))).ok);
    }
}

} // namespace
} // namespace kestrel::audio_testing
