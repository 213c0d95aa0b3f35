/*
 * Works out how many CPUs the process can use, from its affinity mask and its cgroup CPU quota.
 * The quota search reads the process's cgroup list, picks the v2 or v1 file format for each entry,
 * and walks from that cgroup up to the mount's root. The smallest quota met on the way wins,
 * because a parent's limit binds its children too. Files that are missing or unreadable count as
 * no limit.
 */
#include "platform/cpu_count.h"

#include "platform/fs_util.h"
#include "platform/text.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace os_layer {

namespace {

// stod reads the leading number and ignores what follows it, such as the newline at the end of a
// cgroup file; it throws on text without a number, which becomes no value.
std::optional<double> number_in(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return std::stod(*text);
    } catch (...) {
        return std::nullopt;
    }
}

// v2: "<quota> <period>" or "max <period>".
std::optional<double> v2_limit(const fs::path& dir) {
    auto text = fs_util::try_read_file(dir / "cpu.max");
    if (!text) return std::nullopt;
    std::vector<std::string> words = text::split_ws(*text);
    if (words.size() != 2 || words[0] == "max") return std::nullopt;
    auto quota = number_in(words[0]), period = number_in(words[1]);
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // "150000 100000" allows 150000 units of CPU time in each period of 100000, which is 1.5 CPUs.
    return *quota / *period;
}

// v1: a negative quota means none.
std::optional<double> v1_limit(const fs::path& dir) {
    auto quota = number_in(fs_util::try_read_file(dir / "cpu.cfs_quota_us"));
    auto period = number_in(fs_util::try_read_file(dir / "cpu.cfs_period_us"));
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return *quota / *period;
}

void keep_smallest(std::optional<double>& best, std::optional<double> found) {
    if (found && (!best || *found < *best)) best = found;
}

// The cgroup and each of its parents up to the mount's root, read with `limit_of`.
void walk_up(const fs::path& mount, std::string cgroup, std::optional<double> (*limit_of)(const fs::path&),
             std::optional<double>& best) {
    for (;;) {
        // relative_path drops the leading slash; joined as an absolute path, the cgroup would
        // replace the mount instead of extending it.
        keep_smallest(best, limit_of(mount / fs::path(cgroup).relative_path()));
        if (cgroup.empty() || cgroup == "/") return;
        const auto cut = cgroup.find_last_of('/');
        // "/a/b" is followed by "/a" and then "/", where the loop ends after reading the root
        // itself.
        cgroup = cut == std::string::npos || cut == 0 ? "/" : cgroup.substr(0, cut);
    }
}

}  // namespace

std::optional<double> cgroup_cpu_limit(const fs::path& proc_cgroup, const fs::path& cgroup_root) {
    auto text = fs_util::try_read_file(proc_cgroup);
    if (!text) return std::nullopt;
    std::optional<double> best;
    for (const std::string& line : text::splitlines(*text)) {
        // "<id>:<controllers>:<path>"
        const auto a = line.find(':');
        // Only the first two colons separate fields, so a path may contain colons. The test for
        // npos keeps a + 1 from wrapping round to 0.
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        // An empty controller list marks the v2 entry, as in "0::/user.slice". Its tree is tried
        // at the root and under "unified", where hosts that run v1 and v2 side by side mount it.
        if (controllers.empty()) {
            walk_up(cgroup_root, path, v2_limit, best);
            walk_up(cgroup_root / "unified", path, v2_limit, best);
            continue;
        }
        const std::vector<std::string> names = text::split(controllers, ",");
        if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
        // A v1 hierarchy may be mounted under its joined name, such as "cpu,cpuacct", or under
        // "cpu" alone, so both are tried.
        walk_up(cgroup_root / controllers, path, v1_limit, best);
        if (controllers != "cpu") walk_up(cgroup_root / "cpu", path, v1_limit, best);
    }
    return best;
}

unsigned usable_cpus() {
    unsigned n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    // Rounding up lets a quota of 1.5 use 2 CPUs and keeps one of 0.5 from becoming 0.
    if (auto limit = cgroup_cpu_limit()) n = std::min(n, static_cast<unsigned>(std::ceil(*limit)));
    // hardware_concurrency may return 0 when the count is unknown, so the result is raised to 1.
    return std::max(1u, n);
}

}  // namespace os_layer
