// SPDX-License-Identifier: GPL-2.0-or-later
// Add and Edit through the core's steps, as a front end drives them, and the
// Options rules that probe the source.
#include "jobs/job_editing.h"
#include "support/recording_owner.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrel {
namespace {

using testing::fixturePath;
using testing::RecordingOwner;
using testing::TempDir;

EditResult refused()
{
    EditResult refused;
    refused.status = EditResult::Status::Refused;
    return refused;
}

struct EditFixture {
    TempDir dir;
    SharedJobList list{dir.file("jobList.dat")};
    RecordingOwner prompter;

    std::string source(const std::string& name, const char* fixture = "rgb555_s16_mono_22k.avi")
    {
        const std::string path = dir.file(name);
        std::filesystem::copy_file(fixturePath(fixture), path);
        return path;
    }
    // Add with the dialog opened and accepted as it comes.
    EditResult add(const std::string& source, const std::string& output = "")
    {
        PendingJob pending;
        EditResult begun = beginAdd(source, prompter, &pending);
        if (!begun.done())
            return begun;
        OptionsModel options = OptionsModel::open(pending.exchange, pending.facts, prompter);
        if (!output.empty())
            options.setOutputPath(output);
        if (!options.accept(prompter, &pending.exchange))
            return refused();
        return finishAdd(pending, list, prompter);
    }
    EditResult editOutput(std::size_t row, const std::string& output)
    {
        list.load();
        PendingJob pending;
        EditResult begun = beginEdit(list.list(), row, prompter, &pending);
        if (!begun.done())
            return begun;
        OptionsModel options = OptionsModel::open(pending.exchange, pending.facts, prompter);
        options.setOutputPath(output);
        if (!options.accept(prompter, &pending.exchange))
            return refused();
        return finishEdit(pending, list, prompter);
    }
};

TEST(JobEditing, AddMakesAndSavesTheJob)
{
    EditFixture f;
    const std::string source = f.source("movie.AVI");
    const EditResult added = f.add(source);
    ASSERT_TRUE(added.done()) << int(added.status);
    EXPECT_EQ(added.row, 0);
    SharedJobList reread(f.list.path());
    reread.load();
    ASSERT_EQ(reread.list().size(), 1u);
    const ConversionJob& job = reread.list().at(0);
    EXPECT_EQ(job.name.view(), "movie");
    EXPECT_EQ(job.targetPath.view(), f.dir.file("movie.mpg"));
    EXPECT_EQ(job.profileState.view(), " 0  1  0"); // Default for a mono source
    EXPECT_EQ(job.settings.fixedFrameRate, 1);
    EXPECT_EQ(job.settings.frameRateCode, 2); // 15 fps -> 24

    // A file nothing reads is refused by its name; one the source layer
    // opens is taken whatever its name says.
    std::ofstream(f.dir.file("notes.txt")) << "not a video";
    EXPECT_EQ(f.add(f.dir.file("notes.txt")).status, EditResult::Status::BadExtension);
    EXPECT_EQ(f.prompter.boxes.back().text, "You have to choose an avi file...");
    EXPECT_TRUE(f.add(f.source("film.Avi")).done());
    EXPECT_EQ(f.add(f.dir.file("missing.avi")).status, EditResult::Status::SourceUnusable);
}

TEST(JobEditing, EditRefusesADuplicateTargetAndTheSourceItself)
{
    EditFixture f;
    const std::string a = f.source("a.avi");
    const std::string b = f.source("b.avi");
    ASSERT_TRUE(f.add(a).done());
    ASSERT_TRUE(f.add(b).done());
    const auto before = std::filesystem::file_size(f.list.path());
    std::string saved;
    {
        std::ifstream in(f.list.path(), std::ios::binary);
        saved.assign(std::istreambuf_iterator<char>(in), {});
    }

    f.prompter.answers = {BoxAnswer::Yes, BoxAnswer::Yes};
    const EditResult duplicate = f.editOutput(1, f.dir.file("a.mpg"));
    EXPECT_EQ(duplicate.status, EditResult::Status::Refused);
    EXPECT_EQ(f.prompter.boxes.back().text,
              "There is a same job in the list! Do you want to change?");
    EXPECT_EQ(f.prompter.boxes.back().title, "Kestrel MPEG Encoder 1.1 Tundra 1.1");

    EXPECT_EQ(f.editOutput(1, b).status, EditResult::Status::Refused);
    EXPECT_NE(f.prompter.boxes.back().text.find("is the source file itself"), std::string::npos);

    std::string now;
    {
        std::ifstream in(f.list.path(), std::ios::binary);
        now.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(now, saved) << "a refused edit changes nothing";
    EXPECT_EQ(std::filesystem::file_size(f.list.path()), before);

    // Keeping its own target, or taking a free one, is fine.
    EXPECT_TRUE(f.editOutput(1, f.dir.file("b.mpg")).done());
    EXPECT_TRUE(f.editOutput(1, f.dir.file("c.mpg")).done());
    f.list.load();
    EXPECT_EQ(f.list.list().at(1).targetPath.view(), f.dir.file("c.mpg"));
}

TEST(JobEditing, QuestionsAreAskedWithoutTheListLock)
{
    EditFixture f;
    const std::string source = f.source("a.avi");
    ASSERT_TRUE(f.add(source).done());
    std::ofstream(f.dir.file("a.mpg")) << "an earlier film";
    // While a question waits for its answer, another process can change
    // the list.
    std::vector<std::string> askedLocked;
    f.prompter.whileShown = [&](const testing::RecordedBox& box) {
        if (box.buttons != BoxButtons::YesNo)
            return;
        const int fd = ::open((f.list.path() + ".lock").c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            askedLocked.push_back(box.text);
        if (fd >= 0)
            ::close(fd);
    };
    for (BoxAnswer answer : {BoxAnswer::No, BoxAnswer::Yes}) {
        SCOPED_TRACE(answer == BoxAnswer::Yes ? "Yes" : "No");
        const std::size_t asked = f.prompter.boxes.size();
        f.prompter.answers = {BoxAnswer::Yes, answer};
        const EditResult added = f.add(source);
        EXPECT_EQ(added.done(), answer == BoxAnswer::Yes);
        std::vector<std::string> questions;
        for (std::size_t i = asked; i < f.prompter.boxes.size(); ++i) {
            if (f.prompter.boxes[i].buttons == BoxButtons::YesNo)
                questions.push_back(f.prompter.boxes[i].text);
        }
        // Each asked once: the answers given before the lock are used under it.
        EXPECT_EQ(questions, (std::vector<std::string>{
                                 "There is a same job in the list! Do you want to change?",
                                 "There is a same mpeg file! Do you want to remake?"}));
        SharedJobList reread(f.list.path());
        reread.load();
        EXPECT_EQ(reread.list().size(), 1u);
    }
    EXPECT_TRUE(askedLocked.empty()) << askedLocked.front();
}

TEST(JobEditing, ManyAddedJobsAreStoredInOrderWithOneSave)
{
    EditFixture f;
    const std::uint64_t empty = f.list.changeCount();
    ASSERT_TRUE(f.add(f.source("x.avi")).done());
    // What one add's save counts.
    const std::uint64_t oneSave = f.list.changeCount() - empty;
    // a and b get their own targets; c asks for a's, is asked about it
    // like any duplicate, and the user says No.
    std::vector<PendingJob> pendings;
    std::vector<ProbeResult> probes;
    for (const auto& [name, target] :
         {std::pair{"a.avi", "a.mpg"}, std::pair{"b.avi", "b.mpg"}, std::pair{"c.avi", "a.mpg"}}) {
        PendingJob pending;
        ASSERT_TRUE(beginAdd(f.source(name), f.prompter, &pending).done());
        OptionsModel options = OptionsModel::open(pending.exchange, pending.facts, f.prompter);
        options.setOutputPath(f.dir.file(target));
        ASSERT_TRUE(options.accept(f.prompter, &pending.exchange));
        const EditResult probed = probeChosenSettings(pending, f.prompter);
        ASSERT_TRUE(probed.done());
        pendings.push_back(std::move(pending));
        probes.push_back(probed.probeResult);
    }
    f.prompter.boxes.clear();
    f.prompter.answers = {BoxAnswer::No};
    const std::uint64_t changesBefore = f.list.changeCount();
    std::vector<std::size_t> told;
    const std::vector<EditResult> results = storeAddedJobs(
        pendings, probes, f.list, f.prompter, [&](std::size_t i) { told.push_back(i); });

    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].done());
    EXPECT_EQ(results[0].row, 1);
    EXPECT_TRUE(results[1].done());
    EXPECT_EQ(results[1].row, 2);
    EXPECT_EQ(results[2].status, EditResult::Status::Refused);
    EXPECT_EQ(told, (std::vector<std::size_t>{0, 1, 2}));
    ASSERT_EQ(f.prompter.boxes.size(), 1u);
    EXPECT_EQ(f.prompter.boxes[0].text, "There is a same job in the list! Do you want to change?");
    // One change, one save, for the whole group.
    EXPECT_EQ(f.list.changeCount(), changesBefore + oneSave);
    SharedJobList reread(f.list.path());
    reread.load();
    ASSERT_EQ(reread.list().size(), 3u);
    EXPECT_EQ(reread.list().at(0).name.view(), "x");
    EXPECT_EQ(reread.list().at(1).name.view(), "a");
    EXPECT_EQ(reread.list().at(2).name.view(), "b");
    EXPECT_EQ(std::filesystem::file_size(f.list.path()), 3 * ConversionJob::kRecordSize);

    // All three are duplicates now; refused, nothing is saved.
    f.prompter.answers = {BoxAnswer::No, BoxAnswer::No, BoxAnswer::No};
    const std::vector<EditResult> none = storeAddedJobs(pendings, probes, f.list, f.prompter);
    EXPECT_EQ(f.list.changeCount(), changesBefore + oneSave);
    for (const EditResult& result : none)
        EXPECT_FALSE(result.done());
}

TEST(JobEditing, ToggleAndDeleteRules)
{
    const struct {
        const char* from;
        const char* to;
    } toggles[] = {{"Waiting", "Skip"}, {"Done", "Skip"}, {"Skip", "Waiting"}, {"odd", "Waiting"}};
    for (const auto& t : toggles)
        EXPECT_EQ(toggledStatus(t.from), t.to) << t.from;

    const struct {
        std::size_t n, d, left;
        std::ptrdiff_t select;
    } deletes[] = {
        {5, 4, 3, 2},  // the last two of five: the new last row
        {5, 1, 4, 1},  // from the middle: the row that moved up
        {5, 3, 4, 3},  // the last but one: the new last row
        {1, 0, 0, -1}, // none left: the placeholder
    };
    for (const auto& c : deletes)
        EXPECT_EQ(rowToSelectAfterDelete(c.n, c.d, c.left), c.select) << c.n << " " << c.d;

    EditFixture f;
    ASSERT_TRUE(f.add(f.source("a.avi")).done());
    ASSERT_TRUE(f.add(f.source("b.avi")).done());
    f.list.load();
    const ConversionJob seen = f.list.list().at(1);
    EXPECT_TRUE(toggleSkip(f.list, seen, 1).done());
    EXPECT_EQ(f.list.list().at(1).status.view(), kStatusSkip);
    // The job is found by its record, whatever its status meanwhile.
    EXPECT_TRUE(toggleSkip(f.list, seen, 1).done());
    EXPECT_EQ(f.list.list().at(1).status.view(), kStatusWaiting);
    EXPECT_TRUE(deleteJobs(f.list, {f.list.list().at(0)}, {0}).done());
    ASSERT_EQ(f.list.list().size(), 1u);
    EXPECT_TRUE(deleteJobs(f.list, {seen}, {1}).done());
    EXPECT_EQ(f.list.list().size(), 0u);
    EXPECT_EQ(toggleSkip(f.list, seen, 0).status, EditResult::Status::NoSuchJob);
}

TEST(OptionsRules, DialogProbesAndTheirMessages)
{
    TempDir dir;
    RecordingOwner prompter;
    OptionsExchange exchange;
    exchange.settings.frameRateCode = 2;

    const struct {
        const char* fixture;
        bool stereo;
        const char* box; // the dialog's audio probe at opening
    } sources[] = {
        {"rgb24_s16_stereo_44k.avi", true, nullptr},
        {"rgb555_s16_mono_22k.avi", false, nullptr},
        {"rgb24_noaudio.avi", false, nullptr},
        // Audio the AVI service decodes and resamples counts as its channels.
        {"rgb24_s16_stereo_48k.avi", true, nullptr},
        {"rgb24_adpcm_mono_44k.avi", false, nullptr},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.fixture);
        prompter.boxes.clear();
        exchange.sourcePath = fixturePath(s.fixture);
        const OptionsModel model = OptionsModel::open(exchange, SourceFacts{}, prompter);
        EXPECT_EQ(model.source().stereo, s.stereo);
        if (s.box) {
            ASSERT_EQ(prompter.boxes.size(), 1u);
            EXPECT_EQ(prompter.boxes[0].text, s.box);
        } else {
            EXPECT_TRUE(prompter.boxes.empty());
        }
    }

