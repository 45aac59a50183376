// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/encoder_settings.h"

#include "jobs/job_options.h"
#include "jobs/job_record.h"

#include <algorithm>
#include <cstdlib>

namespace kestrel {

std::int32_t chosenAudioMode(const std::string& profileState)
{
    if (profileState.size() < 8)
        return -1;
    const int mode = std::atoi(profileState.substr(6, 2).c_str());
    return mode == 0 || mode == 1 ? mode : -1;
}

EncoderSettings encoderSettingsFor(const CurrentJob& handedOver)
{
    const JobSettings& js = handedOver.settings;
    const JobSettings stored = storedSettings(js);
    EncoderSettings s;
    // A video-only job's audio fields are not range-checked and may hold
    // anything: an out-of-range pair looks up 0.
    s.videoRateKB = std::uint32_t(std::max(js.videoRateKB, 0));
    s.audioBitrateKbps = std::uint32_t(audioRateOf(stored));
    // The handed-over row is the layer: row 0 (Layer I rates) gives 1.
    s.audioLayer = js.audioRateRow;
    s.jointStereo = js.jointStereo;
    s.audioMode = chosenAudioMode(handedOver.profileState);
    s.videoCdFormat = js.videoCdFormat;
    s.ignoreReadErrors = js.ignoreReadErrors;
    s.videoOnly = js.videoOnly;
    s.vbvBufferSize = js.vbvBufferSize;
    s.searchMagnitude = js.searchMagnitude;
    s.tuning = (js.useParameterFile & kQualityTuningBit) ? kTuningQuality : kTuningClassic;
    s.fitMode = FitMode(fitChoiceOf(js));
    s.deinterlace = DeinterlaceMode(deinterlaceChoiceOf(js));
    s.cropEnabled = 0;
    if (js.cropEnabled) {
        s.cropEnabled = 1;
        s.cropWidth = js.cropWidth;
        s.cropHeight = js.cropHeight;
    }
    s.fixedFrameRate = js.fixedFrameRate;
    s.frameRateCode = stored.frameRateCode;
    if (s.videoCdFormat) {
        s.videoRateKB = 141;
        s.audioBitrateKbps = 224;
        s.audioLayer = 2;
        s.jointStereo = 0;
    }
    return s;
}

EncoderSettings probeInputsFor(const JobSettings& stored)
{
    EncoderSettings s;
    s.videoRateKB = std::uint32_t(std::max(stored.videoRateKB, 0));
    s.audioBitrateKbps = stored.videoOnly ? 0u : std::uint32_t(audioRateOf(stored));
    s.videoCdFormat = stored.videoCdFormat;
    s.videoOnly = stored.videoOnly;
    return s;
}

EncoderSettings newSourceProbeInputs()
{
    EncoderSettings s;
    s.videoRateKB = 0;
    s.audioBitrateKbps = 0;
    s.videoOnly = 0;
    return s;
}

EncoderSettings factsProbeInputs()
{
    EncoderSettings s;
    // A rate is given, so none is computed, and a Video CD job has no
    // rate floor.
    s.videoRateKB = 1;
    s.videoCdFormat = 1;
    return s;
}

} // namespace kestrel
