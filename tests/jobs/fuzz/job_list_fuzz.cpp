// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target for the job list: the input is read as a jobList.dat,
// saved again (the records must come back byte for byte), and then run as a
// farm worker runs a list, with the records' own settings and paths. The
// paths are moved into a private sandbox tree (every path gets the
// sandbox's folder before it, ".." components are renamed), which holds a
// tiny AVI made at start-up at /films/clip.avi, the list itself in /films,
// and a link and a FIFO at .mpg names there; beside the sandbox lies a
// folder the sandbox's link points to. After every run nothing outside the
// sandbox has changed, and inside it nothing but the targets the jobs show
// and the list's own files.
//
//   tools/fuzz-avi.sh builds and runs it (build-fuzz/job_list_fuzz).
#include "avi/avi_writer.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_list.h"
#include "jobs/job_target.h"
#include "jobs/run_controller.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrel;

// Answers every box: OK, and No to every question.
class QuietOwner : public EncoderOwner {
public:
    void onLogLine(const std::string&, MessageId) override {}
    void onStatus(std::string_view) override {}
    void onProgress(int) override {}
    BoxAnswer onMessageBox(std::string_view, std::string_view, BoxIcon, BoxButtons buttons,
                           MessageId) override
    {
        return buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::No;
    }
};

std::string gFolder;
std::string gSandbox; // the records' paths are moved in here
std::string gOutside; // beside it: must never change
std::string gSource;

class QuietObserver : public RunObserver {
public:
    void onLogLine(const std::string&, MessageId) override {}
    void onProgress(int) override {}
};

// A record's path inside the sandbox: the sandbox's folder before it, ".."
// components renamed so that the path cannot climb out. Other bytes stay.
std::string Sandboxed(std::string_view path)
{
    std::string out = gSandbox;
    if (path.empty() || path.front() != '/')
        out += "/relative";
    std::size_t at = path.empty() || path.front() != '/' ? 0 : 1;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(at, end - at);
        out += '/';
        out += part == ".." ? std::string("dotdot") : std::string(part);
        at = end + 1;
    }
    return out;
}

// Every file under a folder, links not followed: kind and bytes.
std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        std::string what = std::to_string(st.st_mode & S_IFMT) + ":";
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            what.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code linkError;
            what += std::filesystem::read_symlink(it->path(), linkError).string();
        }
        out[it->path().string()] = what;
    }
    return out;
}

// The sandbox as every input starts with it.
void ResetSandbox()
{
    std::error_code ec;
    std::filesystem::remove_all(gSandbox, ec);
    std::filesystem::create_directories(gSandbox + "/films", ec);
    std::filesystem::copy_file(gSource, gSandbox + "/films/clip.avi", ec);
    std::filesystem::create_symlink("../../outside/profile", gSandbox + "/films/link.mpg", ec);
    ::mkfifo((gSandbox + "/films/fifo.mpg").c_str(), 0600);
    std::ofstream(gSandbox + "/films/old.mpg") << "an earlier conversion";
}

