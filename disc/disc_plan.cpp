// SPDX-License-Identifier: GPL-2.0-or-later
#include "disc/disc_plan.h"

#include "mux/split_parts.h"

#include <cstdio>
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

std::string discMinutesText(std::uint64_t sectors)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f min", double(sectors) / kDiscSectorsPerSecond / 60.0);
    return text;
}

std::string jobTrackName(std::size_t row, const ConversionJob& job, std::size_t part)
{
    std::string name = "job ";
    name += std::to_string(row + 1);
    name += " (";
    name += job.name.view();
    name += ")";
    if (part > 0) {
        name += ", part ";
        name += std::to_string(part);
    }
    return name;
}

std::string discRefusal(const std::vector<std::string>& trackNames,
                        const std::vector<std::uint64_t>& trackSectors,
                        const DiscCapacity& capacity)
{
    const DiscPlan plan = planDiscs(trackSectors, capacity);
    if (plan.discs <= 1)
        return {};
    std::string text = "the tracks need ";
    text += std::to_string(plan.discs);
    text += " CDs of ";
    text += capacity.name;
    text += " (";
    text += discMinutesText(imageSectors(trackSectors));
    text += ")";
    if (!plan.tooLong.empty()) {
        text += "; ";
        text += trackNames[plan.tooLong.front()];
        text += " is longer than a disc: convert it with --split-at-disc";
    } else {
        std::size_t fit = 0;
        while (fit < trackNames.size() && plan.discOfTrack[fit] == 0)
            ++fit;
        text += "; the first ";
        text += std::to_string(fit);
        text += " fit on one (up to ";
        text += fit > 0 ? trackNames[fit - 1] : std::string();
        text += ")";
    }
    return text;
}

} // namespace kestrel
