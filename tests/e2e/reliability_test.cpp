// Failures that must end a job honestly: a full disk (a file-size limit)
// in each stage, a video stage that refuses its parameters, hostile files
// through the whole command line. No target may look finished afterwards.
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_list.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel {
namespace {

using testing::FixturePath;
using testing::RecordingOwner;
using testing::TempDir;
namespace fs = std::filesystem;

std::string Quote(const std::string& text)
{
    return "'" + text + "'";
}

// The real stages, noting how large each stage's file came out.
class MeasuringStages : public ConversionStages {
public:
    void EncodeVideo(const std::string& path, ConversionContext& context) override
    {
        m_real->EncodeVideo(path, context);
        videoBytes = Size(path);
    }
    void EncodeAudio(const std::string& path, ConversionContext& context) override
    {
        m_real->EncodeAudio(path, context);
        audioBytes = Size(path);
    }
    void Multiplex(const std::string& video, const std::string& audio, const std::string& target,
                   ConversionContext& context) override
    {
        m_real->Multiplex(video, audio, target, context);
        targetBytes = Size(target);
    }
    std::uintmax_t videoBytes = 0, audioBytes = 0, targetBytes = 0;

private:
    static std::uintmax_t Size(const std::string& path)
    {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        return ec ? 0 : size;
    }
    std::unique_ptr<ConversionStages> m_real = MakeEncoderStages();
};

// 0.8 s of 96x64 video at a low rate, Layer II audio at 384 kbit/s: the
// audio stream is several times the video stream.
int Convert(const std::string& target, RecordingOwner& owner, MeasuringStages& stages)
{
    ConversionJob job;
    job.sourcePath.Set(FixturePath("rgb24_s16_stereo_44k.avi"));
    job.outputPath.Set(target);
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

struct ChildOutcome {
    int code = 0;
    std::string boxes;
};

// The conversion in a child process whose files may not grow beyond
// `limit` bytes. SIGXFSZ is left as it is: the driver must not be killed.
ChildOutcome ConvertWithFileSizeLimit(const std::string& target, rlim_t limit)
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
        const int code = Convert(target, owner, stages);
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

std::vector<std::string> FilesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Reliability, AFileSizeLimitInEachStageLeavesTheTargetAsItWasAndSaysWhy)
{
    TempDir dir;
    const std::string target = dir.File("film.mpg");
    std::uintmax_t video = 0, audio = 0, whole = 0;
    {
        RecordingOwner owner;
        MeasuringStages stages;
        ASSERT_EQ(Convert(target, owner, stages), kDriverDone);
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
        const ChildOutcome outcome = ConvertWithFileSizeLimit(target, c.limit);
        EXPECT_EQ(outcome.code, kDriverStopped) << outcome.boxes;
        EXPECT_NE(outcome.boxes.find("Could not write"), std::string::npos) << outcome.boxes;
        EXPECT_NE(outcome.boxes.find("File too large"), std::string::npos) << outcome.boxes;
        EXPECT_NE(outcome.boxes.find(dir.File("film.")), std::string::npos) << outcome.boxes;
        EXPECT_EQ(Contents(target), "the film made yesterday");
        EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"film.mpg"}));
    }
}

struct CliRun {
    int status = 0;
    std::string out;
};

CliRun Kestrel(const std::string& arguments, const std::string& prefix = "")
{
    CliRun r;
    const int raw =
        testing::RunCommand(prefix + Quote(KESTREL_CLI) + " " + arguments + " 2>&1", &r.out);
    r.status = raw;
    return r;
}

TEST(Reliability, AVideoStageThatRefusesItsParametersFailsTheJob)
{
    TempDir dir;
    const std::string source = dir.File("tiny.avi");
    ASSERT_EQ(
        Kestrel("sample --size 16x16 --fps 2 --seconds 3 --audio none " + Quote(source)).status, 0);
    const std::string target = dir.File("tiny.mpg");
    const CliRun convert =
        Kestrel("convert " + Quote(source) + " -o " + Quote(target) + " --video-only -q");
    EXPECT_NE(convert.status, 0) << convert.out;
    EXPECT_NE(convert.out.find("bit_rate must be positive"), std::string::npos) << convert.out;
    EXPECT_FALSE(fs::exists(target));

    const std::string list = dir.File("jobList.dat");
    ASSERT_EQ(Kestrel("jobs --job-list " + Quote(list) + " add " + Quote(source) + " -o " +
                      Quote(target) + " --video-only")
                  .status,
              0);
    const CliRun run = Kestrel("jobs --job-list " + Quote(list) + " run");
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
    const std::string source = dir.File("clip.avi");
    ASSERT_EQ(Kestrel("sample --size 64x48 --fps 25 --seconds 4 " + Quote(source)).status, 0);
    const std::string target = dir.File("clip.mpg");
    // 20 blocks (10 or 20 KB, as the shell counts them): the video stream
    // alone is larger. The shell leaves SIGXFSZ at its default.
    const CliRun r = Kestrel("convert " + Quote(source) + " -o " + Quote(target) + " --video-only -q -y",
                             "ulimit -f 20; exec ");
    EXPECT_EQ(r.status, 7) << r.out; // the video stage failed
    EXPECT_NE(r.out.find("File too large"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"clip.avi"}));
}

TEST(Reliability, HostileFilesEndBoundedWithAClearMessage)
{
    TempDir dir;
    const fs::path hostile = fs::path(KESTREL_FIXTURES) / "hostile";
    int tried = 0;
    for (const auto& entry : fs::directory_iterator(hostile)) {
        if (entry.path().extension() != ".avi")
            continue;
        ++tried;
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        const std::string target = dir.File(name + ".mpg");
        const CliRun r =
            Kestrel("convert " + Quote(entry.path().string()) + " -o " + Quote(target) + " -q -y",
                    "timeout -s KILL 120 ");
        EXPECT_LT(r.status, 124) << "ended by a signal or the time limit\n" << r.out;
        if (r.status != 0) {
            EXPECT_NE(r.out.find("kestrel: "), std::string::npos) << "no message\n" << r.out;
            EXPECT_FALSE(fs::exists(target)) << "a failed conversion left a target";
        } else {
            EXPECT_TRUE(fs::exists(target));
        }
    }
    EXPECT_GE(tried, 7);
    // Only targets of conversions that succeeded, nothing half-made.
    for (const std::string& name : FilesIn(dir.path()))
        EXPECT_TRUE(name.ends_with(".mpg")) << name;
}

} // namespace
} // namespace kestrel
