// The child processes KELVA-AI started: the servers and zandrel-core. Each child runs from
// an argument vector (no shell) in a session and process group of its own, so a signal meant
// for KELVA-AI's console never reaches it directly and KELVA-AI alone decides when it stops;
// stopping signals the whole group, so a child's own helpers stop with it. Each child also
// gets SIGTERM from the kernel when KELVA-AI dies, however it dies; children are started from
// the main thread, which lives as long as the program.
// Thread-safe: one mutex guards the list (the main thread starts, polls and stops children;
// the console-close handler thread signals them).
#pragma once

#include "platform/process.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace boot {

class Children {
public:
    using Id = std::size_t;

    Children() = default;
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Starts a child (new session forced); throws process::ProcessError.
    Id start(const std::string& name, const std::vector<std::string>& argv, process::SpawnOptions options);
    bool running(Id id);
    // Exit code (128 + signal when killed) once the child has ended.
    std::optional<int> exit_code(Id id);
    int pid(Id id);
    const std::string& name(Id id);

    // SIGTERM to the child's group when it still runs; returns at once. True when the signal
    // went out (the child had not ended yet).
    bool request_stop(Id id);
    // SIGTERM to the group of every child that still runs.
    void request_stop_all();
    // SIGTERM to the group, then SIGKILL after `grace`; waits until it is gone. True when
    // it was still running.
    bool stop(Id id, std::chrono::milliseconds grace);

    // The pids of children that still run.
    std::vector<int> running_pids();

private:
    struct Entry {
        std::string name;
        process::Child child;
    };
    Entry& at(Id id);
    bool signal_group(Entry& e, int sig);

    std::mutex mu_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace boot
