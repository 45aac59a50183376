// Runs one job from the AVI file to the finished MPEG-1 stream: validates the
// source, fills the encoder settings, runs the video encoder, the audio
// encoder and the multiplexer, and logs the job's statistics and warnings.
// Also the source check that job editing runs on a new or edited job.
#pragma once

#include "avi/audio_decoder.h"
#include "jobs/job_record.h"
#include "pipeline/conversion_context.h"

#include <cstdarg>
#include <cstdint>
#include <string>

namespace kestrel {

// The front end's current job: what a command hands on to the probe, job
// creation and the driver, plus the source facts the probe learns.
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
    bool audioFound = false; // an audio format was read
    WaveFormatEx
        audioFormat{}; // as the source states it (bits 16 for codecs without a sample size)
    // What the AVI service does with the source's streams: the codec names
    // ("MJPG", "mp3") and what happens to them ("decoded").
    std::string videoCodec;
    std::string videoAction;
    AudioDelivery audioDelivery;
};

// useParameterFile bit 1: 11.025 and 22.05 kHz PCM is resampled with the
// low-pass filter instead of sample repetition. (Bit 0 is another setting's.)
inline constexpr std::int32_t kResampleFilterBit = 2;
inline Resampling ResamplingOf(const JobSettings& settings)
{
    return (settings.useParameterFile & kResampleFilterBit) ? Resampling::Filter
                                                            : Resampling::Repeat;
}

// The current job as Convert hands it to the driver: frameRateCode,
// audioRateIndex and audioRateRow each increased by one.
CurrentJob HandOverJob(const ConversionJob& job);

// The three stages, called in order by the driver. Tests put stand-ins here.
class ConversionStages {
public:
    virtual ~ConversionStages() = default;
    virtual void EncodeVideo(const std::string& videoPath, ConversionContext& context) = 0;
    virtual void EncodeAudio(const std::string& audioPath, ConversionContext& context) = 0;
    virtual void Multiplex(const std::string& videoPath, const std::string& audioPath,
                           const std::string& targetPath, ConversionContext& context) = 0;
};

// Result codes of ProbeSource.
enum ProbeResult : int {
    kProbeOk = 0,
    kProbeTooLittleRate = -1,
    kProbeUnusable = -2,
    kProbeNoAudio = -3,
    kProbeBadAudio = -4,
};

// Result codes of the driver.
enum DriverResult : int {
    kDriverDone = 0,
    kDriverSourceUnusable = -1,
    kDriverAudioUnreadable = -2,
    kDriverAudioUnsupported = -3,
    kDriverStopped = -4,
    kDriverBadFolder = -5,
};

// Checks the job's source with the prepared settings (videoRateKB 0 asks for
// the default rate, which is stored into the job and the settings). Shows
// every failure in a message box of the owner.
int ProbeSource(CurrentJob& job, EncoderSettings& settings, EncoderOwner& owner);

// Default video rate for a source: fills videoKbps and videoRateKB.
void DefaultVideoRate(std::uint32_t width, std::uint32_t height, float sourceFrameRate,
                      std::int32_t* videoKbps, std::int32_t* videoRateKB);

class ConversionDriver {
public:
    ConversionDriver(ConversionContext& context, ConversionStages& stages)
        : context_(context), stages_(stages)
    {
    }

    // Converts the current job (as HandOverJob makes it). Returns a
    // DriverResult.
    int Run(CurrentJob& job);

private:
    void LogV(const char* format, va_list args);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int Fail(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    ConversionContext& context_;
    ConversionStages& stages_;
};

} // namespace kestrel
