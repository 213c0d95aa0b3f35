/*
 * Checks how many CPUs the process may use, from two sources: the cgroup quota and the affinity
 * mask. The quota test builds a small cgroup tree in a temporary directory and passes its paths
 * in, so the machine's own limits play no part. The affinity test counts under a two-CPU pin and
 * skips where that cannot be set up.
 */
#include "platform/cpu_count.h"
#include "support/pinned_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <thread>

using testsupport::TempDir;
using testsupport::write_text;

// cgroup v1 and v2 layouts as the kernel shows them; the smallest quota of the cgroup and its
// parents counts, and "max" or -1 is no quota.
TEST(CpuCount, CgroupQuotaOfEitherLayout) {
    // self is the text of the process's cgroup file, and files are paths under the fake mount
    // root. The limit is quota divided by period: 150000 / 100000 gives 1.5, which beats the
    // child's 4.0.
    struct Case {
        const char* name;
        std::string self;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<double> want;
    } cases[] = {
        {"v2 quota", "0::/app.slice/run\n", {{"app.slice/run/cpu.max", "250000 100000\n"}}, 2.5},
        {"v2 none", "0::/app.slice/run\n", {{"app.slice/run/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2 parent is tighter", "0::/a/b\n", {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "150000 100000\n"}}, 1.5},
        {"v2 namespace root", "0::/\n", {{"cpu.max", "200000 100000\n"}}, 2.0},
        {"v1 quota", "4:memory:/x\n2:cpu,cpuacct:/x\n",
         {{"cpu,cpuacct/x/cpu.cfs_quota_us", "300000\n"}, {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}}, 3.0},
        {"v1 unlimited", "1:cpu:/\n", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
        {"unreadable", "garbage\n", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir / "self_cgroup", c.self);
        for (const auto& [rel, text] : c.files) write_text(dir / "fs" / rel, text);
        auto got = os_layer::cgroup_cpu_limit(dir / "self_cgroup", dir / "fs");
        // Presence is compared first, so want is known to hold a value whenever got does.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) EXPECT_DOUBLE_EQ(*got, *c.want);
    }
    EXPECT_FALSE(os_layer::cgroup_cpu_limit(TempDir().path() / "missing", "/nonexistent"));
}

// A process pinned to two CPUs counts two, whatever the machine has.
TEST(CpuCount, UsableCpusFollowTheAffinityMask) {
    // With only two CPUs, a pinned count of two would prove nothing. An unknown count is reported
    // as 0 and skips as well.
    if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs three CPUs";
    auto got = testsupport::exit_code_on_cpus(2, [] { return static_cast<int>(os_layer::usable_cpus()); });
    if (!got) GTEST_SKIP() << "this process may use one CPU only";
    EXPECT_EQ(*got, 2);
    EXPECT_GE(os_layer::usable_cpus(), 1u);
}