    // Auto probes the file; expanding while Auto is in force probes again.
    const std::string copy = dir.file("clip.avi");
    std::filesystem::copy_file(fixturePath("rgb24_s16_stereo_44k.avi"), copy);
    exchange.sourcePath = copy;
    OptionsModel model =
        OptionsModel::open(exchange, SourceFacts{96, 64, 15.0f, true, copy}, prompter);
    EXPECT_FALSE(model.expanded());
    EXPECT_STREQ(model.advancedButtonText(), "Advanced >>");
    model.clickProfile(kProfileAuto, prompter);
    EXPECT_EQ(model.videoKbpsText(), "156");
    EXPECT_EQ(model.cropWidthText(), "96");
    EXPECT_EQ(model.cropHeightText(), "64");
    model.selectFrameRate(0); // by hand: lost at the next expansion
    std::filesystem::remove(copy);
    prompter.boxes.clear();
    model.setExpanded(true, prompter);
    EXPECT_STREQ(model.advancedButtonText(), "Advanced <<");
    EXPECT_EQ(model.videoKbpsText(), "-1");
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes[0].text,
              "could not open filename " + copy + "!\nReason: No such file or directory");
    EXPECT_EQ(model.frameRateIndex(), 1);

    // Compressed video the AVI service decodes gives its rate; a codec
    // nothing decodes gives the box.
    OptionsModel compressed(
        SourceFacts{96, 64, 15.0f, false, fixturePath("mjpeg_s16_mono_44k.avi")}, "", JobSettings{},
        false);
    compressed.clickProfile(kProfileAuto, prompter);
    EXPECT_EQ(compressed.videoKbpsText(), "156");
    const std::string unknown = dir.file("unknown.avi");
    {
        std::ifstream in(fixturePath("mjpeg_s16_mono_44k.avi"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t at = bytes.find("MJPG"); at != std::string::npos;
             at = bytes.find("MJPG", at))
            bytes.replace(at, 4, "QZXW");
        std::ofstream(unknown, std::ios::binary) << bytes;
    }
    OptionsModel undecodable(SourceFacts{96, 64, 15.0f, false, unknown}, "", JobSettings{}, false);
    undecodable.clickProfile(kProfileAuto, prompter);
    EXPECT_EQ(undecodable.videoKbpsText(), "-1");
    EXPECT_EQ(prompter.boxes.back().text,
              "could not retrieve video details!\nyou probably do not have a codec for this "
              "compression scheme!\nor avi file may be corrupt!\nReason: unsupported video "
              "compression 'QZXW' (no decoder for this compression)");

    EXPECT_EQ(std::string(kFrameRateItems[3]), "29.970          NTSC(VCD)");
}

TEST(OptionsRules, BrowseExtension)
{
    RecordingOwner prompter;
    const struct {
        const char* path;
        bool accepted;
    } cases[] = {{"/v/clip.mpg", true}, {"/v/clip.MPG", true},  {"/v/clip.mpeg", false},
                 {"/v/clip", false},    {"/v.mpg/clip", false}, {"/v/a.b.Mpg", true}};
    for (const auto& c : cases) {
        // Cleared for each path, so that exactly one box per refusal can be checked.
        prompter.boxes.clear();
        EXPECT_EQ(OptionsModel::acceptBrowsedOutput(c.path, prompter), c.accepted) << c.path;
        if (!c.accepted) {
            ASSERT_EQ(prompter.boxes.size(), 1u) << c.path;
            EXPECT_EQ(prompter.boxes[0].text, "Please to check the extention\t[*.mpg]");
        }
    }
}

} // namespace
} // namespace kestrel
