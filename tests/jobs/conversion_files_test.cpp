// SPDX-License-Identifier: GPL-2.0-or-later
// The files a conversion writes in a folder others may write to: names
// planted before, or swapped while it runs, never redirect a write, and a
// target that is no regular file is never replaced.
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_list.h"
#include "jobs/run_controller.h"
#include "pipeline/output_file.h"
#include "support/recording_owner.h"

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;
using testing::fixturePath;
using testing::TempDir;

mode_t kindAt(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

std::vector<std::string> hiddenKestrelFiles(const fs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".kestrel-") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

TEST(TemporaryOutput, IsRenamedOnlyOverNothingOrARegularFile)
{
    TempDir dir;
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "the user's";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
        bool committed;
        const char* said;
    } cases[] = {
        {"nothing there", [](const std::string&) {}, true, ""},
        {"an older target", [](const std::string& t) { std::ofstream(t) << "old"; }, true, ""},
        {"a FIFO", [](const std::string& t) { ::mkfifo(t.c_str(), 0600); }, false, "a FIFO"},
        {"a folder", [](const std::string& t) { fs::create_directory(t); }, false, "a folder"},
        {"a link", [&](const std::string& t) { fs::create_symlink(victim, t); }, false,
         "a symbolic link"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "t";
        name += std::to_string(n++);
        name += ".mpg";
        const std::string target = dir.file(name);
        c.plant(target);
        const mode_t before = kindAt(target);
        TemporaryOutput output;
        std::string error;
        ASSERT_TRUE(output.create(target, &error)) << error;
        EXPECT_EQ(fs::path(output.path())
                      .filename()
                      .string()
                      .rfind(std::string(".").append(fs::path(target).filename().string()).append(".kestrel-"), 0),
                  0u);
        struct stat st {};
        ASSERT_EQ(::fstat(output.fd(), &st), 0);
        EXPECT_EQ(
            st.st_mode & 0777, 0666 &
                                   ~[] {
                                       const mode_t mask = ::umask(0);
                                       ::umask(mask);
                                       return mask;
                                   }())
            << "the mode follows the umask";
        ASSERT_EQ(::write(output.fd(), "mpg", 3), 3);
        const std::string temporary = output.path();
        EXPECT_EQ(output.commit(&error), c.committed);
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        if (c.committed) {
            EXPECT_EQ(fileContents(target), "mpg");
        } else {
            EXPECT_NE(error.find(target), std::string::npos) << "names it: " << error;
            EXPECT_EQ(kindAt(target), before) << "left as it was";
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    }
    EXPECT_EQ(fileContents(victim), "the user's");
}

TEST(TemporaryOutput, AnExistingNameIsNeverOpenedAndASwappedNameNeverRenamed)
{
    TempDir dir;
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "the user's";
    const std::string target = dir.file("film.mpg");
    TemporaryOutput output;
    std::string error;
    ASSERT_TRUE(output.create(target, &error));
    const std::string temporary = output.path();
    // Swapped for a link after it was made: writes go to the file made, the
    // link is not renamed into place and is not removed (it is not ours).
    fs::rename(temporary, dir.file("moved"));
    fs::create_symlink(victim, temporary);
    ASSERT_EQ(::write(output.fd(), "mpg", 3), 3);
    EXPECT_FALSE(output.commit(&error));
    EXPECT_NE(error.find("was replaced"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(kindAt(temporary), mode_t(S_IFLNK));
    EXPECT_EQ(fileContents(victim), "the user's");
    EXPECT_EQ(fileContents(dir.file("moved")), "mpg");
}

TEST(StageFiles, ANameNotMadeByTheDriverIsOpenedWithoutFollowingALinkOrWaiting)
{
    TempDir dir;
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "the user's";
    fs::create_symlink(victim, dir.file("link.m1v"));
    EXPECT_EQ(openStageFileForWriting(nullptr, dir.file("link.m1v")), nullptr);
    ASSERT_EQ(::mkfifo(dir.file("fifo.m1v").c_str(), 0600), 0);
    EXPECT_EQ(openStageFileForWriting(nullptr, dir.file("fifo.m1v")), nullptr);
    EXPECT_EQ(openStageFileForReading(nullptr, dir.file("fifo.m1v")), nullptr);
    EXPECT_EQ(fileContents(victim), "the user's");
}

struct RealDriver {
    testing::RecordingOwner owner;
    ConversionContext context;
    std::unique_ptr<ConversionStages> stages = makeEncoderStages();
    RealDriver() { context.owner = &owner; }

    int run(const std::string& source, const std::string& target)
    {
        ConversionJob job;
        job.sourcePath.set(source);
        job.outputPath.set(target);
        job.settings.fixedFrameRate = 1;
        job.settings.frameRateCode = 2;
        job.settings.audioRateIndex = 6;
        job.settings.videoKbps = 1160;
        job.settings.videoRateKB = 145;
        CurrentJob current = handOverJob(job);
        owner.resetForRun();
        ConversionDriver driver(context, *stages);
        driver.setThreads(1);
        return driver.run(current);
    }
};

TEST(ConversionFiles, AFifoAsSourceIsRefusedWithoutWaiting)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("clip.avi").c_str(), 0600), 0);
    RealDriver driver;
    EXPECT_EQ(driver.run(dir.file("clip.avi"), dir.file("clip.mpg")), kDriverSourceUnusable);
    EXPECT_TRUE(driver.owner.logged("not a regular file"));
    EXPECT_FALSE(fs::exists(dir.file("clip.mpg")));
}

// A process sharing the folder swaps every temporary name it sees for a
// link to a file of the user's, as fast as it can, while conversions run.
// Whatever it manages, nothing is written through a link and the target is
// a regular file or absent.
TEST(ConversionFiles, TemporariesSwappedForLinksWhileAConversionRunsRedirectNothing)
{
    TempDir dir;
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "the user's";
    const std::string target = dir.file("film.mpg");
    const std::string source = fixturePath("pal8_u8_mono_11k.avi");
    RealDriver driver;
    std::atomic<bool> running{true};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        int moved = 0;
        while (running) {
            DIR* folder = ::opendir(dir.path().c_str());
            if (!folder)
                continue;
            while (const dirent* entry = ::readdir(folder)) {
                const std::string name = entry->d_name;
                if (name.find(".kestrel-") == std::string::npos || name.ends_with(".moved"))
                    continue;
                const std::string path = dir.file(name);
                if (kindAt(path) != S_IFREG)
                    continue;
                std::string asideName = "x";
                asideName += std::to_string(moved++);
                asideName += ".moved";
                const std::string aside = dir.file(asideName);
                if (::rename(path.c_str(), aside.c_str()) == 0 &&
                    ::symlink(victim.c_str(), path.c_str()) == 0)
                    ++swaps;
            }
            ::closedir(folder);
        }
    });
    constexpr int kTries = 100;
    int refused = 0;
    for (int i = 0; i < kTries; ++i) {
        const int result = driver.run(source, target);
        refused += result != kDriverDone;
        const mode_t kind = kindAt(target);
        EXPECT_TRUE(kind == 0 || kind == S_IFREG) << "try " << i;
        ASSERT_EQ(fileContents(victim), "the user's") << "try " << i;
    }
    running = false;
    swapper.join();
    // The links the swapper made stay (they are not ours); nothing else of
    // ours is left but what it moved aside.
    for (const std::string& name : hiddenKestrelFiles(dir.path())) {
        if (!name.ends_with(".moved")) {
            EXPECT_EQ(kindAt(dir.file(name)), mode_t(S_IFLNK)) << name;
        }
    }
    EXPECT_GT(swaps.load(), 0) << "the swapper never caught a temporary";
    RecordProperty("swaps", swaps.load());
    RecordProperty("refused", refused);
    std::printf("race: %d tries, %d temporaries swapped, %d conversions refused\n", kTries,
                swaps.load(), refused);
}

