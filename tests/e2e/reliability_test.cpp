// SPDX-License-Identifier: GPL-2.0-or-later
// Failures that must end a job honestly: a full disk (a file-size limit)
// in each stage, a video stage that refuses its parameters, hostile files
// through the whole command line. No target may look finished afterwards.
#include "avi/avi_writer.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_list.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel {
namespace {

using testing::fileContents;
using testing::fixturePath;
using testing::RecordingOwner;
using testing::TempDir;
namespace fs = std::filesystem;

std::string quote(const std::string& text)
{
    return "'" + text + "'";
}

// The real stages, noting how large each stage's file came out.
class MeasuringStages : public ConversionStages {
public:
    void encodeVideo(const std::string& path, ConversionContext& context) override
    {
        m_real->encodeVideo(path, context);
        videoBytes = size(path);
    }
    void encodeAudio(const std::string& path, ConversionContext& context) override
    {
        m_real->encodeAudio(path, context);
        audioBytes = size(path);
    }
    void multiplex(const std::string& video, const std::string& audio, const std::string& target,
                   ConversionContext& context) override
    {
        m_real->multiplex(video, audio, target, context);
        targetBytes = size(target);
    }
    std::uintmax_t videoBytes = 0, audioBytes = 0, targetBytes = 0;

private:
    static std::uintmax_t size(const std::string& path)
    {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        return ec ? 0 : size;
    }
    std::unique_ptr<ConversionStages> m_real = makeEncoderStages();
};

// 0.8 s of 96x64 video at a low rate, Layer II audio at 384 kbit/s: the
// audio stream is several times the video stream.
int convert(const std::string& target, RecordingOwner& owner, MeasuringStages& stages)
{
    ConversionJob job;
    job.sourcePath.set(fixturePath("rgb24_s16_stereo_44k.avi"));
    job.outputPath.set(target);
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = 2;
    job.settings.audioRateIndex = 13;
    job.settings.videoKbps = 448;
    job.settings.videoRateKB = 56;
    CurrentJob current = handOverJob(job);
    ConversionContext context;
    context.owner = &owner;
    ConversionDriver driver(context, stages);
    return driver.run(current);
}

// A code is either the driver's own or a negative one for a run that gave no usable result: -100
// without a pipe, -200 minus the signal number when a signal ended the child, -300 when no report
// came. Signal 25, for example, gives -225.
struct ChildOutcome {
    int code = 0;
    std::string boxes;
};

// The conversion in a child process whose files may not grow beyond
// `limit` bytes. SIGXFSZ is left as it is: the driver must not be killed.
ChildOutcome convertWithFileSizeLimit(const std::string& target, rlim_t limit)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return {-100, "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        RecordingOwner owner;
        MeasuringStages stages;
        const int code = convert(target, owner, stages);
        std::string report = std::to_string(code) + "\n";
        for (const auto& box : owner.boxes)
            report += box.text + "\n";
        (void)!::write(pipeEnds[1], report.data(), report.size());
        _exit(0);
    }
    ::close(pipeEnds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, std::size_t(n));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status))
        return {-200 - WTERMSIG(status), report};
    const std::size_t newline = report.find('\n');
    if (newline == std::string::npos)
        return {-300, report};
    return {std::stoi(report.substr(0, newline)), report.substr(newline + 1)};
}

