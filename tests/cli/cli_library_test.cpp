// SPDX-License-Identifier: GPL-2.0-or-later
// The command line's own look-ups, called directly: jobs named by row,
// target or name, and the hints after messages.
#include "cli/commands.h"
#include "cli/console_front_end.h"
#include "cli/hints.h"
#include "cli/text_width.h"
#include "jobs/job_list.h"

#include <gtest/gtest.h>

namespace kestrel::cli {
namespace {

void addJob(JobList& list, const std::string& name, const std::string& target)
{
    auto job = std::make_unique<ConversionJob>();
    job->name.set(name);
    job->targetPath.set(target);
    job->status.set(kStatusWaiting);
    list.append(std::move(job));
}

// Rows, full targets, target file names and names; ambiguous and unknown
// references are refused with a message that says why.
TEST(FindJobRow, NamesRowsTargetsAndNames)
{
    JobList list;
    addJob(list, "clip", "/videos/out/clip.mpg");
    addJob(list, "other", "/videos/a/same.mpg");
    addJob(list, "third", "/videos/b/same.mpg");
    addJob(list, "12", "/videos/c/numbered.mpg");
    const struct {
        const char* ref;
        std::optional<std::size_t> row;
        const char* message; // part of what stderr says; "" for nothing
    } cases[] = {
        {"1", 0, ""},
        {"4", 3, ""},
        {"0", std::nullopt, "there is no job 0 (the list has 4)"},
        {"5", std::nullopt, "there is no job 5 (the list has 4)"},
        {"/videos/out/clip.mpg", 0, ""},
        {"/videos/out/../out/clip.mpg", 0, ""},
        {"clip.mpg", 0, ""},
        {"same.mpg", std::nullopt, "'same.mpg' names 2 jobs (rows 2, 3)"},
        {"/videos/b/same.mpg", 2, ""},
        {"third", 2, ""},
        // A number is a row, never a name.
        {"12", std::nullopt, "there is no job 12"},
        {"nothing", std::nullopt, "no job has the row, target or name 'nothing'"},
        {"", std::nullopt, "no job has the row, target or name ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        ::testing::internal::CaptureStderr();
        const auto row = findJobRow(list, c.ref);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(row, c.row);
        if (*c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}

TEST(FindJobRow, EmptyListNamesNoRow)
{
    JobList list;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(findJobRow(list, "1"), std::nullopt);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(the list has 0)"), std::string::npos);
}

// Hints: looked up by the message's id, filled when every value they quote
// is known, general otherwise, none when the user already did what the hint
// says, none for messages that speak for themselves.
TEST(Hints, ChosenByMessageIdAndValues)
{
    const HintValues rate = {{"videoKbps", "100"}, {"audioKbps", "224"}, {"videoLeft", "8000"}};
    const HintValues videoOnly = {{"videoOnly", "1"}};
    const HintValues crop = {{"cropWidth", "900"},
                             {"cropHeight", "40"},
                             {"cropWidthLimit", "368"},
                             {"cropHeightLimit", "240"}};
    const struct {
        MessageId id;
        HintValues values;
        const char* hint; // part of the hint; nullptr: no hint
    } cases[] = {
        {MessageId::TooLittleRate, rate,
         "a video rate of 100 kbit/s with 224 kbit/s of audio leaves 8000 bit/s"},
        {MessageId::TooLittleRate, {}, "raise --video-kbps, lower the audio"},
        {MessageId::AudioMissing, {}, "pass --video-only"},
        {MessageId::AudioMissing, videoOnly, nullptr},
        {MessageId::BadCropWidth, crop, "--crop 900x40: the width must be 1..368"},
        {MessageId::BadCropHeight, {{"cropWidth", "900"}}, "the crop height must be"},
        {MessageId::SourceNoFrame, {{"source", "a b.avi"}}, "'kestrel probe a b.avi'"},
        {MessageId::SourceNoFrame, {}, "'kestrel probe SOURCE'"},
        {MessageId::TargetInUse, {}, "another program holds the target"},
        {MessageId::StageFailed, {}, "a stage of the conversion failed"},
        {MessageId::UnreadableFrame, {}, "replaces them with the previous good frame"},
        {MessageId::UnreadableAudio, {}, "replaces it with silence"},
        {MessageId::SourceTooWide, {}, nullptr},
        {MessageId::None, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.id));
        const auto hint = hintFor(c.id, c.values);
        if (!c.hint) {
            EXPECT_EQ(hint, std::nullopt) << *hint;
            continue;
        }
        ASSERT_TRUE(hint.has_value());
        EXPECT_NE(hint->find(c.hint), std::string::npos) << *hint;
    }
}

// A box gets its hint by the id it is raised with, whatever its words, also
// when it comes through a conversion's owner; the same words without the id
// get none.
TEST(Hints, ABoxIsHintedByItsIdNotItsText)
{
    ConsolePrompter prompter(false, nullptr);
    EncoderOwner owner(nullptr, &prompter);
    const auto hints = [](const std::string& err) {
        int n = 0;
        for (std::size_t at = err.find("kestrel: hint: "); at != std::string::npos;
             at = err.find("kestrel: hint: ", at + 1))
            ++n;
        return n;
    };
    ::testing::internal::CaptureStderr();
    prompter.ask(BoxRequest{"Another job writes this target already.", kAppTitle, BoxIcon::None,
                            BoxButtons::Ok, MessageId::SameJob});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hints(err), 1) << err;
    EXPECT_NE(err.find("another job already has this target"), std::string::npos) << err;

    ::testing::internal::CaptureStderr();
    owner.ask(BoxRequest{"The folder is gone.", kAppTitle, BoxIcon::None, BoxButtons::Ok,
                         MessageId::BadTargetFolder});
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hints(err), 1) << err;

    ::testing::internal::CaptureStderr();
    prompter.ask(BoxRequest{"There is a same job in the list! Do you want to change?"});
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hints(err), 0) << err;
}

// Columns a name takes at a terminal: wide characters two, combining marks
// and zero-width characters none; bytes that are not UTF-8 one each.
TEST(DisplayWidth, CountsColumnsNotBytes)
{
    const struct {
        const char* text;
        std::size_t width;
    } cases[] = {
        {"", 0},
        {"clip.mpg", 8},
        {"\u00fcber", 4},       // precomposed ü
        {"u\u0308ber", 4},      // u and a combining diaeresis
        {"\u65e5\u672c", 4},    // two wide characters
        {"\uac00\ub098", 4},    // Hangul syllables
        {"\U0001F3AC film", 7}, // a wide emoji
        {"a\u200bb", 2},        // zero-width space
        {"\\x1B[31m", 8},       // an escape as jobs list shows it
        {"\xff\xfe", 2},        // not UTF-8
        {"\xe6\x97", 2},        // a cut sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(displayWidth(c.text), c.width);
    }
    EXPECT_EQ(padToWidth("\u65e5\u672c", 6), "\u65e5\u672c  ");
    EXPECT_EQ(padToWidth("longer", 3), "longer");
    EXPECT_EQ(truncateToWidth("short", 5), "short");
    EXPECT_EQ(truncateToWidth("shorter", 5), "shor\u2026");
    EXPECT_EQ(truncateToWidth("\u65e5\u672c\u8a9e", 4), "\u65e5\u2026") << "no half character";
    EXPECT_EQ(displayWidth(truncateToWidth("\u65e5\u672c\u8a9e", 5)), 5u);
}

} // namespace
} // namespace kestrel::cli
