// SPDX-License-Identifier: GPL-2.0-or-later
// File sinks and sources, the hex text source and its detection.

#include "bits/bit_reader.h"
#include "bits/byte_io.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrel::bits {
namespace {

// A scratch file holding `text`, positioned at its start.
std::FILE* scratch(const std::string& text)
{
    std::FILE* file = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    return file;
}

TEST(HexText, DetectionAcceptsDigitsAndLineEndsOnly)
{
    struct Case {
        const char* text;
        bool hex;
    };
    for (const Case c : {Case{"", true}, Case{"00 01", false}, Case{"000001B3\r\n0A\x1a", true},
                         Case{"000001b3", false}, Case{"0G", false}}) {
        SCOPED_TRACE(c.text);
        std::FILE* file = scratch(c.text);
        EXPECT_EQ(isHexText(file), c.hex);
        EXPECT_EQ(std::ftell(file), 0L) << "detection rewinds";
        std::fclose(file);
    }
    // A long hex text with one stray byte far beyond the first block.
    std::string text(10000, 'A');
    text[9000] = 'x';
    std::FILE* file = scratch(text);
    EXPECT_FALSE(isHexText(file));
    std::fclose(file);
}

TEST(HexText, TheSourceSpellsOneByteForEveryTwoDigitsAcrossRefills)
{
    std::FILE* file = scratch("00\r\n0001\nB3FF\r\nA");
    HexTextSource source(file);
    BitReader r;
    ASSERT_TRUE(r.allocate(1));
    r.reset(&source);
    EXPECT_EQ(r.get(32), 0x000001B3u);
    EXPECT_EQ(r.get(8), 0xFFu);
    EXPECT_FALSE(r.atEnd());
    r.get(8); // the lone last digit makes no byte
    EXPECT_TRUE(r.atEnd());
    std::fclose(file);
}

TEST(FileSink, AShortWriteIsRememberedWithItsError)
{
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full here";
    std::setvbuf(full, nullptr, _IONBF, 0);
    FileSink sink(full);
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(sink.write(bytes, 4));
    EXPECT_TRUE(sink.failed());
    EXPECT_NE(sink.error(), 0);
    EXPECT_FALSE(sink.write(bytes, 4));
    std::fclose(full);

    FileSink none;
    EXPECT_TRUE(none.write(bytes, 4)) << "without a file the bytes are dropped";
}

TEST(FileSource, ReadsTheFileFromItsPosition)
{
    std::FILE* file = scratch("abc");
    FileSource source(file);
    std::uint8_t out[8] = {};
    EXPECT_EQ(source.read(out, 2), 2u);
    EXPECT_EQ(source.read(out + 2, 8), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), 3), "abc");
    EXPECT_EQ(source.read(out, 8), 0u);
    std::fclose(file);
}

} // namespace
} // namespace kestrel::bits
