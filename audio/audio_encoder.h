// SPDX-License-Identifier: GPL-2.0-or-later
// The audio stage: encodes the PCM audio of the job's AVI source into an
// ISO/IEC 11172-3 Layer II (or Layer I) stream at 44.1 kHz.
#pragma once

#include "audio/audio_frame.h"
#include "audio/bit_stream.h"
#include "audio/filterbank.h"
#include "audio/pcm_input.h"
#include "audio/psycho_model2.h"
#include "pipeline/conversion_context.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kestrel {

struct IntensityLoss;

class AudioEncoder {
public:
    // The hot loops run with the kernels of the given processor levels: by
    // default the detected ones narrowed by KESTREL_CPU (cpuFlags()).
    explicit AudioEncoder(unsigned cpuFlags = kestrel::cpuFlags());
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Encodes the audio stream of context.source (opened by the driver) into
    // outputPath, reporting to context.owner. Returns when the stream is
    // exhausted, a stop was signalled (the file then holds whole frames) or
    // the set-up failed (reported). The file is closed on return.
    void EncodeAudioStream(const std::string& outputPath, ConversionContext& context);

    // The steps of the set-up, for tests. bindJob first.
    void bindJob(ConversionContext& context);
    // Fills the header from the settings and source format, opens the output
    // and gives the number of 44.1 kHz sample values the input will deliver.
    bool setupHeader(FrameHeader& header, std::uint64_t& sampleCount,
                     const std::string& outputPath);
    // Fills params from header (which params then refers to); loads the
    // Layer II allocation table.
    bool deriveFrameParams(FrameParams& params, FrameHeader& header);

    const FrameHeader& header() const { return m_header; }
    const FrameParams& frameParams() const { return m_params; }
    WorkBlocks& workBlocks() { return m_blocks; }
    BitStream& output() { return m_output; }

private:
    struct WindowedBlocks {
        double v[2][512];
    };
    struct InputCursors {
        const std::int16_t* cursor[2];
    };

    bool allocateJobBlocks();
    void releaseJob();
    // One frame of budget bits; false when the model could not run.
    bool codeFrameLayer2(int budget);
    bool codeFrameLayer1(int budget);
    // The quality tuning: what coding each subband jointly would lose of
    // each channel.
    void measureIntensityLoss(IntensityLoss& loss) const;

    AudioKernels m_kernels; // chosen once, at construction
    StageReporter m_reporter;
    ConversionContext* m_context = nullptr;
    std::string m_outputPath;
    BitStream m_output;
    WorkBlocks m_blocks;
    PcmReader m_pcm;
    AnalysisFilterbank m_filterbank;
    PsychoacousticModel2 m_model;
    int m_sourceChannels = 1;
    bool m_quality = false;         // the quality tuning's model and allocation
    std::int64_t m_framesCoded = 0; // Layer II frames of this job written

    FrameHeader m_header;
    FrameParams m_params;

    // Cleared at the start of each job.
    FrameSamples m_frameSamples{};
    BitAllocation m_allocation{};
    ScaleFactorIndex m_scaleIndex{};
    JointScaleFactorIndex m_jointScaleIndex{};
    SelectionInfo m_selection{};
    SignalToMask m_smr{};
    std::int16_t m_modelInput[2][PsychoacousticModel2::kHistorySize] = {};
    double m_modelOutput[kSubbands] = {};

    // Allocated per job.
    std::unique_ptr<SubbandSamples> m_subbandSamples;
    std::unique_ptr<JointSamples> m_jointSamples;
    std::unique_ptr<WindowedBlocks> m_windowed;
    std::unique_ptr<QuantisedSamples> m_quantised;
    std::unique_ptr<InputCursors> m_cursors;
};

} // namespace kestrel
