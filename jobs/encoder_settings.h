// SPDX-License-Identifier: GPL-2.0-or-later
// The one translation from a job to the settings the stages read, and the
// inputs the source probe is given for a job. Every place that fills
// EncoderSettings from a job goes through here; a new job setting that the
// stages read gets its line in encoderSettingsFor.
#pragma once

#include "jobs/current_job.h"
#include "pipeline/conversion_context.h"

#include <cstdint>
#include <string>

namespace kestrel {

// The Mono (0) / Stereo (1) choice kept in a job's profile state
// ("%2d %2d %2d": profile, rate button, mode button); -1 when it holds none,
// so that the source's channels are coded.
std::int32_t chosenAudioMode(const std::string& profileState);

// The settings as the stages read them, from a job as handOverJob makes it
// (frameRateCode, audioRateIndex and audioRateRow one up). Every field is
// set: nothing of an earlier job stays. A Video CD job gets its fixed rates
// and Layer II without joint stereo, whatever the job holds.
EncoderSettings encoderSettingsFor(const CurrentJob& handedOver);

// What ProbeSource checks a job with, from its settings as the record holds
// them: the job's rate (0 asks for the default), its audio rate (0 for a
// video-only job), its Video CD and video-only choices.
EncoderSettings probeInputsFor(const JobSettings& stored);

// For a source that has no settings yet (Add's first look, the probe
// command): the default rate, no audio rate.
EncoderSettings newSourceProbeInputs();

// For learning a source's facts alone (Edit's look before the dialog): no
// default rate is computed and the rate check is not made.
EncoderSettings factsProbeInputs();

} // namespace kestrel
