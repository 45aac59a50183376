// SPDX-License-Identifier: GPL-2.0-or-later
// JSON output of the command line (jobs list --json, probe --json), written
// with nlohmann::json. Texts from the job list and from file names are 8-bit
// and may hold any bytes; they become valid UTF-8 through validUtf8.
#pragma once

#include "avi/avi_file.h"
#include "jobs/current_job.h"
#include "jobs/job_claims.h"
#include "jobs/job_list.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrel::cli {

// The text with its valid UTF-8 sequences kept and every other byte written
// as the four characters "\xNN" (upper-case hex).
std::string validUtf8(std::string_view text);

// One job as the list shows it, with named fields: row (from 1), name,
// status, paths, profile by name, videoKbps, audioKbps, videoOnly,
// targetFrameRate, crop, resample, tuning, fit, deinterlace, the source's
// facts and the sixteen settings by their names.
nlohmann::ordered_json jobJson(const ConversionJob& job, std::size_t row);
nlohmann::ordered_json jobListJson(const JobList& list);

// A job being converted, from its claim: host, pid, since and heartbeat
// (UTC, "2026-12-15T18:00:00Z") and whether the claim is stale.
nlohmann::ordered_json claimJson(const ClaimInfo& claim);

// What probe --json prints: the probe's result and message, the path, the
// source's facts, the video's FourCC, and the audio (null when none).
// videoFourCC: the video format's compression code as four characters,
// empty for uncompressed frames (null in the output).
nlohmann::ordered_json probeJson(const std::string& path, const CurrentJob& job, int result,
                                 const std::string& message, const std::string& videoFourCC,
                                 const MediaFacts& facts = {});

} // namespace kestrel::cli