std::vector<std::string> filesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Reliability, AFileSizeLimitInEachStageLeavesTheTargetAsItWasAndSaysWhy)
{
    TempDir dir;
    const std::string target = dir.file("film.mpg");
    std::uintmax_t video = 0, audio = 0, whole = 0;
    {
        RecordingOwner owner;
        MeasuringStages stages;
        ASSERT_EQ(convert(target, owner, stages), kDriverDone);
        video = stages.videoBytes;
        audio = stages.audioBytes;
        whole = stages.targetBytes;
        fs::remove(target);
    }
    ASSERT_GT(video, 1000u);
    ASSERT_GT(audio, 2 * video) << "the limits below need the audio stream the larger";
    ASSERT_GT(whole, audio + 1000);

    const struct {
        const char* stage;
        rlim_t limit;
    } cases[] = {
        {"video", rlim_t(video / 2)},
        {"audio", rlim_t((video + audio) / 2)},
        {"multiplex", rlim_t((audio + whole) / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + " stage, limit " + std::to_string(c.limit));
        std::ofstream(target) << "the film made yesterday";
        const ChildOutcome outcome = convertWithFileSizeLimit(target, c.limit);
        EXPECT_EQ(outcome.code, kDriverStopped) << outcome.boxes;
        EXPECT_NE(outcome.boxes.find("Could not write"), std::string::npos) << outcome.boxes;
        EXPECT_NE(outcome.boxes.find("File too large"), std::string::npos) << outcome.boxes;
        // The file that could not be written: the target, or a stream of it
        // under its temporary name beside it.
        EXPECT_TRUE(outcome.boxes.find(dir.file("film.mpg")) != std::string::npos ||
                    outcome.boxes.find(dir.file(".film.mpg.kestrel-")) != std::string::npos)
            << outcome.boxes;
        EXPECT_EQ(fileContents(target), "the film made yesterday");
        EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"film.mpg"}));
    }
}

struct CliRun {
    int status = 0;
    std::string out;
};

CliRun kestrel(const std::string& arguments, const std::string& prefix = "")
{
    CliRun r;
    const int raw =
        testing::runCommand(prefix + quote(KESTREL_CLI) + " " + arguments + " 2>&1", &r.out);
    r.status = raw;
    return r;
}

TEST(Reliability, AVideoStageThatRefusesItsParametersFailsTheJob)
{
    TempDir dir;
    const std::string source = dir.file("tiny.avi");
    ASSERT_EQ(
        kestrel("sample --size 16x16 --fps 2 --seconds 3 --audio none " + quote(source)).status, 0);
    const std::string target = dir.file("tiny.mpg");
    const CliRun convert =
        kestrel("convert " + quote(source) + " -o " + quote(target) + " --video-only -q");
    EXPECT_NE(convert.status, 0) << convert.out;
    EXPECT_NE(convert.out.find("bit_rate must be positive"), std::string::npos) << convert.out;
    EXPECT_FALSE(fs::exists(target));

    const std::string list = dir.file("jobList.dat");
    ASSERT_EQ(kestrel("jobs --job-list " + quote(list) + " add " + quote(source) + " -o " +
                      quote(target) + " --video-only")
                  .status,
              0);
    const CliRun run = kestrel("jobs --job-list " + quote(list) + " run");
    EXPECT_NE(run.status, 0) << run.out;
    JobList jobs;
    jobs.load(list);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.at(0).status.view(), kStatusWaiting);
    EXPECT_FALSE(fs::exists(target));
}

TEST(Reliability, AFileSizeLimitOnTheCommandLineIsAMessageNotASignal)
{
    TempDir dir;
    const std::string source = dir.file("clip.avi");
    ASSERT_EQ(kestrel("sample --size 64x48 --fps 25 --seconds 4 " + quote(source)).status, 0);
    const std::string target = dir.file("clip.mpg");
    // 20 blocks (10 or 20 KB, as the shell counts them): the video stream
    // alone is larger. The shell leaves SIGXFSZ at its default.
    const CliRun r =
        kestrel("convert " + quote(source) + " -o " + quote(target) + " --video-only -q -y",
                "ulimit -f 20; exec ");
    EXPECT_EQ(r.status, 7) << r.out; // the video stage failed
    EXPECT_NE(r.out.find("File too large"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"clip.avi"}));
}

