// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/audio_encoder.h"

#include "audio/audio_header.h"
#include "audio/audio_tables.h"
#include "audio/bit_allocation.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

namespace {

constexpr std::int32_t kOutputBufferBytes = 4096;
constexpr double kSamplingFrequencyHz = 44100.0;

} // namespace

AudioEncoder::AudioEncoder(unsigned cpuFlags)
    : m_kernels(selectAudioKernels(cpuFlags)), m_output(&m_reporter), m_blocks(&m_reporter),
      m_filterbank(m_kernels), m_model(&m_reporter, m_blocks, m_kernels)
{
}

void AudioEncoder::bindJob(ConversionContext& context)
{
    m_context = &context;
    m_reporter.bind(context.owner);
}

bool AudioEncoder::setupHeader(FrameHeader& header, std::uint64_t& sampleCount,
                               const std::string& outputPath)
{
    const EncoderSettings& settings = m_context->settings;
    const WaveFormatEx& format = m_context->source.audioFormat;
    sampleCount = 0;

    header.layer = settings.audioLayer;
    // The chosen channel count, not the source's, and only the pairs of rate
    // and mode that the layer allows: a stereo source is mixed down, a mono
    // source is coded in both channels (PcmReader).
    header.mode =
        chooseAudioMode(settings.audioLayer, int(settings.audioBitrateKbps), format.nChannels,
                        settings.audioMode, settings.jointStereo == 1, settings.videoCdFormat != 0);
    header.modeExtension = 0;

    header.samplingFrequency = lookupSamplingFrequency(44100, &m_reporter);
    if (header.samplingFrequency < 0) {
        m_reporter.messageBox(m_reporter.format("bad sfrq default %.2f\r\n", 44.1));
        m_reporter.ReportFailure();
        return false;
    }
    header.bitRateIndex =
        lookupBitRateIndex(header.layer, int(settings.audioBitrateKbps), &m_reporter);
    if (header.bitRateIndex < 0) {
        // The box has always named the default rate, not the one asked for.
        m_reporter.messageBox(m_reporter.format("bad default bitrate %u\r\n", 128u));
        m_reporter.ReportFailure();
        return false;
    }
    header.emphasis = 0;
    header.copyright = 0;
    header.original = 0;
    header.errorProtection = 0;
    header.privateBit = 0;
    header.padding = 0;

    m_sourceChannels = format.nChannels;
    if (format.nChannels != 1 && format.nChannels != 2) {
        // More channels than the frame layout holds would overrun the read block.
        m_reporter.messageBox(m_reporter.format(
            "Channels = %i\r\ninput avi audio must be mono or stereo!", int(format.nChannels)));
        m_reporter.ReportFailure();
        return false;
    }
    const std::uint32_t rate = format.nSamplesPerSec;
    if (rate != 11025 && rate != 22050 && rate != 44100) {
        m_reporter.messageBox(m_reporter.format("Samples per Sec = %i\r\ninput avi audio sample "
                                                "rate must = 11.025, 22.05, or 44.1 kHz!",
                                                int(rate)));
        m_reporter.ReportFailure();
        return false;
    }
    if (format.wBitsPerSample != 8 && format.wBitsPerSample != 16) {
        m_reporter.messageBox(
            m_reporter.format("Bits per Sample = %i\r\ninput avi audio must be 8 or 16 bit!",
                              int(format.wBitsPerSample)));
        m_reporter.ReportFailure();
        return false;
    }
    if (!m_output.openWrite(outputPath, kOutputBufferBytes, m_context->files))
        return false;
    // 64-bit: a long 11.025 kHz stereo source exceeds 2^32 values at 44.1 kHz.
    sampleCount = std::uint64_t(m_context->source.audioInfo.length) * format.nChannels;
    if (rate == 22050)
        sampleCount *= 2;
    else if (rate == 11025)
        sampleCount *= 4;
    return true;
}

