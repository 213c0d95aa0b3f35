// Helpers shared by the test suites: a fresh temporary folder per test, scoped environment
// variables, and paths of the source tree, build tree and third-party components.
#pragma once

#include "platform/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A new empty folder under the system temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Sets (or unsets, with no value) an environment variable; restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

fs::path source_dir();
fs::path binary_dir();
fs::path third_party_dir();

// Environment of a zandrel-core child whose user folders all lie below `home`: offline (the
// network probe and the location lookup go to a closed loopback port), a plain PATH.
std::map<std::string, std::string> isolated_core_env(const fs::path& home);
// The built zandrel-core at its text prompt, in that environment with `home` as its working
// folder, given `input` and waited for (90 s at most).
process::RunResult run_core_text_prompt(const fs::path& home, const std::string& input);
// config.yaml lines that point every server address of zandrel-core at a closed loopback
// port: a server another test runs on a default port would otherwise answer the start-up
// probe, whose log line can land amid a command's answer.
inline constexpr const char* kClosedServerAddresses =
    "llm_primary_url: http://127.0.0.1:9\nllm_secondary_url: http://127.0.0.1:9\n"
    "whisper_url: http://127.0.0.1:9\nsearxng_url: http://127.0.0.1:9\n";

void write_text(const fs::path& p, const std::string& data);
std::string read_text(const fs::path& p);
// How many times `what` occurs in `text` (overlapping ones each count; an empty `what` never).
std::size_t count_of(const std::string& text, const std::string& what);

// Sets (or clears) inode attributes (FS_APPEND_FL, FS_IMMUTABLE_FL, ...) of a file or folder,
// as chattr does; false where the file system or the privileges refuse. The guard clears
// them again when it goes, so the temporary folder can be removed.
bool set_inode_flags(const fs::path& p, int flags, bool on);
struct InodeFlagsGuard {
    fs::path path;
    int flags;
    ~InodeFlagsGuard() { set_inode_flags(path, flags, false); }
};

// Sends `sig` to the child about every `every` until it ends (a console closing in a burst):
// its exit code, or no value when it still runs after `limit` (it is then killed).
std::optional<int> signal_until_exit(process::Child& child, int sig,
                                     std::chrono::milliseconds every = std::chrono::milliseconds(1),
                                     std::chrono::seconds limit = std::chrono::seconds(60));

// Starts argv, a writer that keeps rewriting files in dir, and kills it (SIGKILL) the moment a
// file whose name is_temp accepts shows up there; repeated (at most `rounds` times) until a kill
// leaves such a file behind. The names of those left, sorted; none when no kill caught one.
std::vector<std::string> kill_while_writing(const std::vector<std::string>& argv, const fs::path& dir,
                                            const std::function<bool(std::string_view)>& is_temp, int rounds = 50);

// The kernel id of the calling thread.
int this_thread_id();
// Bytes this process has read through system calls so far (all threads), or no value where
// the system does not count them.
std::optional<std::uint64_t> bytes_read_so_far();
// Waits (bounded) until thread `tid` of this process is asleep, e.g. blocked on a lock that
// another thread holds.
void wait_until_thread_sleeps(int tid);
// True once /proc/locks shows a process or thread blocked on the flock of `file`; false when
// none shows up within the time-out.
bool wait_for_flock_waiter(const fs::path& file, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Processes in process group `pgid` that have not exited (zombies left out), read from /proc.
std::vector<int> live_group_members(int pgid);
// True once process `pid` is gone or a zombie (its parent may reap it later); false when it
// still runs after the time-out.
bool wait_until_exited(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// A shell script in `dir` that writes its own id to `leader_pid_file`, then runs `program`
// with the script's arguments as its child (no exec) and waits for it: the way bridges are
// often started.
fs::path write_wrapper_script(const fs::path& dir, const std::string& program, const fs::path& leader_pid_file);

// Stand-ins that record their process id in `pid_file` (one a line) and then sleep for ever
// (`exec sleep ...`): those still asleep are killed (SIGKILL) when this goes, also those a
// program under test left to run on their own. An id whose process ended may have passed on,
// so only a process still running sleep is killed.
class SleepingStandIns {
public:
    explicit SleepingStandIns(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
    ~SleepingStandIns();
    SleepingStandIns(const SleepingStandIns&) = delete;
    SleepingStandIns& operator=(const SleepingStandIns&) = delete;
    const fs::path& pid_file() const { return pid_file_; }

private:
    fs::path pid_file_;
};

// Polls `holds` until it is true or `limit` has passed (generous: the suite runs on a loaded
// machine); whether it held.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace testsupport
