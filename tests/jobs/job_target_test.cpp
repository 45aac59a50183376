// SPDX-License-Identifier: GPL-2.0-or-later
// Records from outside: a run writes only the target the list shows, and a
// record that names anything else is kept as it is, marked and refused.
#include "jobs/job_target.h"
#include "jobs/run_controller.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;
using testing::fixturePath;
using testing::TempDir;

// Everything under a folder as it is, links not followed: kind, size and
// bytes of files, the target of links.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        std::string what = std::to_string(st.st_mode & S_IFMT) + ":";
        if (S_ISREG(st.st_mode))
            what += fileContents(path);
        else if (S_ISLNK(st.st_mode))
            what += fs::read_symlink(it->path()).string();
        out[path] = what;
    }
    return out;
}

// The stages stand-in writes each file it is given by name.
class WritingStages : public ConversionStages {
public:
    void encodeVideo(const std::string& path, ConversionContext&) override
    {
        std::ofstream(path) << "video";
    }
    void encodeAudio(const std::string& path, ConversionContext&) override
    {
        std::ofstream(path) << "audio";
    }
    void multiplex(const std::string&, const std::string&, const std::string& target,
                   ConversionContext&) override
    {
        std::ofstream(target) << "mpg";
        targets.push_back(target);
    }
    std::vector<std::string> targets;
};

class QuietObserver : public RunObserver {
public:
    void onLogLine(const std::string& line, MessageId id) override
    {
        lines.push_back(line);
        ids.push_back(id);
    }
    void onProgress(int) override {}
    std::vector<std::string> lines;
    std::vector<MessageId> ids; // beside lines
};

ConversionJob record(const std::string& source, const std::string& target)
{
    ConversionJob job;
    job.name.set("clip");
    job.status.set(kStatusWaiting);
    job.targetPath.set(target);
    job.sourcePath.set(source);
    job.outputPath.set(target);
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = 2;
    job.settings.audioRateIndex = 6;
    job.settings.videoKbps = 1160;
    job.settings.videoRateKB = 145;
    return job;
}

// A sandbox: a user's files, an output folder with a FIFO, a link and a
// folder at .mpg names, a source and a list.
struct Sandbox {
    TempDir dir;
    std::string home = dir.file("home");
    std::string out = dir.file("out");
    std::string profile = dir.file("home/.profile");
    std::string source = dir.file("in/clip.avi");
    std::string listPath = dir.file("jobList.dat");

    Sandbox()
    {
        fs::create_directories(home);
        fs::create_directories(out);
        fs::create_directories(dir.file("in"));
        std::ofstream(profile) << "export PATH=/usr/bin\n";
        std::ofstream(dir.file("jobList.dat.bak001")) << "a user's backup";
        fs::copy_file(fixturePath("rgb24_s16_stereo_44k.avi"), source);
        EXPECT_EQ(::mkfifo(dir.file("out/fifo.mpg").c_str(), 0600), 0);
        fs::create_symlink(profile, dir.file("out/link.mpg"));
    }
};

struct CraftedCase {
    const char* what;
    std::string target;    // targetPath
    std::string output;    // outputPath
    const char* field;     // what the problem names
    std::string list = {}; // another list path for this case
};

