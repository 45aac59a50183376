// SPDX-License-Identifier: GPL-2.0-or-later
// The source check that job editing runs on a new or edited job, and that
// the command line's probe shows: opens the source, reads its facts into the
// job and says whether the conversion can use it with the settings given.
#pragma once

#include "jobs/current_job.h"
#include "pipeline/conversion_context.h"

#include <cstdint>
#include <string>

namespace kestrel {

// What ProbeSource found; the values are the codes the command line's probe
// prints.
enum class ProbeResult : int {
    Ok = 0,
    TooLittleRate = -1, // the audio leaves the video too little of the budget
    Unusable = -2,      // no video the conversion can read
    NoAudio = -3,       // the source has no audio stream
    BadAudio = -4,      // its audio cannot be read or used
};

// Whether the source's audio is missing or cannot be used.
bool audioUnusable(ProbeResult result);

// Checks the job's source with the prepared settings (videoRateKB 0 asks for
// the default rate, which is stored into the job and the settings). Shows
// every failure in a message box.
ProbeResult ProbeSource(CurrentJob& job, EncoderSettings& settings, Prompter& prompter);

// The probe's refusal of a rate that leaves the video too little.
std::string tooLittleRateMessage();

// Default video rate for a source: fills videoKbps and videoRateKB.
void defaultVideoRate(std::uint32_t width, std::uint32_t height, float sourceFrameRate,
                      std::int32_t* videoKbps, std::int32_t* videoRateKB);

} // namespace kestrel
