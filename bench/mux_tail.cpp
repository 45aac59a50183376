// SPDX-License-Identifier: GPL-2.0-or-later
// The time a Video CD conversion spends after its video stage has ended:
// from the end of the video stage to the end of the multiplexer (the
// target renamed into place). The conversion runs through the driver with
// the real stages, one timed run per repetition.
//   bench_mux_tail SOURCE.avi TARGET.mpg [REPETITIONS] [THREADS] [vcd|normal]
// prints one line per run: tail in ms, then the whole conversion in ms.
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_list.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

// The real stages, with the end of the video stage and of the multiplexer
// noted.
class TimedStages final : public ConversionStages {
public:
    TimedStages() : m_stages(makeEncoderStages()) {}
    void encodeVideo(const std::string& videoPath, ConversionContext& context) override
    {
        m_stages->encodeVideo(videoPath, context);
        videoEnd = Clock::now();
    }
    void encodeAudio(const std::string& audioPath, ConversionContext& context) override
    {
        m_stages->encodeAudio(audioPath, context);
    }
    void multiplex(const std::string& videoPath, const std::string& audioPath,
                   const std::string& targetPath, ConversionContext& context) override
    {
        m_stages->multiplex(videoPath, audioPath, targetPath, context);
        multiplexEnd = Clock::now();
    }
    bool audioBesideVideo() const override { return m_stages->audioBesideVideo(); }
    void beginJob(const std::string& videoPath, const std::string& audioPath,
                  const std::string& targetPath) override
    {
        m_stages->beginJob(videoPath, audioPath, targetPath);
    }
    void endJob() override { m_stages->endJob(); }

    Clock::time_point videoEnd;
    Clock::time_point multiplexEnd;

private:
    std::unique_ptr<ConversionStages> m_stages;
};

int run(const std::string& source, const std::string& target, int threads, bool videoCd)
{
    EncoderOwner owner;
    owner.resetForRun();
    ConversionContext context;
    context.owner = &owner;
    ConversionJob job;
    job.sourcePath.set(source);
    job.outputPath.set(target);
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = 4;
    job.settings.audioRateIndex = 10;
    job.settings.videoKbps = 1150;
    job.settings.videoRateKB = 145;
    job.settings.videoCdFormat = videoCd;
    CurrentJob current = handOverJob(job);
    TimedStages stages;
    ConversionDriver driver(context, stages);
    driver.setThreads(threads);
    const Clock::time_point start = Clock::now();
    const int result = driver.run(current);
    if (result != kDriverDone) {
        std::fprintf(stderr, "the conversion failed (%d)\n", result);
        return 1;
    }
    using Ms = std::chrono::duration<double, std::milli>;
    std::printf("%.2f %.1f\n", Ms(stages.multiplexEnd - stages.videoEnd).count(),
                Ms(stages.multiplexEnd - start).count());
    return 0;
}

} // namespace
} // namespace kestrel

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s SOURCE.avi TARGET.mpg [REPETITIONS] [THREADS] [vcd|normal]\n",
                     argv[0]);
        return 2;
    }
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
    const bool videoCd = argc <= 5 || std::string(argv[5]) != "normal";
    for (int i = 0; i < repetitions; ++i) {
        if (kestrel::run(argv[1], argv[2], threads, videoCd) != 0)
            return 1;
    }
    return 0;
}
