// SPDX-License-Identifier: GPL-2.0-or-later
// The hostile files of tests/fixtures/hostile: each is opened and read the
// way a conversion reads it (every frame the video stream serves, every audio
// sample in the converter's 4608-byte blocks) in a child process, whose peak
// memory is taken from the kernel. Each must end with its expected, clearly
// worded outcome and stay far below the memory a real file of its size needs.
#include "avi/avi_file.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_UNDER_ASAN 1
#endif
#endif

namespace kestrel::testing {
namespace {

std::string hostilePath(const std::string& name)
{
    return std::string(KESTREL_FIXTURES) + "/hostile/" + name;
}

// What reading a file gave, as the child reports it.
struct Outcome {
    bool opened = false;
    std::string openError;
    std::uint32_t width = 0, height = 0;
    std::uint64_t frames = 0;  // the first video stream's length
    std::uint64_t decoded = 0; // frames served
    std::string frameError;    // the reason of the first frame not served
    bool hasAudio = false;
    std::uint64_t samples = 0;     // the first audio stream's length
    std::uint64_t samplesRead = 0; // what the block reads delivered
    std::string audioError;        // the reason of the first failed or short read
};

// Reads everything a conversion would; runs in the child.
Outcome readEverything(const std::string& path)
{
    Outcome o;
    auto file = AviFile::open(path, &o.openError);
    if (!file) {
        return o;
    }
    o.opened = true;
    o.width = file->info().width;
    o.height = file->info().height;
    if (AviStream* video = file->getStream(kStreamTypeVideo, 0)) {
        o.frames = video->info().length;
        auto reader = video->openFrameReader();
        for (std::uint64_t k = 0; reader && k < o.frames; ++k) {
            if (reader->getFrame(std::int64_t(k))) {
                ++o.decoded;
            } else if (o.frameError.empty()) {
                o.frameError = reader->lastError();
            }
        }
        if (!reader) {
            o.frameError = "no frame reader";
        } else if (o.frames == 0) {
            reader->getFrame(0);
            o.frameError = reader->lastError();
        }
    }
    if (AviStream* audio = file->getStream(kStreamTypeAudio, 0)) {
        o.hasAudio = true;
        o.samples = audio->info().length;
        std::vector<std::uint8_t> block(4608);
        while (o.samplesRead < o.samples) {
            std::int32_t bytes = 0, got = 0;
            const int rc = audio->read(std::int64_t(o.samplesRead), 4608, block.data(),
                                       std::int32_t(block.size()), &bytes, &got);
            if (rc != 0 || got <= 0) {
                o.audioError = audio->lastError();
                break;
            }
            o.samplesRead += std::uint64_t(got);
        }
    }
    return o;
}

std::string encode(const Outcome& o)
{
    auto line = [](const std::string& s) {
        std::string t = s;
        for (char& c : t) {
            if (c == '\n') {
                c = ' ';
            }
        }
        return t + "\n";
    };
    return line(o.opened ? "1" : "0") + line(o.openError) + line(std::to_string(o.width)) +
           line(std::to_string(o.height)) + line(std::to_string(o.frames)) +
           line(std::to_string(o.decoded)) + line(o.frameError) + line(o.hasAudio ? "1" : "0") +
           line(std::to_string(o.samples)) + line(std::to_string(o.samplesRead)) +
           line(o.audioError);
}

Outcome decode(const std::string& text)
{
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        f.push_back(text.substr(at, nl - at));
    }
    Outcome o;
    if (f.size() != 11) {
        o.openError = "child report garbled: " + text;
        return o;
    }
    o.opened = f[0] == "1";
    o.openError = f[1];
    o.width = std::uint32_t(std::stoul(f[2]));
    o.height = std::uint32_t(std::stoul(f[3]));
    o.frames = std::stoull(f[4]);
    o.decoded = std::stoull(f[5]);
    o.frameError = f[6];
    o.hasAudio = f[7] == "1";
    o.samples = std::stoull(f[8]);
    o.samplesRead = std::stoull(f[9]);
    o.audioError = f[10];
    return o;
}

struct ChildRun {
    bool exitedCleanly = false;
    std::string status; // how the child ended, when not cleanly
    Outcome outcome;
    long peakKiB = 0;
    double seconds = 0;
};

// Runs ReadEverything in a child process; a child that hangs is killed after
// two minutes (a guard against a hang, not a speed requirement).
ChildRun runInChild(const std::string& path)
{
    ChildRun run;
    int fds[2];
    if (::pipe(fds) != 0) {
        run.status = "pipe failed";
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(120);
#ifndef KESTREL_UNDER_ASAN
        // A regression should fail here, not swap the machine to death.
        // (AddressSanitizer reserves terabytes of address space, so there
        // the measured peak alone must tell.)
        rlimit limit{1ul << 30, 1ul << 30};
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        const std::string report = encode(readEverything(path));
        std::size_t done = 0;
        while (done < report.size()) {
            const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) {
                ::_exit(3);
            }
            done += std::size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        run.status = "fork failed";
        return run;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.exitedCleanly = true;
        run.outcome = decode(text);
    } else if (WIFSIGNALED(status)) {
        run.status = "killed by signal " + std::to_string(WTERMSIG(status));
    } else {
        run.status = "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return run;
}

struct HostileCase {
    const char* file;
    // Expected outcome; an empty text means "no error".
    std::uint32_t width, height;
    std::uint64_t frames, decoded;
    const char* frameError; // a part of the first frame's reason
    std::uint64_t samples, samplesRead;
    const char* audioError; // a part of the audio reason
};

const HostileCase kHostile[] = {
    // One 512 KB standard index named 64 times by each of 100 (or 8) super
    // indexes: read once, it gives its 65536 entries to the video stream;
    // they point into the headers, so no frame is served, and the reason
    // says where the index points.
    {"o_indx_amplify100.avi", 160, 120, 65536, 0, "frame 0: the index points at byte 228", 0, 0,
     ""},
    {"o_indx_amplify8.avi", 160, 120, 65536, 0, "frame 0: the index points at byte 228", 0, 0, ""},
    // A legitimate file repeating one frame 60000 times.
    {"i_overlap.avi", 160, 120, 60000, 60000, "", 0, 0, ""},
    // The main header claims 4095x4095; the frames are 8x8.
    {"v_avih_big.avi", 8, 8, 6, 6, "", 8820, 8820, ""},
    // A rate of 0xFFFFFFFF frames per second is the caller's to judge; the
    // file itself reads normally.
    {"v_rate_huge.avi", 160, 120, 6, 6, "", 8820, 8820, ""},
    // With a block align of 65535 the 17640 bytes of audio hold no whole
    // sample: the stream is empty. Refusing the format is the source check's.
    {"a_align_huge.avi", 160, 120, 6, 6, "", 0, 0, ""},
    // No channels: the reader serves the bytes by the block align (2); it is
    // the source check's to refuse the format.
    {"a_ch0.avi", 160, 120, 6, 6, "", 8820, 8820, ""},
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.file;
}

class AviHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(AviHostile, EndsBoundedWithItsOutcome)
{
    const HostileCase& c = GetParam();
    const ChildRun run = runInChild(hostilePath(c.file));
    std::printf("[ hostile  ] %-24s peak %6.1f MB, %.2f s\n", c.file, double(run.peakKiB) / 1024,
                run.seconds);
    ASSERT_TRUE(run.exitedCleanly) << run.status;
    // The files are at most 1.3 MB; nothing here may need more than a few
    // MB beyond the test process itself (sanitizer overhead included).
    EXPECT_LT(run.peakKiB, 300 * 1024);

    const Outcome& o = run.outcome;
    ASSERT_TRUE(o.opened) << o.openError;
    EXPECT_EQ(o.width, c.width);
    EXPECT_EQ(o.height, c.height);
    EXPECT_EQ(o.frames, c.frames);
    EXPECT_EQ(o.decoded, c.decoded);
    if (*c.frameError) {
        EXPECT_NE(o.frameError.find(c.frameError), std::string::npos) << o.frameError;
    } else {
        EXPECT_EQ(o.frameError, "");
    }
    EXPECT_EQ(o.samples, c.samples);
    EXPECT_EQ(o.samplesRead, c.samplesRead);
    if (*c.audioError) {
        EXPECT_NE(o.audioError.find(c.audioError), std::string::npos) << o.audioError;
    } else {
        EXPECT_EQ(o.audioError, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, AviHostile, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             return name;
                         });

// A file added to the folder must get its row.
TEST(AviHostileTable, CoversEveryFile)
{
    std::set<std::string> inTable;
    for (const auto& c : kHostile) {
        inTable.insert(c.file);
    }
    std::set<std::string> onDisk;
    for (const auto& entry : std::filesystem::directory_iterator(hostilePath(""))) {
        if (entry.path().extension() == ".avi") {
            onDisk.insert(entry.path().filename().string());
        }
    }
    EXPECT_EQ(onDisk, inTable);
}

} // namespace
} // namespace kestrel::testing
