// SPDX-License-Identifier: GPL-2.0-or-later
// What jobs take of a disc: a job's stream files (its target, or its parts
// when it was split), and its length in sectors, exact once it is made and
// from the source's length before.
#pragma once

#include "disc/disc_capacity.h"
#include "jobs/job_record.h"

#include <string>
#include <vector>

namespace kestrel {

// The job's finished stream files: its parts when it was split, else its
// target when that exists; empty when nothing is made yet.
std::vector<std::string> jobStreamFiles(const ConversionJob& job);

// Seconds of the job's source as the list shows them ("123 sec"), 0 when
// unknown.
double jobSeconds(const ConversionJob& job);

// The job's tracks in sectors: one per stream file once made, else one
// estimated from the source's length.
std::vector<std::uint64_t> jobTrackSectors(const ConversionJob& job);

// What the job takes of a disc, for the list: "fits on 1 CD (12.3 min left
// of 74 min)" or "needs 2 CDs of 74 min"; empty for a job that is no Video
// CD job.
std::string jobDiscText(const ConversionJob& job, const DiscCapacity& capacity = {});

// "12.3 min" of a length in sectors.
std::string discMinutesText(std::uint64_t sectors);

// How a job's track is named in messages: "job 2 (name)", with ", part 1"
// when the job has several parts (part is 1-based; 0: one track).
std::string jobTrackName(std::size_t row, const ConversionJob& job, std::size_t part = 0);

// Why tracks of these names and lengths do not go on one disc, naming what
// would fit; empty when they fit.
std::string discRefusal(const std::vector<std::string>& trackNames,
                        const std::vector<std::uint64_t>& trackSectors,
                        const DiscCapacity& capacity);

} // namespace kestrel
