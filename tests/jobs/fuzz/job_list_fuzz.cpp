// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target for the job list: the input is read as a jobList.dat,
// saved again (the records must come back byte for byte), and every job is
// handed to the driver and run against a tiny AVI made at start-up, with the
// record's own settings. Source and target paths are replaced by files in a
// private folder, so the input can neither read nor write anywhere else.
//
//   tools/fuzz-avi.sh builds and runs it (build-fuzz/job_list_fuzz).
#include "avi/avi_writer.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_list.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrel;

// Answers every box: OK, and No to every question.
class QuietOwner : public EncoderOwner {
public:
    void onLogLine(const std::string&) override {}
    void onStatus(std::string_view) override {}
    void onProgress(int) override {}
    BoxAnswer onMessageBox(std::string_view, std::string_view, BoxIcon, BoxButtons buttons) override
    {
        return buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::No;
    }
};

std::string gFolder;
std::string gSource;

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
    if (!MakeSource(gSource))
        std::abort();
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
    const std::string listPath = gFolder + "/jobList.dat";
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

    for (std::size_t i = 0; i < list.size(); ++i) {
        ConversionJob job = list.at(i);
        job.sourcePath.set(gSource);
        job.outputPath.set(gFolder + "/out.mpg");
        CurrentJob current = handOverJob(job);
        QuietOwner owner;
        ConversionContext context;
        context.owner = &owner;
        auto stages = makeEncoderStages();
        ConversionDriver driver(context, *stages);
        (void)driver.run(current);
        std::error_code ec;
        std::filesystem::remove(gFolder + "/out.mpg", ec);
    }
    // Whatever a run left beside the target is removed for the next input.
    for (const auto& entry : std::filesystem::directory_iterator(gFolder)) {
        const std::string name = entry.path().filename().string();
        if (name != "clip.avi") {
            std::error_code ec;
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
    return 0;
}
