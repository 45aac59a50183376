// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/encoder_stages.h"

#include "audio/audio_encoder.h"
#include "mux/system_multiplexer.h"
#include "video/sequence.h"
#include "video/video_encoder.h"

namespace kestrel {

namespace {

class EncoderStages final : public ConversionStages {
public:
    void encodeVideo(const std::string& videoPath, ConversionContext& context) override
    {
        // A stage that refuses its parameters, its file or its buffers
        // returns 0 after saying why; the job must not pass as done then.
        // The multiplexer scans the stream as it is written; a stream that
        // is cut into parts is scanned by them.
        const bool follow = !context.settings.videoOnly && context.settings.splitFrames.empty();
        if (follow)
            m_multiplexer.followVideo(videoPath, context.files,
                                      context.settings.videoCdFormat != 0);
        bool written = false;
        try {
            written = EncodeVideoStream(m_video, videoPath, context);
        } catch (...) {
            m_multiplexer.dropVideoScan();
            throw;
        }
        const bool stopped = context.owner && context.owner->stopRequested;
        if (!written && context.owner && !stopped)
            StageReporter(context.owner).ReportFailure();
        if (follow && written && !stopped)
            m_multiplexer.videoWritten();
        else if (follow)
            m_multiplexer.dropVideoScan();
    }
    void encodeAudio(const std::string& audioPath, ConversionContext& context) override
    {
        m_audio.EncodeAudioStream(audioPath, context);
        // The multiplexer's scan of the sound, while the video stage may
        // still run.
        if (!context.owner || !context.owner->stopRequested)
            m_multiplexer.prescanAudio(audioPath, context.files);
    }
    void multiplex(const std::string& videoPath, const std::string& audioPath,
                   const std::string& targetPath, ConversionContext& context) override
    {
        m_multiplexer.MultiplexStreams(videoPath, audioPath, targetPath, context);
    }
    bool audioBesideVideo() const override { return true; }
    void beginJob(const std::string& videoPath, const std::string& audioPath,
                  const std::string& targetPath) override
    {
        m_multiplexer.expectJob(videoPath, audioPath, targetPath);
    }
    void endJob() override { m_multiplexer.endJob(); }

private:
    VideoEncoder m_video;
    AudioEncoder m_audio;
    SystemMultiplexer m_multiplexer;
};

} // namespace

std::unique_ptr<ConversionStages> makeEncoderStages()
{
    return std::make_unique<EncoderStages>();
}

} // namespace kestrel