// params keeps a pointer to header, not a copy, so the padding set for each frame reaches
// writeHeader. The header has to live as long as params does.
bool AudioEncoder::deriveFrameParams(FrameParams& params, FrameHeader& header)
{
    params.header = &header;
    params.actualMode = header.mode;
    // Needed before the table is picked, because pickAllocationTable divides the bit rate by this
    // count: 128 kbit/s in two channels is 64 per channel, which selects table 0 with 27 subbands.
    params.channels = header.mode == kModeSingleChannel ? 1 : 2;
    if (header.layer == 2) {
        params.sbLimit = pickAllocationTable(params, m_blocks, &m_reporter);
        if (params.sbLimit < 0)
            return false;
    } else {
        params.sbLimit = kSubbands;
    }
    // Outside joint stereo the bound equals sbLimit, so the test s < jsBound in the frame methods
    // holds for every coded subband and each channel is sent separately. Joint stereo with mode
    // extension 0 starts sharing at subband 4.
    params.jsBound = header.mode == kModeJointStereo
                         ? jointStereoBound(header.layer, header.modeExtension, &m_reporter)
                         : params.sbLimit;
    return true;
}

bool AudioEncoder::allocateJobBlocks()
{
    m_subbandSamples = m_blocks.allocate<SubbandSamples>("sb_sample");
    if (!m_subbandSamples)
        return false;
    m_jointSamples = m_blocks.allocate<JointSamples>("j_sample");
    if (!m_jointSamples)
        return false;
    m_windowed = m_blocks.allocate<WindowedBlocks>("Win_que");
    if (!m_windowed)
        return false;
    m_quantised = m_blocks.allocate<QuantisedSamples>("subband");
    if (!m_quantised)
        return false;
    m_cursors = m_blocks.allocate<InputCursors>("win_buf");
    return m_cursors != nullptr;
}

// Also runs after a set-up that failed half way, when some blocks may still be null. Allocation
// and table number are cleared together so that they never disagree.
void AudioEncoder::releaseJob()
{
    m_model.endJob();
    m_filterbank.endJob();
    m_params.allocation.reset();
    m_params.tableNumber = -1;
    m_output.closeWrite();
    m_subbandSamples.reset();
    m_jointSamples.reset();
    m_windowed.reset();
    m_quantised.reset();
    m_cursors.reset();
}