TEST(Reliability, HostileFilesEndBoundedWithAClearMessage)
{
    // What each known file must give; a file added later gets the general
    // checks only.
    const struct {
        const char* name;
        int status;
        const char* message; // part of the first message
        const char* reason;  // part of the "Reason: " line after it, or null
    } expected[] = {
        // Refused in the probe, before the video stage.
        {"a_align_huge", 3, "Input avi audio blocks must be 2 bytes", nullptr},
        {"a_ch0", 3, "must be mono or stereo!, this file has 0 channels", nullptr},
        {"i_overlap", 3, "Could not open avi audio stream!", nullptr},
        {"o_indx_amplify100", 2, "Could not retrieve video details!", "frame 0: the index points"},
        {"o_indx_amplify8", 2, "Could not retrieve video details!", "frame 0: the index points"},
        {"v_avih_big", 6, "video bitrate of less than 15000", nullptr},
        {"v_rate_huge", 0, "", nullptr},
    };
    TempDir dir;
    const fs::path hostile = fs::path(KESTREL_FIXTURES) / "hostile";
    int tried = 0;
    for (const auto& entry : fs::directory_iterator(hostile)) {
        if (entry.path().extension() != ".avi")
            continue;
        ++tried;
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        const std::string target = dir.file(name + ".mpg");
        const auto start = std::chrono::steady_clock::now();
        const CliRun r =
            kestrel("convert " + quote(entry.path().string()) + " -o " + quote(target) + " -q -y",
                    "timeout -s KILL 120 ");
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(r.status, 124) << "ended by a signal or the time limit\n" << r.out;
        RecordProperty(name + "_seconds", std::to_string(seconds.count()));
        if (r.status != 0) {
            EXPECT_NE(r.out.find("kestrel: "), std::string::npos) << "no message\n" << r.out;
            EXPECT_FALSE(fs::exists(target)) << "a failed conversion left a target";
        } else {
            EXPECT_TRUE(fs::exists(target));
        }
        for (const auto& e : expected) {
            if (name != e.name)
                continue;
            EXPECT_EQ(r.status, e.status) << r.out;
            const std::size_t message = r.out.find(e.message);
            EXPECT_NE(message, std::string::npos) << r.out;
            if (e.reason && message != std::string::npos) {
                const std::size_t reason = r.out.find("\nReason: ", message);
                ASSERT_NE(reason, std::string::npos) << r.out;
                EXPECT_EQ(r.out.find(e.reason, reason), reason + 9) << r.out;
            }
        }
    }
    EXPECT_GE(tried, 7);
    // Only targets of conversions that succeeded, nothing half-made.
    for (const std::string& name : filesIn(dir.path()))
        EXPECT_TRUE(name.ends_with(".mpg")) << name;
}

// A list written by another program or damaged on disk: jobs whose settings
// are outside their ranges and names with control characters.
TEST(Reliability, LoadedJobsOutOfRangeAreKeptMarkedAndRefused)
{
    TempDir dir;
    const std::string source = dir.file("clip.avi");
    ASSERT_EQ(
        kestrel("sample --size 32x32 --fps 10 --seconds 1 --audio none " + quote(source)).status,
        0);
    const struct {
        const char* field;
        void (*spoil)(JobSettings&);
    } cases[] = {
        {"cropWidth is 16000",
         [](JobSettings& s) { s.cropEnabled = 1, s.cropWidth = 16000, s.cropHeight = 16; }},
        {"vbvBufferSize is 99", [](JobSettings& s) { s.vbvBufferSize = 99; }},
        {"audioRateIndex is 40", [](JobSettings& s) { s.videoOnly = 0, s.audioRateIndex = 40; }},
        {"frameRateCode is -3", [](JobSettings& s) { s.frameRateCode = -3; }},
        {"videoOnly is 7", [](JobSettings& s) { s.videoOnly = 7; }},
    };
    const std::string list = dir.file("jobList.dat");
    {
        JobList jobs;
        auto add = [&](const std::string& name, const std::string& target) {
            auto job = std::make_unique<ConversionJob>();
            job->name.set(name);
            job->status.set(kStatusWaiting);
            job->sourcePath.set(source);
            job->outputPath.set(target);
            job->targetPath.set(target);
            job->settings.videoOnly = 1;
            job->settings.videoKbps = 300;
            job->settings.videoRateKB = 37;
            jobs.append(std::move(job));
        };
        add("fine", dir.file("fine.mpg"));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            add("bad\x1b[31m" + std::to_string(i) + "\n",
                dir.file("bad" + std::to_string(i) + ".mpg"));
            cases[i].spoil(jobs.at(i + 1).settings);
        }
        ASSERT_TRUE(jobs.save(list));
    }
    const std::string before = fileContents(list);
    const std::string lead = "jobs --job-list " + quote(list) + " ";

    const CliRun shown = kestrel(lead + "list");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    EXPECT_NE(shown.out.find(" 1   fine "), std::string::npos) << shown.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].field);
        const std::string row = std::to_string(i + 2);
        const std::string name = "bad\\x1B[31m" + std::to_string(i) + "\\n";
        EXPECT_NE(shown.out.find(" " + row + "!  " + name), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("warning: job " + row + " (" + name + "): The job's setting " +
                                 cases[i].field),
                  std::string::npos)
            << shown.out;
    }
    // A change of another job saves the list: the records outside their
    // ranges are written back as they were.
    EXPECT_EQ(kestrel(lead + "skip 1").status, 0);
    EXPECT_EQ(kestrel(lead + "skip 1").status, 0);
    EXPECT_EQ(fileContents(list), before);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].field);
        const CliRun run = kestrel(lead + "run --job " + std::to_string(i + 2));
        EXPECT_NE(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(std::string("The job's setting ") + cases[i].field),
                  std::string::npos)
            << run.out;
        EXPECT_FALSE(fs::exists(dir.file("bad" + std::to_string(i) + ".mpg")));
    }
    EXPECT_EQ(fileContents(list), before) << "a refused job stays Waiting, its record unchanged";
    const CliRun fine = kestrel(lead + "run --job 1");
    EXPECT_EQ(fine.status, 0) << fine.out;
    EXPECT_TRUE(fs::exists(dir.file("fine.mpg")));
}

