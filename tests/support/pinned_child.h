// A child process pinned to a few of the CPUs this process may use, for checks of what a
// program sizes by its CPU set.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Runs fn in a forked child pinned to the first `cpus` CPUs this process may use, and gives
// fn's result (the child's exit code, 0..255). No value when this process may use fewer CPUs.
inline std::optional<int> exit_code_on_cpus(int cpus, const std::function<int()>& fn) {
    cpu_set_t mine, pinned;
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < cpus) return std::nullopt;
    CPU_ZERO(&pinned);
    for (int i = 0, taken = 0; i < CPU_SETSIZE && taken < cpus; ++i) {
        if (CPU_ISSET(i, &mine)) {
            CPU_SET(i, &pinned);
            ++taken;
        }
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) ::_exit(255);
        ::_exit(fn());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The command line that runs argv on the first CPU this process may use (through taskset),
// for a program whose work should take seconds, not fractions of one.
inline std::vector<std::string> on_one_cpu(std::vector<std::string> argv) {
    cpu_set_t mine;
    int cpu = 0;
    if (::sched_getaffinity(0, sizeof mine, &mine) == 0)
        while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &mine)) ++cpu;
    argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", std::to_string(cpu)});
    return argv;
}

}  // namespace testsupport