void AudioEncoder::EncodeAudioStream(const std::string& outputPath, ConversionContext& context)
{
    bindJob(context);
    m_outputPath = outputPath;
    m_header = FrameHeader{};
    m_params.allocation.reset();
    m_params = FrameParams{};
    m_frameSamples = FrameSamples{};
    m_allocation = BitAllocation{};
    m_scaleIndex = ScaleFactorIndex{};
    m_jointScaleIndex = JointScaleFactorIndex{};
    m_selection = SelectionInfo{};
    m_smr = SignalToMask{};
    std::memset(m_modelInput, 0, sizeof m_modelInput);
    std::memset(m_modelOutput, 0, sizeof m_modelOutput);
    m_model.beginJob();
    m_quality = context.settings.tuning == kTuningQuality;
    m_framesCoded = 0;
    m_model.setPeakTonality(m_quality);

    std::uint64_t total = 0;
    if (!allocateJobBlocks() || !setupHeader(m_header, total, outputPath) ||
        !deriveFrameParams(m_params, m_header) || !m_filterbank.beginJob(m_blocks)) {
        releaseJob();
        return;
    }
    const PcmReader::Source source{context.source.audio,
                                   m_sourceChannels,
                                   context.source.audioFormat.nSamplesPerSec,
                                   context.source.audioFormat.wBitsPerSample,
                                   context.settings.ignoreReadErrors != 0,
                                   &context.counters.corruptAudioSamples};
    m_pcm.beginJob(source, &m_reporter);

    const int layer = m_header.layer;
    const int bitsPerSlot = layer == 1 ? 32 : 8;
    const int samplesPerFrame = layer == 1 ? kLayer1Samples : kFrameSamples;
    const double averageSlots = samplesPerFrame / kSamplingFrequenciesKhz[0] *
                                kBitRatesKbps[layer - 1][m_header.bitRateIndex] / bitsPerSlot;
    const int wholeSlots = int(averageSlots);
    const double fraction = averageSlots - wholeSlots;
    double slotLag = -fraction;
    std::int64_t bitsSent = 0;

    while (m_pcm.fetchFrame(m_frameSamples, total, m_params.channels, layer) > 0) {
        if (m_reporter.stopSignalled())
            break;
        const double percent = double(total - m_pcm.samplesRemaining()) / double(total) * 100.0;
        m_reporter.setProgress(int(percent));
        m_reporter.ReportStatus(m_reporter.format("%5.1f%% complete", percent));
        m_reporter.pump();

        m_cursors->cursor[0] = m_frameSamples.v[0];
        m_cursors->cursor[1] = m_frameSamples.v[1];
        int extraSlot = 0;
        if (fraction != 0.0) {
            if (slotLag > fraction - 1.0) {
                slotLag -= fraction;
            } else {
                slotLag += 1.0 - fraction;
                extraSlot = 1;
            }
        }
        m_header.padding = extraSlot;
        const int budget = (wholeSlots + extraSlot) * bitsPerSlot;
        // A model that cannot run has reported why; no frame is written then.
        if (!(layer == 1 ? codeFrameLayer1(budget) : codeFrameLayer2(budget)))
            break;
        // A full disk ends the stage: nothing more can be written.
        if (m_output.writeFailed())
            break;

        const std::int64_t frameBits = m_output.bitPosition() - bitsSent;
        if (frameBits % bitsPerSlot != 0) {
            m_reporter.messageBox(m_reporter.format("Sent %ld bits = %ld slots plus %ld\r\n",
                                                    long(frameBits), long(frameBits / bitsPerSlot),
                                                    long(frameBits % bitsPerSlot)));
        }
        bitsSent += frameBits;
    }
    releaseJob();
}