// Damaged sources through the whole command line: the message the user
// knows, then the reader's precise reason as one more line, quickly.
TEST(Reliability, TheReadersReasonFollowsTheMessage)
{
    TempDir dir;
    const std::string good = dir.file("good.avi");
    {
        AviWriterOptions o;
        o.width = 32;
        o.height = 32;
        auto w = AviWriter::create(good, o);
        ASSERT_TRUE(w);
        const std::vector<unsigned char> frame(w->frameBytes(), 0x40);
        for (int k = 0; k < 5; ++k)
            ASSERT_TRUE(w->addVideoFrame(frame.data(), frame.size()));
        ASSERT_TRUE(w->close());
    }
    const std::string bytes = fileContents(good);
    const std::size_t strf = bytes.find("strf");
    const std::size_t idx1 = bytes.find("idx1");
    const std::size_t movi = bytes.find("movi");
    ASSERT_NE(strf, std::string::npos);
    ASSERT_NE(idx1, std::string::npos);
    ASSERT_NE(movi, std::string::npos);
    auto patched = [&](std::size_t at, const std::string& with) {
        std::string b = bytes;
        b.replace(at, with.size(), with);
        return b;
    };
    const struct {
        const char* name;
        std::string contents; // empty: no file at all
        const char* message;
        const char* reason;
    } cases[] = {
        {"missing", "", "Could not open filename", "No such file or directory"},
        {"text", "just some words, no RIFF at all", "does not appear to be an AVI file", "RIFF"},
        {"fourcc", patched(strf + 8 + 16, "ZZZZ"), "Could not retrieve video details!", "ZZZZ"},
        // The first index entry's offset, far past the end.
        {"index", patched(idx1 + 8 + 8, std::string("\xF0\xFF\xFF\x7F", 4)),
         "Could not retrieve video details!", "outside the file"},
        // Cut inside the first frame; the index is gone with the tail.
        {"truncated", bytes.substr(0, movi + 4 + 8 + 100), "Could not retrieve video details!",
         "larger than the whole file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = dir.file(std::string(c.name) + ".avi");
        if (!c.contents.empty())
            std::ofstream(source, std::ios::binary) << c.contents;
        const auto start = std::chrono::steady_clock::now();
        const CliRun r =
            kestrel("convert " + quote(source) + " --video-only -q -y", "timeout -s KILL 60 ");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 2) << r.out;
        const std::size_t message = r.out.find(c.message);
        ASSERT_NE(message, std::string::npos) << r.out;
        const std::size_t reason = r.out.find("\nReason: ", message);
        ASSERT_NE(reason, std::string::npos) << r.out;
        const std::string line =
            r.out.substr(reason + 1, r.out.find('\n', reason + 1) - reason - 1);
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_FALSE(fs::exists(dir.file(std::string(c.name) + ".mpg")));
    }
}

} // namespace
} // namespace kestrel