// The real stages, with a hook that runs when the video stage starts.
class HookedStages : public ConversionStages {
public:
    explicit HookedStages(std::function<void()> hook) : m_hook(std::move(hook)) {}
    void encodeVideo(const std::string& path, ConversionContext& context) override
    {
        if (m_hook)
            m_hook();
        m_real->encodeVideo(path, context);
    }
    void encodeAudio(const std::string& path, ConversionContext& context) override
    {
        m_real->encodeAudio(path, context);
    }
    void multiplex(const std::string& video, const std::string& audio, const std::string& target,
                   ConversionContext& context) override
    {
        m_real->multiplex(video, audio, target, context);
    }

private:
    std::function<void()> m_hook;
    std::unique_ptr<ConversionStages> m_real = makeEncoderStages();
};

class SilentObserver : public RunObserver {
public:
    void onLogLine(const std::string&, MessageId) override {}
    void onProgress(int) override {}
};

// A worker whose claim is taken over while it converts (it looked dead to
// the others: stopped for longer than the stale time) drops its result: the
// target the other run made stays, the job is not stored Done by it, and its
// log says why. Both the claim in the list's folder and the one beside the
// target are checked.
TEST(Fencing, ARunWhoseClaimWasTakenOverDropsItsResult)
{
    for (const bool besideTarget : {false, true}) {
        SCOPED_TRACE(besideTarget ? "claim beside the target" : "claim of the list");
        TempDir dir;
        const std::string listPath = dir.file("jobList.dat");
        const std::string target = dir.file("film.mpg");
        {
            ConversionJob job;
            job.name.set("clip");
            job.status.set(kStatusWaiting);
            job.targetPath.set(target);
            job.outputPath.set(target);
            job.sourcePath.set(fixturePath("pal8_u8_mono_11k.avi"));
            job.settings.fixedFrameRate = 1;
            job.settings.frameRateCode = 2;
            job.settings.audioRateIndex = 6;
            job.settings.videoKbps = 1160;
            job.settings.videoRateKB = 145;
            JobList list;
            list.append(std::make_unique<ConversionJob>(job));
            ASSERT_TRUE(list.save(listPath));
        }
        SharedJobList shared(listPath);
        LockFileClaims claims(LockFileClaims::directoryFor(listPath));
        const std::string claimPath =
            besideTarget ? TargetClaims::claimsBeside(target).pathFor(TargetClaims::keyOf(target))
                         : claims.pathFor(target);
        // What the other run does when it takes the claim over: its own
        // claim renamed over this one, then its own finished target.
        auto takeOver = [&] {
            std::ofstream(claimPath + ".other") << "kestrel claim\nhost=other\npid=1\nkey=x\n";
            std::filesystem::rename(claimPath + ".other", claimPath);
            std::ofstream(target) << "the other run's film";
        };
        SilentObserver observer;
        testing::RecordingOwner prompter;
        RunController controller(shared, claims, observer, prompter,
                                 [&] { return std::make_unique<HookedStages>(takeOver); });
        RunOptions options;
        options.worker = true;
        options.maxJobs = 1;
        const RunOutcome outcome = controller.run(options);
        EXPECT_EQ(outcome.converted, 0);
        EXPECT_EQ(fileContents(target), "the other run's film");
        JobList after;
        after.load(listPath);
        EXPECT_EQ(after.at(0).status.view(), kStatusWaiting) << "not stored Done by this run";
        const JobLogs logs(JobLogs::directoryFor(listPath));
        EXPECT_EQ(logs.count(target, "lost"), 1);
        EXPECT_EQ(logs.count(target, "done"), 0);
        EXPECT_NE(fileContents(logs.pathFor(target)).find("lost claim"), std::string::npos);
        for (const std::string& name : hiddenKestrelFiles(dir.path()))
            EXPECT_TRUE(name.ends_with(".claim")) << "its temporaries are gone: " << name;
    }
}

