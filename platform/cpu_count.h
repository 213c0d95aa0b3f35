// How many CPUs this process may really keep busy: the CPU set it may run on, bounded by a
// cgroup CPU quota where one is set. Sizing thread pools by the machine's core count instead
// oversubscribes a pinned or throttled process (more threads and buffers, no more speed).
#pragma once

#include <filesystem>
#include <optional>

namespace os_layer {

namespace fs = std::filesystem;

// CPUs in the calling thread's affinity mask, bounded by the cgroup quota (rounded up);
// at least 1.
unsigned usable_cpus();

// The CPU quota, in CPUs, of the cgroup named in `proc_cgroup` (the format of
// /proc/self/cgroup) and of its parents, under cgroup file systems mounted at `cgroup_root`:
// cgroup v2 "cpu.max" or v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us"; the smallest one found.
// No value when no quota is set or none can be read.
std::optional<double> cgroup_cpu_limit(const fs::path& proc_cgroup = "/proc/self/cgroup",
                                       const fs::path& cgroup_root = "/sys/fs/cgroup");

}  // namespace os_layer