bool AudioEncoder::codeFrameLayer2(int budget)
{
    const int channels = m_params.channels;
    SubbandSamples& sb = *m_subbandSamples;
    for (int part = 0; part < kParts; ++part) {
        for (int block = 0; block < kBlocks; ++block) {
            for (int ch = 0; ch < channels; ++ch) {
                m_filterbank.analyseStep(m_cursors->cursor[ch], sb.v[ch][part][block], ch);
            }
        }
    }
    scaleFactorsLayer2(sb, m_scaleIndex, channels, m_params.sbLimit, m_kernels);
    if (m_params.actualMode == kModeJointStereo) {
        combineChannels(sb, *m_jointSamples, m_params.sbLimit, kParts);
        scaleFactorsLayer2(*m_jointSamples, m_jointScaleIndex, m_params.sbLimit, m_kernels);
    }
    // The quality tuning's model reads each subband's peak (from its
    // largest scale factor) and the mean square of its samples.
    double peaks[2][kSubbands];
    double meanSquares[2][kSubbands];
    for (int ch = 0; ch < channels && m_quality; ++ch) {
        for (int s = 0; s < kSubbands; ++s) {
            const std::uint32_t loudest = std::min(
                {m_scaleIndex.v[ch][0][s], m_scaleIndex.v[ch][1][s], m_scaleIndex.v[ch][2][s]});
            peaks[ch][s] = audio_tables::kScaleFactors[loudest];
            double sum = 0.0;
            for (int part = 0; part < kParts; ++part)
                for (int block = 0; block < kBlocks; ++block)
                    sum += sb.v[ch][part][block][s] * sb.v[ch][part][block][s];
            meanSquares[ch][s] = sum / (kParts * kBlocks);
        }
    }
    for (int ch = 0; ch < channels; ++ch) {
        if (m_quality) {
            m_model.setSubbandPeaks(peaks[ch]);
            m_model.setSubbandEnergies(meanSquares[ch]);
        }
        const bool ran = m_model.run(m_frameSamples.v[ch], m_modelInput[ch], ch, 2, m_modelOutput,
                                     kSamplingFrequencyHz);
        m_model.setSubbandPeaks(nullptr);
        m_model.setSubbandEnergies(nullptr);
        if (!ran)
            return false;
        std::memcpy(m_smr.v[ch], m_modelOutput, sizeof m_modelOutput);
    }
    selectionInfo(m_scaleIndex, m_selection, m_params);
    int leftOver = budget;
    if (m_quality) {
        IntensityLoss loss{};
        if (m_params.actualMode == kModeJointStereo)
            measureIntensityLoss(loss);
        // A stream whose first frames change between stereo and joint
        // stereo loses some of them in decoders that probe its start for
        // frames alike (ffmpeg's): those frames keep joint stereo.
        constexpr std::int64_t kSteadyStartFrames = 16;
        allocateLayer2Wide(m_smr, m_selection, m_scaleIndex, loss, m_allocation, leftOver, m_params,
                           &m_reporter, m_framesCoded >= kSteadyStartFrames);
    } else
        allocateLayer2(m_smr, m_selection, m_allocation, leftOver, m_params, &m_reporter);

    BitStream& out = m_output;
    writeHeader(m_params, out);
    const AllocationTable& table = *m_params.allocation;
    const int sbLimit = m_params.sbLimit;
    const int jsBound = m_params.jsBound;
    for (int s = 0; s < sbLimit; ++s) {
        const int coded = s < jsBound ? channels : 1;
        for (int ch = 0; ch < coded; ++ch)
            out.putBits(std::uint32_t(m_allocation.v[ch][s]), table.entry[s][0].bits);
    }
    for (int s = 0; s < sbLimit; ++s) {
        for (int ch = 0; ch < channels; ++ch) {
            if (m_allocation.v[ch][s] != 0)
                out.putBits(m_selection.v[ch][s], 2);
        }
    }
    for (int s = 0; s < sbLimit; ++s) {
        for (int ch = 0; ch < channels; ++ch) {
            if (m_allocation.v[ch][s] == 0)
                continue;
            const std::uint32_t* index[3] = {&m_scaleIndex.v[ch][0][s], &m_scaleIndex.v[ch][1][s],
                                             &m_scaleIndex.v[ch][2][s]};
            switch (m_selection.v[ch][s]) {
            case 0:
                out.putBits(*index[0], 6);
                out.putBits(*index[1], 6);
                out.putBits(*index[2], 6);
                break;
            case 1:
            case 3:
                out.putBits(*index[0], 6);
                out.putBits(*index[2], 6);
                break;
            default:
                out.putBits(*index[0], 6);
                break;
            }
        }
    }
    quantiseLayer2(m_scaleIndex, sb, m_jointScaleIndex, *m_jointSamples, m_allocation, *m_quantised,
                   m_params, &m_reporter, m_kernels);
    const QuantisedSamples& q = *m_quantised;
    for (int part = 0; part < kParts; ++part) {
        for (int group = 0; group < kBlocks; group += 3) {
            for (int s = 0; s < sbLimit; ++s) {
                const int coded = s < jsBound ? channels : 1;
                for (int ch = 0; ch < coded; ++ch) {
                    const int ba = m_allocation.v[ch][s];
                    if (ba == 0)
                        continue;
                    const AllocationEntry& e = table.entry[s][ba];
                    const std::uint32_t c0 = q.v[ch][part][group][s];
                    const std::uint32_t c1 = q.v[ch][part][group + 1][s];
                    const std::uint32_t c2 = q.v[ch][part][group + 2][s];
                    if (e.group == 3) {
                        out.putBits(c0, e.bits);
                        out.putBits(c1, e.bits);
                        out.putBits(c2, e.bits);
                    } else {
                        const std::uint32_t steps = std::uint32_t(e.steps);
                        out.putBits(c0 + steps * (c1 + steps * c2), e.bits);
                    }
                }
            }
        }
    }
    for (; leftOver >= 32; leftOver -= 32)
        out.putBits(0, 32);
    out.putBits(0, leftOver);
    ++m_framesCoded;
    return true;
}

