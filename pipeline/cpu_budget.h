// SPDX-License-Identifier: GPL-2.0-or-later
// How many processors this process may really keep busy: the CPUs its
// affinity mask allows, narrowed by the CPU quota of its control group
// (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us) on the
// group and each group above it. A container limited to 2 CPUs on a
// 64-core host gets 2, not 64.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// CPUs a cgroup v2 cpu.max line grants: ceil(quota / period); 0 for "max"
// (no limit) or a line that is not one.
int cpusFromCpuMax(std::string_view text);

// CPUs a cgroup v1 quota grants: ceil(quota / period); 0 for no limit
// (quota -1) or values that make no sense.
int cpusFromCfsQuota(long long quotaMicroseconds, long long periodMicroseconds);

// The tightest CPU quota on the process's groups and their parents, from
// the texts of /proc/self/cgroup and /proc/self/mountinfo, with readFile
// giving a control file's text (nullopt when it is not there). 0: no
// quota anywhere.
int cgroupCpuLimit(std::string_view procCgroup, std::string_view mountInfo,
                   const std::function<std::optional<std::string>(const std::string&)>& readFile);

// min(affinity, quota), each only where it is known, and at least 1.
int cpuBudget(int affinityCpus, int quotaCpus);

// The budget of this process now: sched_getaffinity and the cgroup quota,
// the machine's processors when neither says anything.
int usableCpus();

} // namespace kestrel
