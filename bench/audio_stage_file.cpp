// SPDX-License-Identifier: GPL-2.0-or-later
// The audio stage alone on an AVI file's audio, as a conversion runs it
// (Layer II, 224 kbit/s, the source's channels): for timing against other
// encoders on the same material.
//   bench_audio_stage_file SOURCE.avi TARGET.mp2
#include "audio/audio_encoder.h"
#include "jobs/source_checks.h"
#include "pipeline/conversion_context.h"

#include <cstdio>
#include <string>

namespace {

using namespace kestrel;

class QuietOwner : public EncoderOwner {
public:
    void onLogLine(const std::string& line, MessageId) override
    {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    void onStatus(std::string_view) override {}
    void onProgress(int) override {}
    BoxAnswer onMessageBox(std::string_view text, std::string_view, BoxIcon, BoxButtons buttons,
                           MessageId) override
    {
        std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
        return defaultAnswer(buttons);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE.avi TARGET.mp2\n", argv[0]);
        return 2;
    }
    QuietOwner owner;
    ConversionContext context;
    context.owner = &owner;
    context.settings.audioLayer = 2;
    context.settings.audioBitrateKbps = 224;
    if (openSource(argv[1], context.source) != OpenStep::Ok ||
        openAudio(context.source, Resampling::Repeat, true) != AudioStep::Ok) {
        std::fprintf(stderr, "%s: no usable audio\n", argv[1]);
        return 1;
    }
    AudioEncoder encoder;
    encoder.EncodeAudioStream(argv[2], context);
    context.source.release();
    return owner.stopRequested ? 1 : 0;
}