TEST(CraftedRecords, AreMarkedKeptAndRefusedAndNothingElseIsWritten)
{
    Sandbox box;
    const std::string out = box.out + "/";
    const std::vector<CraftedCase> cases = {
        {"outputPath elsewhere", out + "a.mpg", box.profile, "outputPath"},
        {"outputPath beside it", out + "a.mpg", out + "b.mpg", "outputPath"},
        {"relative", "out/a.mpg", "out/a.mpg", "not an absolute path"},
        {"the list itself", box.dir.file("jobs.mpg"), box.dir.file("jobs.mpg"), "job list's own",
         box.dir.file("jobs.mpg")},
        {"named like the list's files", box.listPath + ".lock.mpg", box.listPath + ".lock.mpg",
         "job list's own"},
        {"in the claims folder", box.listPath + ".claims/x.mpg", box.listPath + ".claims/x.mpg",
         "job list's own"},
        {"a device", "/dev/null", "/dev/null", ".mpg"},
        {"a FIFO", out + "fifo.mpg", out + "fifo.mpg", "a FIFO"},
        {"a link to another file", out + "link.mpg", out + "link.mpg", "symbolic link"},
        {"not .mpg", out + "a.m1v", out + "a.m1v", ".mpg"},
        {"a hidden name without stem", out + ".mpg", out + ".mpg", ".mpg"},
        {"control characters", out + "a\x1b]0;owned\x07.mpg", out + "a\x1b]0;owned\x07.mpg",
         "control characters"},
        {"a missing folder", out + "none/a.mpg", out + "none/a.mpg", "existing folder"},
    };
    for (const CraftedCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string listPath = c.list.empty() ? box.listPath : c.list;
        fs::create_directories(box.listPath + ".claims");
        fs::create_directories(listPath + ".claims");
        {
            JobList file;
            file.append(std::make_unique<ConversionJob>(record(box.source, c.target)));
            file.at(0).outputPath.set(c.output);
            ASSERT_TRUE(file.save(listPath));
        }
        JobList loaded;
        loaded.load(listPath);
        const auto problems = jobProblems(loaded, listPath);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].problem.find(c.field), std::string::npos) << problems[0].problem;
        EXPECT_EQ(escapedControls(problems[0].problem).find('\x1b'), std::string::npos);

        const auto before = snapshot(box.dir.path());
        SharedJobList shared(listPath);
        LockFileClaims claims(LockFileClaims::directoryFor(listPath));
        QuietObserver observer;
        testing::RecordingOwner prompter;
        WritingStages* stages = nullptr;
        RunController controller(shared, claims, observer, prompter, [&] {
            auto made = std::make_unique<WritingStages>();
            stages = made.get();
            return made;
        });
        const RunOutcome outcome = controller.run();
        EXPECT_NE(outcome.end, RunOutcome::End::Completed);
        EXPECT_EQ(outcome.converted, 0);
        EXPECT_EQ(stages, nullptr) << "no stage ran";
        ASSERT_FALSE(prompter.boxes.empty());
        // The refusal, as a line and a box, with its id.
        EXPECT_EQ(prompter.boxes.back().id, MessageId::TargetRefused);
        ASSERT_FALSE(observer.ids.empty());
        EXPECT_EQ(observer.ids.back(), MessageId::TargetRefused);
        // The run records the refusal in the list's own job log; nothing
        // else changes, the list byte for byte.
        auto after = snapshot(box.dir.path());
        std::erase_if(after, [&](const auto& entry) {
            return entry.first.rfind(listPath + ".logs", 0) == 0 && before.count(entry.first) == 0;
        });
        EXPECT_EQ(after, before) << "nothing changed, the list byte for byte";
        fs::remove_all(listPath + ".logs");
        fs::remove(listPath);
        fs::remove(listPath + ".lock");
        if (listPath != box.listPath)
            fs::remove(listPath + ".claims");
    }
    EXPECT_EQ(fileContents(box.profile), "export PATH=/usr/bin\n");
    EXPECT_EQ(fileContents(box.dir.file("jobList.dat.bak001")), "a user's backup");
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode));

    // The record that names what it shows is written there, and only there.
    {
        JobList file;
        file.append(std::make_unique<ConversionJob>(record(box.source, out + "good.mpg")));
        ASSERT_TRUE(file.save(box.listPath));
    }
    auto before = snapshot(box.dir.path());
    SharedJobList shared(box.listPath);
    LockFileClaims claims(LockFileClaims::directoryFor(box.listPath));
    QuietObserver observer;
    testing::RecordingOwner prompter;
    RunController controller(shared, claims, observer, prompter,
                             [] { return std::make_unique<WritingStages>(); });
    EXPECT_EQ(controller.run().converted, 1);
    auto after = snapshot(box.dir.path());
    EXPECT_EQ(fileContents(out + "good.mpg"), "mpg");
    after.erase(out + "good.mpg");
    after.erase(box.listPath);
    before.erase(box.listPath);
    after.erase(box.listPath + ".lock");
    before.erase(box.listPath + ".lock");
    // The run's own job log beside the list.
    std::erase_if(after, [&](const auto& entry) {
        return entry.first.rfind(box.listPath + ".logs", 0) == 0 && before.count(entry.first) == 0;
    });
    EXPECT_EQ(after, before);
}

TEST(TargetPathProblem, AcceptsAPlainTargetInAnyCaseAndNamesTheField)
{
    TempDir dir;
    EXPECT_EQ(targetPathProblem(dir.file("film.mpg"), ""), "");
    EXPECT_EQ(targetPathProblem(dir.file("FILM.MPG"), ""), "");
    std::ofstream(dir.file("old.mpg")) << "an earlier conversion";
    EXPECT_EQ(targetPathProblem(dir.file("old.mpg"), ""), "") << "a regular file is replaced";
    fs::create_directory(dir.file("folder.mpg"));
    EXPECT_NE(targetPathProblem(dir.file("folder.mpg"), "").find("a folder"), std::string::npos);
    EXPECT_NE(targetPathProblem(dir.file("old.mpg"), dir.file("old.mpg")).find("source"),
              std::string::npos);
    ConversionJob job = record(dir.file("a.avi"), dir.file("film.mpg"));
    EXPECT_EQ(jobProblem(job), "");
    job.settings.vbvBufferSize = 99;
    EXPECT_NE(jobProblem(job).find("vbvBufferSize"), std::string::npos) << "settings first";
}

TEST(EscapedControls, WritesEveryControlAsAnEscape)
{
    EXPECT_EQ(escapedControls("a\nb\tc\rd\x1b[2J\x7f"
                              "\xc2\x9b"
                              "e\xc3\xa9"),
              "a\\nb\\tc\\rd\\x1B[2J\\x7F\\u009Be\xc3\xa9");
}

} // namespace
} // namespace kestrel