void AudioEncoder::measureIntensityLoss(IntensityLoss& loss) const
{
    const SubbandSamples& sb = *m_subbandSamples;
    const JointSamples& mid = *m_jointSamples;
    for (int ch = 0; ch < 2; ++ch) {
        for (int s = 0; s < m_params.sbLimit; ++s) {
            double energy = 0.0;
            double lost = 0.0;
            for (int part = 0; part < kParts; ++part) {
                // The decoder scales the one signal by the channel's factor.
                const double gain = audio_tables::kScaleFactors[m_scaleIndex.v[ch][part][s]] /
                                    audio_tables::kScaleFactors[m_jointScaleIndex.v[part][s]];
                for (int block = 0; block < kBlocks; ++block) {
                    const double x = sb.v[ch][part][block][s];
                    const double d = x - gain * mid.v[part][block][s];
                    energy += x * x;
                    lost += d * d;
                }
            }
            loss.v[ch][s] = energy > 0.0 ? lost / energy : 0.0;
        }
    }
}

// Takes the same path as codeFrameLayer2, but with one part of 12 blocks (384 samples), all 32
// subbands, no selection field and a single scale factor per channel and subband.
bool AudioEncoder::codeFrameLayer1(int budget)
{
    const int channels = m_params.channels;
    SubbandSamples& sb = *m_subbandSamples;
    for (int block = 0; block < kBlocks; ++block) {
        for (int ch = 0; ch < channels; ++ch) {
            m_filterbank.analyseStep(m_cursors->cursor[ch], sb.v[ch][0][block], ch);
        }
    }
    scaleFactorsLayer1(sb, m_scaleIndex, channels);
    if (m_params.actualMode == kModeJointStereo) {
        combineChannels(sb, *m_jointSamples, kSubbands, 1);
        scaleFactorsLayer1(*m_jointSamples, m_jointScaleIndex);
    }
    for (int ch = 0; ch < channels; ++ch) {
        if (!m_model.run(m_frameSamples.v[ch], m_modelInput[ch], ch, 1, m_modelOutput,
                         kSamplingFrequencyHz))
            return false;
        std::memcpy(m_smr.v[ch], m_modelOutput, sizeof m_modelOutput);
    }
    int leftOver = budget;
    allocateLayer1(m_smr, m_allocation, leftOver, m_params, &m_reporter);

    BitStream& out = m_output;
    writeHeader(m_params, out);
    const int jsBound = m_params.jsBound;
    for (int s = 0; s < kSubbands; ++s) {
        const int coded = s < jsBound ? channels : 1;
        for (int ch = 0; ch < coded; ++ch)
            out.putBits(std::uint32_t(m_allocation.v[ch][s]), 4);
    }
    for (int s = 0; s < kSubbands; ++s) {
        for (int ch = 0; ch < channels; ++ch) {
            if (m_allocation.v[ch][s] != 0)
                out.putBits(m_scaleIndex.v[ch][0][s], 6);
        }
    }
    quantiseLayer1(m_scaleIndex, sb, m_jointScaleIndex, *m_jointSamples, m_allocation, *m_quantised,
                   m_params);
    const QuantisedSamples& q = *m_quantised;
    for (int block = 0; block < kBlocks; ++block) {
        for (int s = 0; s < kSubbands; ++s) {
            const int coded = s < jsBound ? channels : 1;
            for (int ch = 0; ch < coded; ++ch) {
                const int n = m_allocation.v[ch][s];
                // Code n means samples of n + 1 bits, so code 1 takes 2 bits per sample, while
                // code 0 sends nothing.
                if (n != 0)
                    out.putBits(q.v[ch][0][block][s], n + 1);
            }
        }
    }
    for (; leftOver >= 32; leftOver -= 32)
        out.putBits(0, 32);
    out.putBits(0, leftOver);
    return true;
}

} // namespace kestrel
