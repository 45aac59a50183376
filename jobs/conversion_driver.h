// SPDX-License-Identifier: GPL-2.0-or-later
// Runs one job from the AVI file to the finished MPEG-1 stream: validates the
// source, fills the encoder settings, runs the video encoder, the audio
// encoder and the multiplexer, and logs the job's statistics and warnings.
//
// Threads: everything here runs on the thread that calls it (the conversion
// thread for the driver); it reports through the EncoderOwner of the
// context and asks through the given Prompter.
#pragma once

#include "jobs/current_job.h"
#include "jobs/source_probe.h"
#include "pipeline/conversion_context.h"

#include <cstdarg>
#include <cstdint>
#include <string>

namespace kestrel {

// The three stages, called in order by the driver. Tests put stand-ins here.
class ConversionStages {
public:
    virtual ~ConversionStages() = default;
    virtual void encodeVideo(const std::string& videoPath, ConversionContext& context) = 0;
    virtual void encodeAudio(const std::string& audioPath, ConversionContext& context) = 0;
    virtual void multiplex(const std::string& videoPath, const std::string& audioPath,
                           const std::string& targetPath, ConversionContext& context) = 0;
    // True when EncodeAudio may run on another thread while EncodeVideo
    // runs (the two share no state; each gets a context of its own).
    virtual bool audioBesideVideo() const { return false; }
    // The streams and target of a job, before its video stage; endJob()
    // once the job is over, however it ended (what the stages made ahead
    // for a step that did not come is dropped then).
    virtual void beginJob(const std::string& /*videoPath*/, const std::string& /*audioPath*/,
                          const std::string& /*targetPath*/)
    {
    }
    virtual void endJob() {}
};

// The threads a conversion may use: KESTREL_THREADS when it holds a whole
// number from 1 on, otherwise the processors the process may use (its affinity mask
// and its control group's CPU quota). 1 runs the stages one
// after the other.
int conversionThreads();

// Result codes of the driver.
enum DriverResult : int {
    kDriverDone = 0,
    kDriverSourceUnusable = -1,
    kDriverAudioUnreadable = -2,
    kDriverAudioUnsupported = -3,
    kDriverStopped = -4,
    kDriverBadFolder = -5,
    kDriverBadSettings = -6, // a setting outside its range; nothing was written
};

class ConversionDriver {
public:
    // Also makes a write beyond the file-size limit an error the stages
    // report rather than a signal that kills the process.
    ConversionDriver(ConversionContext& context, ConversionStages& stages);

    // Converts the current job (as handOverJob makes it). Returns a
    // DriverResult. The temporary elementary streams get unique names in
    // the target's folder (the log names them stem + ".m1v" / ".mp2") and
    // are removed however the job ends.
    int run(CurrentJob& job);

    // The threads this driver uses; 0 (the default) asks conversionThreads().
    void setThreads(int threads) { m_threads = threads; }

private:
    // The steps of run(), in order. Each returns 0 to go on, or the
    // DriverResult that ends the job.
    struct Run;
    ProbeResult probe(CurrentJob& job, const JobSettings& stored);
    int openAndCheck(Run& run);
    int probeVerdict(ProbeResult verdict);
    void sayVideoCd();
    int prepareTarget(Run& run);
    int encodeVideo(Run& run);
    int commitVideoOnly(Run& run);
    int encodeAudio(Run& run);
    void multiplex(Run& run);

    void logV(MessageId id, const char* format, va_list args);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A line a front end may look for, with its id.
    void log(MessageId id, const std::string& text);
    // Logs the message (and the source's reason) and ends the job with code.
    int fail(int code, const std::string& message, MessageId id);
    int refuseSettings(const std::string& problem);
    // The job's source turned out unusable during the conversion.
    int failSource(const std::string& problem, MessageId id);

    ConversionContext& m_context;
    ConversionStages& m_stages;
    int m_threads = 0;
};

} // namespace kestrel
