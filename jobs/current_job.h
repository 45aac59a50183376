// The front end's current job: what a command hands on to the source probe,
// to job creation and to the driver, plus the source facts the probe learns.
// Kept free of the AVI reader so that the job list and the front ends can
// use it without it.
#pragma once

#include "jobs/job_record.h"

#include <cstdint>
#include <string>

namespace kestrel {

// The audio format of a source as the probe read it.
struct SourceAudioFacts {
    int formatTag = 0; // 1 = PCM
    int channels = 0;
    std::uint32_t samplesPerSecond = 0;
    int bitsPerSample = 0;
};

struct CurrentJob {
    std::string sourcePath;
    std::string outputPath;
    std::string profileState;
    JobSettings settings;

    // Written by ProbeSource.
    float sourceFrameRate = 0.0f;
    std::uint32_t sourceBitsPerPixel = 0;
    std::uint32_t sourceLengthSeconds = 0;
    std::string sourceLengthText;
    std::uint32_t sourceWidth = 0;
    std::uint32_t sourceHeight = 0;
    std::uint32_t sourceFrames = 0;
    bool audioFound = false; // an audio format was read into `audio`
    SourceAudioFacts audio;
};

// The current job as Convert hands it to the driver: frameRateCode,
// audioRateIndex and audioRateRow each increased by one.
CurrentJob handOverJob(const ConversionJob& job);
// The same for a job that has no record (the command line's convert).
CurrentJob handOverJob(CurrentJob job);

} // namespace kestrel
