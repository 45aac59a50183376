// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/split_parts.h"

#include <filesystem>

namespace kestrel {

std::string splitPartPath(const std::string& target, int number)
{
    const std::filesystem::path path(target);
    std::string name = path.stem().string();
    name += '-';
    name += std::to_string(number);
    name += path.has_extension() ? path.extension().string() : std::string(".mpg");
    return (path.parent_path() / name).string();
}

std::vector<std::string> existingSplitParts(const std::string& target)
{
    std::vector<std::string> parts;
    for (int n = 1;; ++n) {
        const std::string part = splitPartPath(target, n);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(part, ec))
            break;
        parts.push_back(part);
    }
    return parts;
}

std::vector<std::int32_t> splitFramesEvery(std::int64_t partFrames, std::int64_t totalFrames)
{
    std::vector<std::int32_t> cuts;
    if (partFrames <= 0 || totalFrames <= partFrames)
        return cuts;
    for (std::int64_t at = partFrames; at < totalFrames; at += partFrames) {
        if (totalFrames - at < partFrames / 10)
            break;
        cuts.push_back(std::int32_t(at));
    }
    return cuts;
}

} // namespace kestrel
