// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/cpu_budget.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <thread>
#include <vector>

namespace kestrel {

namespace {

std::vector<std::string_view> splitOn(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::optional<long long> wholeNumber(std::string_view text)
{
    text = trimmed(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A group's path and each of its parents up to the root: "/a/b", "/a", "/".
std::vector<std::string> groupAndParents(std::string path)
{
    std::vector<std::string> chain;
    if (path.empty() || path.front() != '/')
        return chain;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    for (;;) {
        chain.push_back(path);
        if (path == "/")
            return chain;
        const std::size_t slash = path.rfind('/');
        path.resize(slash == 0 ? 1 : slash);
    }
}

std::string joined(const std::string& mount, const std::string& group)
{
    if (group == "/")
        return mount;
    std::string path = mount;
    path += group;
    return path;
}

int tighter(int a, int b)
{
    if (a <= 0)
        return b;
    if (b <= 0)
        return a;
    return std::min(a, b);
}

struct Mount {
    std::string point;
    std::string root; // the part of the hierarchy mounted there
};

// The mounts of cgroup2 (controller empty) or of the v1 hierarchy that
// carries the controller.
std::vector<Mount> cgroupMounts(std::string_view mountInfo, std::string_view controller)
{
    std::vector<Mount> mounts;
    for (std::string_view line : splitOn(mountInfo, '\n')) {
        // "36 27 0:32 ROOT POINT OPTIONS... - FSTYPE SOURCE SUPEROPTIONS"
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos)
            continue;
        const std::vector<std::string_view> left = splitOn(line.substr(0, dash), ' ');
        const std::vector<std::string_view> right = splitOn(line.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3)
            continue;
        const bool matches = controller.empty()
                                 ? right[0] == "cgroup2"
                                 : right[0] == "cgroup" &&
                                       std::ranges::count(splitOn(right[2], ','), controller) > 0;
        if (matches)
            mounts.push_back({std::string(left[4]), std::string(left[3])});
    }
    return mounts;
}

// The group's path as seen under a mount of the hierarchy's `root`.
std::optional<std::string> underRoot(const std::string& group, const std::string& root)
{
    if (root == "/")
        return group;
    if (group == root)
        return std::string("/");
    if (group.starts_with(root) && group[root.size()] == '/')
        return group.substr(root.size());
    // A namespace shows the process at its own root.
    if (group == "/")
        return group;
    return std::nullopt;
}

} // namespace

int cpusFromCpuMax(std::string_view text)
{
    const std::vector<std::string_view> fields = splitOn(trimmed(text), ' ');
    if (fields.size() != 2 || fields[0] == "max")
        return 0;
    return cpusFromCfsQuota(wholeNumber(fields[0]).value_or(-1),
                            wholeNumber(fields[1]).value_or(0));
}

int cpusFromCfsQuota(long long quotaMicroseconds, long long periodMicroseconds)
{
    if (quotaMicroseconds <= 0 || periodMicroseconds <= 0)
        return 0;
    const long long whole = quotaMicroseconds / periodMicroseconds;
    const long long cpus = whole + (quotaMicroseconds % periodMicroseconds != 0 ? 1 : 0);
    return int(std::min(cpus, 4096LL));
}

int cgroupCpuLimit(std::string_view procCgroup, std::string_view mountInfo,
                   const std::function<std::optional<std::string>(const std::string&)>& readFile)
{
    int limit = 0;
    for (std::string_view line : splitOn(procCgroup, '\n')) {
        // "HIERARCHY:CONTROLLERS:PATH"; v2 is "0::PATH".
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string group(trimmed(line.substr(second + 1)));
        const bool v2 = line.substr(0, first) == "0" && controllers.empty();
        const bool v1 = std::ranges::count(splitOn(controllers, ','), "cpu") > 0;
        if (!v2 && !v1)
            continue;
        for (const Mount& mount : cgroupMounts(mountInfo, v2 ? "" : "cpu")) {
            const std::optional<std::string> relative = underRoot(group, mount.root);
            if (!relative)
                continue;
            for (const std::string& step : groupAndParents(*relative)) {
                const std::string folder = joined(mount.point, step);
                if (v2) {
                    if (const auto text = readFile(folder + "/cpu.max"))
                        limit = tighter(limit, cpusFromCpuMax(*text));
                    continue;
                }
                const auto quota = readFile(folder + "/cpu.cfs_quota_us");
                const auto period = readFile(folder + "/cpu.cfs_period_us");
                if (quota && period)
                    limit = tighter(limit, cpusFromCfsQuota(wholeNumber(*quota).value_or(-1),
                                                            wholeNumber(*period).value_or(0)));
            }
        }
    }
    return limit;
}

int cpuBudget(int affinityCpus, int quotaCpus)
{
    return std::max(1, tighter(affinityCpus, quotaCpus));
}

int usableCpus()
{
    int affinity = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        affinity = CPU_COUNT(&set);
    if (affinity <= 0)
        affinity = int(std::thread::hardware_concurrency());
    auto readText = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(path);
        if (!in)
            return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const int quota = cgroupCpuLimit(readText("/proc/self/cgroup").value_or(""),
                                     readText("/proc/self/mountinfo").value_or(""), readText);
    return cpuBudget(affinity, quota);
}

} // namespace kestrel
