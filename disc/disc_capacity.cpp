// SPDX-License-Identifier: GPL-2.0-or-later
#include "disc/disc_capacity.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrel {

namespace {

// The multiplexer's start-up delay and its last packs, in sectors.
constexpr std::uint64_t kStreamOverheadSectors = 16;

} // namespace

std::optional<DiscCapacity> parseDiscCapacity(const std::string& text, std::string* error)
{
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    std::string unit = end ? std::string(end) : std::string();
    for (char& c : unit)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    auto refuse = [&]() -> std::optional<DiscCapacity> {
        if (error)
            *error = "'" + text + "' is no disc size (74, 80, NNmin or NNNMB)";
        return std::nullopt;
    };
    if (end == text.c_str() || !(number > 0))
        return refuse();
    DiscCapacity capacity;
    char name[48];
    // "m" is minutes for a disc's length and megabytes for its size: no
    // disc plays 100 minutes.
    if (unit == "m")
        unit = number > 100 ? "mb" : "min";
    if (unit.empty() || unit == "min") {
        if (number > 100)
            return refuse();
        capacity.sectors = std::uint64_t(std::llround(number * 60 * kDiscSectorsPerSecond));
        std::snprintf(name, sizeof name, "%g min", number);
    } else if (unit == "mb" || unit == "mib") {
        if (number > 1000)
            return refuse();
        capacity.sectors = std::uint64_t(std::llround(number * 1048576.0 / 2048.0));
        std::snprintf(name, sizeof name, "%g MB", number);
    } else {
        return refuse();
    }
    if (capacity.sectors <= kDiscFixedSectors + kDiscSectorsPerTrack)
        return refuse();
    capacity.name = name;
    return capacity;
}

std::uint64_t trackSectorsForSeconds(double seconds)
{
    if (!(seconds > 0))
        return kStreamOverheadSectors;
    return std::uint64_t(std::ceil(seconds * kDiscSectorsPerSecond)) + kStreamOverheadSectors;
}

std::uint64_t trackSectorsForBytes(std::uint64_t bytes)
{
    return (bytes + kVideoCdSectorBytes - 1) / kVideoCdSectorBytes;
}

std::uint64_t imageSectors(const std::vector<std::uint64_t>& trackSectors)
{
    std::uint64_t total = kDiscFixedSectors;
    for (std::uint64_t t : trackSectors)
        total += t + kDiscSectorsPerTrack;
    return total;
}

DiscPlan planDiscs(const std::vector<std::uint64_t>& trackSectors, const DiscCapacity& capacity)
{
    DiscPlan plan;
    const std::uint64_t room = capacity.sectors - kDiscFixedSectors;
    std::uint64_t used = 0;
    bool open = false;
    for (std::size_t i = 0; i < trackSectors.size(); ++i) {
        const std::uint64_t need = trackSectors[i] + kDiscSectorsPerTrack;
        if (need > room) {
            // Whole discs of parts from a fresh disc on, the last one left
            // open for the tracks after it.
            plan.tooLong.push_back(i);
            const std::uint64_t parts = (need + room - 1) / room;
            plan.discs += int(parts);
            plan.discOfTrack.push_back(plan.discs - 1);
            used = need - (parts - 1) * room;
            open = true;
            continue;
        }
        if (!open || used + need > room) {
            ++plan.discs;
            used = 0;
            open = true;
        }
        used += need;
        plan.discOfTrack.push_back(plan.discs - 1);
    }
    plan.minutesLeft =
        open ? double(room - used) / kDiscSectorsPerSecond / 60.0 : capacity.minutes();
    return plan;
}

std::string DiscPlan::text(const DiscCapacity& capacity) const
{
    char line[96];
    if (discs <= 1)
        std::snprintf(line, sizeof line, "fits on 1 CD (%.1f min left of %s)", minutesLeft,
                      capacity.name.c_str());
    else
        std::snprintf(line, sizeof line, "needs %d CDs of %s", discs, capacity.name.c_str());
    return line;
}

} // namespace kestrel
