// SPDX-License-Identifier: GPL-2.0-or-later
// How much of a Video CD tracks take: a drive reads 75 sectors a second and
// a Video CD track carries 2324 bytes of its stream in each, so a track's
// length is its length in sectors. The image adds its file system and each
// track's gaps (measured on vcdimager's images).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

inline constexpr std::uint32_t kDiscSectorsPerSecond = 75;
inline constexpr std::uint32_t kVideoCdSectorBytes = 2324;
// The first track's pregap and the image's file system (ISO 9660 and the
// Video CD's own files), then each stream track's pregap and margins.
inline constexpr std::uint64_t kDiscFixedSectors = 150 + 450;
inline constexpr std::uint64_t kDiscSectorsPerTrack = 225;

struct DiscCapacity {
    std::uint64_t sectors = 74ull * 60 * kDiscSectorsPerSecond;
    std::string name = "74 min";
    double minutes() const { return double(sectors) / kDiscSectorsPerSecond / 60.0; }
};

// "74", "80", "74min", "80m", "650MB", "700M" (MB of 2048-byte data
// sectors, as discs are sold; "m" after more than 100 is megabytes). Nothing, with *error, for any
// other text.
std::optional<DiscCapacity> parseDiscCapacity(const std::string& text, std::string* error);

// Sectors of a track made from a stream of `seconds` (the multiplexer's
// start-up and end add a few).
std::uint64_t trackSectorsForSeconds(double seconds);
// Sectors of a track made from a Video CD file of `bytes`.
std::uint64_t trackSectorsForBytes(std::uint64_t bytes);
// Sectors an image of the tracks takes, gaps and file system included.
std::uint64_t imageSectors(const std::vector<std::uint64_t>& trackSectors);

// The tracks, in order, onto as few discs as they go in that order: a disc
// takes tracks until the next one does not fit; a track longer than a disc
// is counted in discs of its own (it has to be split).
struct DiscPlan {
    int discs = 0;
    std::vector<int> discOfTrack;     // 0-based disc of each track
    std::vector<std::size_t> tooLong; // tracks longer than a whole disc
    double minutesLeft = 0;           // on the last disc
    // "fits on 1 CD (12.3 min left of 74 min)" or "needs 2 CDs of 74 min".
    std::string text(const DiscCapacity& capacity) const;
};
DiscPlan planDiscs(const std::vector<std::uint64_t>& trackSectors, const DiscCapacity& capacity);

} // namespace kestrel
