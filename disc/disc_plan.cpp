// SPDX-License-Identifier: GPL-2.0-or-later
#include "disc/disc_plan.h"

#include "mux/split_parts.h"

#include <cstdlib>
#include <filesystem>

namespace kestrel {

std::vector<std::string> jobStreamFiles(const ConversionJob& job)
{
    const std::string target(job.targetPath.view());
    std::vector<std::string> parts = existingSplitParts(target);
    std::error_code ec;
    // A target made after the parts (converted again without splitting)
    // is the newer stream.
    if (std::filesystem::is_regular_file(target, ec)) {
        if (parts.empty() || std::filesystem::last_write_time(target, ec) >=
                                 std::filesystem::last_write_time(parts.front(), ec))
            return {target};
    }
    return parts;
}

double jobSeconds(const ConversionJob& job)
{
    const std::string text(job.durationText.view());
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    return end == text.c_str() || !(seconds > 0) ? 0.0 : seconds;
}

std::vector<std::uint64_t> jobTrackSectors(const ConversionJob& job)
{
    std::vector<std::uint64_t> tracks;
    if (job.status.view() == "Done") {
        for (const std::string& file : jobStreamFiles(job)) {
            std::error_code ec;
            tracks.push_back(trackSectorsForBytes(std::filesystem::file_size(file, ec)));
        }
        if (!tracks.empty())
            return tracks;
    }
    // The list keeps whole seconds, cut: one more is counted.
    tracks.push_back(trackSectorsForSeconds(jobSeconds(job) + 1));
    return tracks;
}

std::string jobDiscText(const ConversionJob& job, const DiscCapacity& capacity)
{
    if (job.settings.videoCdFormat != 1)
        return {};
    const std::vector<std::uint64_t> tracks = jobTrackSectors(job);
    if (tracks.size() > 1) {
        // Parts of a split job: a disc each.
        return std::to_string(tracks.size()) + " parts, a CD each";
    }
    return planDiscs(tracks, capacity).text(capacity);
}

} // namespace kestrel
