// Child processes from an argument vector (posix_spawn, or fork and exec when a parent-death
// signal is asked for; never a shell).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace process {

struct ProcessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SpawnOptions {
    std::optional<std::filesystem::path> cwd;
    // No value: inherit the environment. Otherwise exactly these variables.
    std::optional<std::map<std::string, std::string>> env;
    // Extra variables over the inherited (or given) environment.
    std::map<std::string, std::string> env_overrides;
    // Standard streams: "inherit", "null", "pipe", or a file path to write (append).
    std::string stdin_mode = "null";
    std::string stdout_mode = "inherit";
    std::string stderr_mode = "inherit";
    bool append_output = true;
    bool new_session = false;  // detach from our process group / controlling terminal
    // The child leads a process group of its own. terminate() and kill() then signal the whole
    // group, and running() / wait() count the group gone only once no live process is left in
    // it: what the child started (a wrapper script's program) ends with it. The leader is left
    // unreaped until then, so its id, which names the group, cannot pass to another process.
    bool new_process_group = false;
    // Close every descriptor above the three standard streams in the child, also those
    // opened without close-on-exec (by libraries, or inherited by us).
    bool close_other_fds = false;
    // Non-zero: the child gets this signal when the thread that started it ends (the parent
    // dying, even by SIGKILL); a parent already gone ends the child before its program runs.
    int parent_death_signal = 0;
};

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();  // closes pipes; does not kill or wait

    int pid() const { return pid_; }
    bool running();
    // Waits; no value on time-out. Returns exit code, or 128+signal (of the group's leader).
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    void terminate();  // SIGTERM (to the group, for a child with a group of its own)
    void kill();       // SIGKILL (likewise)
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    void close_stdin();
    // Forget the child without waiting (it is reaped by nobody; use with new_session).
    void detach() { pid_ = -1; }

private:
    friend Child spawn(const std::vector<std::string>&, const SpawnOptions&);
    bool group_running();
    void signal(int sig);
    int pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<int> status_;
    bool group_ = false;
    std::optional<int> leader_status_;  // the leader exited, its group not yet empty
};

// Whether a process that has not exited (no zombie) belongs to process group `pgid`.
bool group_has_live_members(int pgid);

// Whether a process with this id exists and has not exited (a zombie has).
bool is_alive(int pid);
// When a process started (clock ticks since boot); with the id it names one process for good,
// as ids are reused. No value when there is no such process.
std::optional<unsigned long long> start_time(int pid);
// The program file a live process runs (/proc/<pid>/exe, links resolved by the kernel); no
// value when it is gone or not ours to look at. A file replaced since it started reads with
// " (deleted)" appended; a caller that compares it with a path strips that first.
std::optional<std::filesystem::path> program_of(int pid);
// Stops a process that is not our child: SIGTERM, up to term_wait for it to go, then SIGKILL
// and up to kill_wait. True once it is gone; a process that took its id since (another start
// time) is left alone and counts as this one gone.
bool stop_pid(int pid, std::chrono::milliseconds term_wait, std::chrono::milliseconds kill_wait);

// Starts argv[0] (searched on PATH when it has no slash). Throws ProcessError when the
// program cannot be found or started.
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct RunResult {
    int exit_code = -1;    // 128+signal when killed; -1 when it could not start
    bool timed_out = false;
    bool stopped = false;  // ended (killed) because a stop was requested
    std::string out;
    std::string err;
    std::string error;     // why it could not start
};

// Runs to completion capturing stdout/stderr; kills on time-out, and when a stop is requested
// on `stop` (noticed within 50 ms).
RunResult run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
              const std::string& input = {}, SpawnOptions options = {}, std::stop_token stop = {});

// Starts argv with `input` on its standard input and lets it go: the input goes into the pipe
// as far as the pipe takes it at once (no waiting for the child to read), the pipe is closed
// and the child is left to run on its own, unreaped. For a program that must outlive our
// interest in it (speech handed over at a stop). Throws ProcessError when it cannot be started.
void start_detached(const std::vector<std::string>& argv, const std::string& input, SpawnOptions options = {});

// Full path of a program on PATH (or the given path when it contains a slash), if executable.
std::optional<std::filesystem::path> which(const std::string& program);

}  // namespace process