// 32x32 pixels, 24 bits, three frames at 10 fps, 0.3 s of 22.05 kHz mono PCM:
// as little as makes every stage run.
bool MakeSource(const std::string& path)
{
    AviWriterOptions o;
    o.width = 32;
    o.height = 32;
    o.bitsPerPixel = 24;
    o.rate = 10;
    o.audioSampleRate = 22050;
    o.audioChannels = 1;
    o.audioBits = 16;
    auto w = AviWriter::create(path, o);
    if (!w)
        return false;
    std::vector<unsigned char> frame(w->frameBytes());
    std::vector<std::int16_t> pcm(2205);
    for (int k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<unsigned char>(i * 7 + std::size_t(k) * 13);
        for (std::size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = std::int16_t((int(i) * 97 + k * 1000) % 20000 - 10000);
        if (!w->addAudio(pcm.data(), pcm.size() * 2) ||
            !w->addVideoFrame(frame.data(), frame.size()))
            return false;
    }
    return w->close();
}

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seeds: lists as the front ends write them, one job each and all of them
// in one list.
void WriteSeeds(const std::string& folder)
{
    std::vector<ConversionJob> jobs(5);
    for (ConversionJob& job : jobs) {
        job.name.set("clip");
        job.status.set(kStatusWaiting);
        job.sourcePath.set("/films/clip.avi");
        job.outputPath.set("/films/clip.mpg");
        job.targetPath.set("/films/clip.mpg");
        job.profileState.set(" 1  3  0");
        job.settings.audioRateIndex = 3; // 64 kbit/s, Layer II
        job.settings.videoKbps = 300;
        job.settings.videoRateKB = 37;
    }
    jobs[1].settings.videoOnly = 1;
    jobs[1].settings.audioRateIndex = -1;
    jobs[2].settings.videoCdFormat = 1;
    jobs[2].profileState.set(" 0  6  1");
    jobs[2].settings.audioRateIndex = 10;
    jobs[3].settings.cropEnabled = 1;
    jobs[3].settings.cropWidth = 16;
    jobs[3].settings.cropHeight = 24;
    jobs[3].settings.fixedFrameRate = 1;
    jobs[3].settings.frameRateCode = 3;
    jobs[4].settings.audioRateRow = 0; // Layer I
    jobs[4].settings.jointStereo = 1;
    jobs[4].settings.useParameterFile = 2;
    jobs[4].settings.searchMagnitude = 4;
    std::string all;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::string record(ConversionJob::kRecordSize, '\0');
        jobs[i].serialize(reinterpret_cast<std::uint8_t*>(record.data()));
        std::ofstream(folder + "/seed_" + std::to_string(i), std::ios::binary) << record;
        if (i < 2)
            all += record;
    }
    std::ofstream(folder + "/seed_pair", std::ios::binary) << all;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // KESTREL_WRITE_SEEDS=DIR: write the seed lists there and stop.
    if (const char* seeds = std::getenv("KESTREL_WRITE_SEEDS")) {
        WriteSeeds(seeds);
        std::exit(0);
    }
    char pattern[] = "/tmp/kestrel-list-fuzz-XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    gFolder = pattern;
    gSource = gFolder + "/clip.avi";
    gSandbox = gFolder + "/sandbox";
    gOutside = gFolder + "/outside";
    if (!MakeSource(gSource))
        std::abort();
    std::filesystem::create_directories(gOutside);
    std::ofstream(gOutside + "/profile") << "export PATH=/usr/bin\n";
    ::setenv("KESTREL_THREADS", "1", 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(gFolder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Two records are enough; more would only repeat the same runs.
    if (size > 2 * ConversionJob::kRecordSize)
        return 0;
    ResetSandbox();
    const std::string listPath = gSandbox + "/films/jobList.dat";
    {
        std::ofstream out(listPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    JobList list;
    list.load(listPath);
    const std::size_t whole = size / ConversionJob::kRecordSize;
    if (list.size() != whole || list.partialRecordBytes() != size % ConversionJob::kRecordSize)
        std::abort();
    (void)settingsProblems(list);

    // A list without a partial record is written back byte for byte; one
    // with it is refused and the file left alone.
    const std::string savedPath = gFolder + "/saved.dat";
    std::filesystem::remove(savedPath);
    const bool saved = list.save(savedPath);
    if (saved != (size % ConversionJob::kRecordSize == 0))
        std::abort();
    if (saved && Contents(savedPath) != std::string(reinterpret_cast<const char*>(data), size))
        std::abort();

    // The records with their paths moved into the sandbox, run as a worker
    // runs them.
    JobList moved;
    std::set<std::string> shown;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto job = std::make_unique<ConversionJob>(list.at(i));
        for (auto* field : {&job->sourcePath, &job->outputPath, &job->targetPath}) {
            std::string path = Sandboxed(field->view());
            path.resize(std::min(path.size(), decltype(job->targetPath)::kMaxLength));
            field->set(path);
        }
        shown.insert(job->targetPath.str());
        (void)jobProblem(*job, listPath);
        moved.append(std::move(job));
    }
    if (!moved.save(listPath))
        std::abort();
    const auto outsideBefore = Snapshot(gOutside);
    const auto before = Snapshot(gSandbox);
    {
        SharedJobList shared(listPath);
        LockFileClaims claims(LockFileClaims::directoryFor(listPath));
        QuietObserver observer;
        QuietOwner prompter;
        RunController controller(shared, claims, observer, prompter, makeEncoderStages);
        RunOptions options;
        options.worker = true;
        options.maxJobs = int(moved.size());
        options.maxFailures = 0;
        (void)controller.run(options);
    }
    if (Snapshot(gOutside) != outsideBefore)
        std::abort(); // a write landed outside the sandbox
    // Inside: only the targets shown and the list's own files may differ.
    const auto after = Snapshot(gSandbox);
    auto allowed = [&](const std::string& path) {
        return shown.count(path) != 0 || path == listPath || path.rfind(listPath + ".", 0) == 0;
    };
    for (const auto& [path, what] : after) {
        const auto found = before.find(path);
        if ((found == before.end() || found->second != what) && !allowed(path))
            std::abort();
    }
    for (const auto& [path, what] : before) {
        if (after.count(path) == 0 && !allowed(path))
            std::abort();
    }
    return 0;
}