// Two lists naming one target: while one converts it, the other skips it.
TEST(Fencing, TwoListsNamingOneTargetNeverConvertItAtOnce)
{
    TempDir dir;
    const std::string target = dir.file("film.mpg");
    auto writeList = [&](const std::string& path) {
        ConversionJob job;
        job.name.set("clip");
        job.status.set(kStatusWaiting);
        job.targetPath.set(target);
        job.outputPath.set(target);
        job.sourcePath.set(fixturePath("pal8_u8_mono_11k.avi"));
        job.settings.fixedFrameRate = 1;
        job.settings.frameRateCode = 2;
        job.settings.audioRateIndex = 6;
        job.settings.videoKbps = 1160;
        job.settings.videoRateKB = 145;
        JobList list;
        list.append(std::make_unique<ConversionJob>(job));
        ASSERT_TRUE(list.save(path));
    };
    writeList(dir.file("a.dat"));
    writeList(dir.file("b.dat"));
    SharedJobList listA(dir.file("a.dat"));
    SharedJobList listB(dir.file("b.dat"));
    LockFileClaims claimsA(LockFileClaims::directoryFor(dir.file("a.dat")));
    LockFileClaims claimsB(LockFileClaims::directoryFor(dir.file("b.dat")));
    SilentObserver observer;
    testing::RecordingOwner prompter;
    int videoStages = 0;
    RunOutcome second;
    RunController runB(listB, claimsB, observer, prompter,
                       [&] { return std::make_unique<HookedStages>([&] { ++videoStages; }); });
    RunController runA(listA, claimsA, observer, prompter, [&] {
        return std::make_unique<HookedStages>([&] {
            ++videoStages;
            second = runB.run();
        });
    });
    const RunOutcome first = runA.run();
    EXPECT_EQ(first.converted, 1);
    EXPECT_EQ(second.converted, 0);
    EXPECT_EQ(second.skippedBusy, 1);
    EXPECT_EQ(videoStages, 1) << "converted once";
}

} // namespace
} // namespace kestrel
