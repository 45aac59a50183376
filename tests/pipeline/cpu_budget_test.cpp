// SPDX-License-Identifier: GPL-2.0-or-later
// The processors a process may use: cgroup quotas (v2 and v1, on the group
// and its parents, inside a container's namespace) and the affinity mask.

#include "pipeline/cpu_budget.h"

#include <gtest/gtest.h>
#include <map>

namespace kestrel {
namespace {

TEST(CpuBudget, QuotaTextsGiveWholeProcessors)
{
    struct Case {
        const char* text;
        int cpus;
    };
    const Case cases[] = {
        {"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000", 2},
        {"50000 100000", 1}, {"100000 100000", 1},   {"", 0},
        {"max", 0},          {"abc 100000", 0},      {"200000 0", 0},
        {"-1 100000", 0},    {"200000 100000 7", 0}, {"  400000 100000  ", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cpusFromCpuMax(c.text), c.cpus);
    }
    EXPECT_EQ(cpusFromCfsQuota(-1, 100000), 0);
    EXPECT_EQ(cpusFromCfsQuota(300000, 100000), 3);
    EXPECT_EQ(cpusFromCfsQuota(1, 100000), 1);
    EXPECT_EQ(cpusFromCfsQuota(100000, -5), 0);
}

constexpr const char* kV2Mounts =
    "25 30 0:22 / /sys rw - sysfs sysfs rw\n"
    "26 25 0:23 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
// A container sees its own group mounted as the root.
constexpr const char* kV1ContainerMounts =
    "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n";

TEST(CpuBudget, TheTightestQuotaOnTheGroupOrAParentCounts)
{
    using Files = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        const char* procCgroup;
        const char* mounts;
        Files files;
        int limit;
    };
    const Case cases[] = {
        {"v2 without quota",
         "0::/user.slice/session\n",
         kV2Mounts,
         {{"/sys/fs/cgroup/user.slice/session/cpu.max", "max 100000\n"}},
         0},
        {"v2 quota on the group",
         "0::/app\n",
         kV2Mounts,
         {{"/sys/fs/cgroup/app/cpu.max", "250000 100000\n"}},
         3},
        {"v2 tighter quota on a parent",
         "0::/a/b\n",
         kV2Mounts,
         {{"/sys/fs/cgroup/a/b/cpu.max", "800000 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
         2},
        {"v2 at the root of a namespace",
         "0::/\n",
         kV2Mounts,
         {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         1},
        {"v1 quota",
         "4:cpu,cpuacct:/job\n3:cpuset:/\n",
         kV1Mounts,
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1 without quota",
         "4:cpu,cpuacct:/job\n",
         kV1Mounts,
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 inside a container",
         "4:cpu:/docker/abc\n",
         kV1ContainerMounts,
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         2},
        {"no cpu controller mounted", "4:cpu:/job\n", kV2Mounts, {}, 0},
        {"garbage", "nonsense\n::\n", "junk\n", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int limit = cgroupCpuLimit(
            c.procCgroup, c.mounts, [&](const std::string& path) -> std::optional<std::string> {
                const auto found = c.files.find(path);
                if (found == c.files.end())
                    return std::nullopt;
                return found->second;
            });
        EXPECT_EQ(limit, c.limit);
    }
}

TEST(CpuBudget, AffinityAndQuotaNarrowEachOther)
{
    EXPECT_EQ(cpuBudget(15, 0), 15);
    EXPECT_EQ(cpuBudget(15, 2), 2);
    EXPECT_EQ(cpuBudget(2, 8), 2);
    EXPECT_EQ(cpuBudget(0, 0), 1);
    EXPECT_EQ(cpuBudget(0, 3), 3);
    // This process: at least one, at most what the affinity mask allows.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_GE(usableCpus(), 1);
    EXPECT_LE(usableCpus(), CPU_COUNT(&set));
}

} // namespace
} // namespace kestrel
