/*
 * Starts other programs and follows them to their end. A spawn first resolves the program, plans
 * the three standard streams and builds the argument and environment vectors, then goes through
 * posix_spawn, or through fork and exec when a parent-death signal is asked for. The resulting
 * Child owns the parent's pipe ends and caches the exit status once the process is reaped; from
 * then on its id is no longer used, as it may pass to another process. The run function builds on
 * this with one poll loop for input, output, deadline and stop request. Processes known by id
 * alone are judged through /proc.
 */
#include "platform/process.h"

#include "platform/sanitizer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace process {

namespace {

using Clock = std::chrono::steady_clock;
// How soon a run notices a requested stop.
constexpr int STOP_POLL_MS = 50;

// Folds a wait status into one number, as shells do: exit code 3 stays 3, death by SIGTERM (15)
// becomes 143, by SIGKILL (9) 137. Any other status gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool is_executable_file(const std::string& p) {
    struct stat st {};
    // The file type is checked first because access() with X_OK also succeeds for a directory that
    // may be searched.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

// Resets the descriptor to -1, so a second call does nothing and cannot close a number that has
// since been reused.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// What the child does with one standard stream before it runs the program.
struct StreamPlan {
    // Inherit adds no step at all: the child keeps the parent's descriptor of that number.
    enum Kind { Inherit, Open, Dup } kind = Inherit;
    int target = 0;
    std::string path;  // Open
    int flags = 0;     // Open
    int fd = -1;       // Dup: the child's end of a pipe
};

// Owns the child's ends of the pipes until spawning is done, and the parent's ends until the
// child exists.
struct SpawnSetup {
    // Indexed by descriptor number: 0 stdin, 1 stdout, 2 stderr.
    StreamPlan streams[3];
    std::vector<int> child_ends;
    std::vector<int> parent_ends;
    bool ok = false;

    SpawnSetup() = default;
    // A copy would close the same descriptors a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    // The child's ends are closed here on success too: while the parent held a write end of an
    // output pipe, its reads would never reach end of file. The parent's ends are closed only when
    // spawning failed, since otherwise the Child has taken them over.
    ~SpawnSetup() {
        for (int fd : child_ends) ::close(fd);
        if (!ok)
            for (int fd : parent_ends) ::close(fd);
    }
};

// Plans one standard stream; returns the parent's pipe end or -1.
int setup_stream(SpawnSetup& s, int target, const std::string& mode, bool append) {
    StreamPlan& plan = s.streams[target];
    plan.target = target;
    if (mode.empty() || mode == "inherit") return -1;
    if (mode == "pipe") {
        int fds[2];
        // Close-on-exec keeps both ends out of other programs started meanwhile. The child still
        // gets its end, because dup2 onto 0, 1 or 2 yields a descriptor without that flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("cannot create pipe: ") + std::strerror(errno));
        // fds[0] is the read end: the child reads its stdin but writes its stdout and stderr, so
        // the ends swap for target 0.
        int child = target == 0 ? fds[0] : fds[1];
        int parent = target == 0 ? fds[1] : fds[0];
        s.child_ends.push_back(child);
        s.parent_ends.push_back(parent);
        plan.kind = StreamPlan::Dup;
        plan.fd = child;
        return parent;
    }
    plan.kind = StreamPlan::Open;
    if (mode == "null") {
        plan.path = "/dev/null";
        plan.flags = target == 0 ? O_RDONLY : O_WRONLY;
        return -1;
    }
    // Every other mode text is taken as a file path, so a file really named "pipe" or "null" has
    // to be given as "./pipe" or "./null".
    plan.path = mode;
    // The append choice matters for output alone; without it an existing file is emptied when
    // opened.
    plan.flags = target == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    return -1;
}

std::optional<std::string> find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    // A name with a slash is used as a path and PATH is not searched, as in a shell.
    if (program.find('/') != std::string::npos) {
        if (is_executable_file(program)) return program;
        return std::nullopt;
    }
    // This process's own PATH is searched, even when the options give the child a different one.
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH entry stands for the current folder: with "/bin::/opt" the candidates for
        // "x" are "/bin/x", "./x" and "/opt/x", in that order.
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(cand)) return cand;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// The source is left with -1 everywhere, so its destructor closes nothing and its running() is
// false.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      group_(std::exchange(o.group_, false)),
      leader_status_(std::exchange(o.leader_status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
    // Without this test a self-move would close the object's own pipes. Our old descriptors are
    // closed before the new ones overwrite their numbers.
    if (this != &o) {
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
        group_ = std::exchange(o.group_, false);
        leader_status_ = std::exchange(o.leader_status_, std::nullopt);
    }
    return *this;
}

// Only the pipe ends go. The process is neither signalled nor reaped here, so whoever needs its
// end or its status must call wait() first.
Child::~Child() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// Not a pure query: when the process has ended, this reaps it and stores status_. With a group it
// stays true until the whole group is finished, not just the leader.
bool Child::running() {
    if (status_ || pid_ <= 0) return false;
    if (group_) return group_running();
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(st);
        return false;
    }
    // ECHILD means there is no such child left to wait for, for instance because it was reaped
    // elsewhere; its exit code is lost and recorded as -1.
    if (r < 0 && errno == ECHILD) {
        status_ = -1;
        return false;
    }
    return true;
}

// Gives the exit status, or no value when the timeout passes with the child still running. An
// object without a process gives -1. Repeated calls return the stored status.
std::optional<int> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    // A blocking waitpid would report the leader alone, so the end of a group is found by polling.
    if (!timeout && group_) {
        while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return status_;
    }
    if (!timeout) {
        int st = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &st, 0);
            if (r == pid_) {
                status_ = decode_status(st);
                return status_;
            }
            // A signal handler may interrupt the wait, which is then simply repeated; any other
            // error would recur forever, so it ends as -1.
            if (r < 0 && errno != EINTR) {
                status_ = -1;
                return status_;
            }
        }
    }
    auto deadline = Clock::now() + *timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // Checked before the deadline, so a timeout of zero still notices a child that has already
        // ended.
        if (!running()) return status_;
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast to milliseconds rounds down: with 0.4 ms left it gives 0, and the added 1 ms
        // keeps the loop from spinning without sleep.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, left + std::chrono::milliseconds(1)));
        // Pauses run 1, 2, 4, 8, 16, then 20 ms: short programs are noticed quickly, long ones
        // cost little.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// The leader is observed without being reaped: as a zombie it keeps its id, and with it the
// group's, from passing to another process until the group is empty and it is reaped.
bool Child::group_running() {
    if (!leader_status_) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != ECHILD) return true;
            status_ = -1;
            return false;
        }
        // With WNOHANG and nothing to report, waitid succeeds and leaves si_pid at 0, hence the
        // zeroed info: the leader is still running.
        if (info.si_pid != pid_) return true;
        // Here si_status is already the bare exit code or signal number, so this matches
        // decode_status: death by signal 9 gives 137.
        leader_status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    if (group_has_live_members(pid_)) return true;
    int st = 0;
    pid_t r;
    // The leader is known to be a zombie by now, so this returns at once. It also gives up the id,
    // which is why it comes after the group check.
    do r = ::waitpid(pid_, &st, 0);
    while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? decode_status(st) : *leader_status_;
    return false;
}

void Child::signal(int sig) {
    // Once the status is stored the id has been released and could belong to an unrelated process,
    // so nothing is sent. In group mode the negative id addresses all members.
    if (pid_ <= 0 || status_) return;
    ::kill(group_ ? -pid_ : pid_, sig);
}

void Child::terminate() { signal(SIGTERM); }

void Child::kill() { signal(SIGKILL); }

namespace {

// The fields of /proc/<pid>/stat after the program name (the state first); none when it
// cannot be read.
std::vector<std::string> stat_fields(const std::string& pid_text) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text.c_str());
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[1024];
    // One byte is kept back for the terminator that strrchr and the loop below rely on.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return {};
    buf[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) return {};
    // For "42 (a b) S 1 42" the result is "S", "1", "42": index 0 is the state, 1 the parent, 2
    // the process group.
    std::vector<std::string> fields;
    std::string field;
    for (const char* c = close_paren + 1; *c; ++c) {
        if (*c != ' ' && *c != '\n') {
            field += *c;
        } else if (!field.empty()) {
            fields.push_back(std::move(field));
            // A moved-from string has no guaranteed content, so it is emptied before the next
            // field.
            field.clear();
        }
    }
    if (!field.empty()) fields.push_back(std::move(field));
    return fields;
}

// State and group of a process; false when it cannot be read.
bool read_stat(const std::string& pid_text, char& state, int& pgrp) {
    auto f = stat_fields(pid_text);
    if (f.size() < 3 || f[0].size() != 1) return false;
    state = f[0][0];
    pgrp = std::atoi(f[2].c_str());
    return true;
}

}  // namespace

bool group_has_live_members(int pgid) {
    if (pgid <= 0) return false;
    // Signal 0 tests for existence without sending anything. Only ESRCH proves the group empty; a
    // refusal for lack of permission means that members exist.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    // Zombies are members too until reaped (by us, or by whoever inherited them): read the
    // state of each process.
    DIR* proc = ::opendir("/proc");
    // Without /proc the states are unknown, and the group counts as live rather than being
    // declared finished too early.
    if (!proc) return true;
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char state = 0;
        int pgrp = 0;
        // A process may vanish between the directory listing and this read; it is then no member
        // any more.
        if (!read_stat(e->d_name, state, pgrp)) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// A zombie counts as not alive, although its id is still taken. A process whose stat file cannot
// be read counts as not alive too.
bool is_alive(int pid) {
    if (pid <= 0) return false;
    char state = 0;
    int pgrp = 0;
    return read_stat(std::to_string(pid), state, pgrp) && state != 'Z' && state != 'X';
}

// The pair of id and start time identifies a process even after its id is reused; stop_pid depends
// on that. The value is in the kernel's clock ticks since boot, so use it for comparison, not as a
// date.
std::optional<unsigned long long> start_time(int pid) {
    if (pid <= 0) return std::nullopt;
    auto f = stat_fields(std::to_string(pid));
    // Index 0 holds field 3 of the file, so field 22 is at index 19 and at least 20 entries are
    // needed.
    constexpr std::size_t STARTTIME = 22 - 3;  // field 22 of the file, counted from the state
    if (f.size() <= STARTTIME) return std::nullopt;
    return std::strtoull(f[STARTTIME].c_str(), nullptr, 10);
}

// No value for a zombie, or when the link may not be read, as can happen with another user's
// process.
std::optional<std::filesystem::path> program_of(int pid) {
    if (!is_alive(pid)) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

// Asks with SIGTERM, then forces with SIGKILL, each with its own waiting time. True means the
// process is gone, including when it was gone from the start; false means it outlived both waits
// or could not be signalled.
bool stop_pid(int pid, std::chrono::milliseconds term_wait, std::chrono::milliseconds kill_wait) {
    const auto started = start_time(pid);
    if (!started || !is_alive(pid)) return true;
    // The id may name another process once this one is gone: it is judged by its start time.
    auto still_it = [pid, started] { return is_alive(pid) && start_time(pid) == started; };
    auto gone_within = [&still_it](std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (still_it()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    if (::kill(pid, SIGTERM) == 0 && gone_within(term_wait)) return true;
    // Checked again just before the harder signal, so that SIGKILL does not go to a newcomer that
    // took over the id.
    if (!still_it()) return true;
    if (::kill(pid, SIGKILL) != 0 && errno == ESRCH) return true;
    return gone_within(kill_wait);
}

void Child::close_stdin() { close_fd(in_); }

namespace {

// The argument and environment vectors of the program to start, kept alive until it runs.
struct ExecImage {
    std::string program;
    std::vector<std::string> args, env_strings;
    // These point into the strings above. Moving the vectors keeps the pointers valid, but a
    // copied ExecImage would still point into the original's strings.
    std::vector<char*> argp, envp;
};

ExecImage exec_image(const std::string& program, const std::vector<std::string>& argv, const SpawnOptions& options) {
    ExecImage img;
    img.program = program;
    std::map<std::string, std::string> envmap;
    // A given env replaces the inherited environment completely; env_overrides are laid over
    // either one afterwards and win.
    if (options.env) {
        envmap = *options.env;
        sanitizer::pass_on_report_dir(envmap);
    } else {
        // environ itself may be null, for example after clearenv().
        for (char** e = environ; e && *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            // Split at the first '=', so "A=b=c" gives "A" and "b=c". If a name occurs twice,
            // emplace keeps the first entry.
            envmap.emplace(kv.substr(0, eq), kv.substr(eq + 1));
        }
    }
    for (const auto& [k, v] : options.env_overrides) envmap[k] = v;
    for (const auto& [k, v] : envmap) img.env_strings.push_back(k + "=" + v);
    // Pointers are taken only after all strings are in place: a growing vector moves its strings,
    // and short ones hold their text inside themselves.
    for (auto& e : img.env_strings) img.envp.push_back(e.data());
    img.envp.push_back(nullptr);
    img.args.assign(argv.begin(), argv.end());
    for (auto& a : img.args) img.argp.push_back(a.data());
    img.argp.push_back(nullptr);
    return img;
}

// Releases both objects also when a later step throws.
struct SpawnAttrs {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// The posix_spawn family returns its error number instead of setting errno, hence strerror(rc).
void add_stream_actions(SpawnAttrs& a, const StreamPlan& plan) {
    int rc = 0;
    if (plan.kind == StreamPlan::Open)
        rc = posix_spawn_file_actions_addopen(&a.actions, plan.target, plan.path.c_str(), plan.flags, 0644);
    else if (plan.kind == StreamPlan::Dup)
        rc = posix_spawn_file_actions_adddup2(&a.actions, plan.fd, plan.target);
    if (rc != 0) throw ProcessError("cannot redirect to " + plan.path + ": " + std::strerror(rc));
}

pid_t spawn_posix(const ExecImage& img, const SpawnSetup& s, const SpawnOptions& options) {
    SpawnAttrs a;
    // The actions run in the child in the order added. The pipe ends must reach 0 to 2 before
    // everything from 3 up is closed, and redirect files are opened before the folder change, so
    // their relative paths refer to the parent's working folder.
    for (const auto& plan : s.streams) add_stream_actions(a, plan);
    if (options.close_other_fds) {
        int rc = posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
        if (rc != 0) throw ProcessError(std::string("cannot close inherited descriptors: ") + std::strerror(rc));
    }
    if (options.cwd) {
        int rc = posix_spawn_file_actions_addchdir_np(&a.actions, options.cwd->c_str());
        if (rc != 0) throw ProcessError(std::string("cannot set working folder: ") + std::strerror(rc));
    }
    // The child starts with default signal dispositions and an empty mask, whatever we set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    // A session leader already leads a new group and may not change it, so the two flags are not
    // combined. Group 0 means the child's own id, which is what lets Child signal the group as
    // -pid_.
    if (options.new_process_group && !options.new_session) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&a.attr, 0);
    }
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&a.attr, &empty);
    // Exec resets caught signals by itself but lets ignored ones stay ignored; this covers those.
    posix_spawnattr_setsigdefault(&a.attr, &all);
    posix_spawnattr_setflags(&a.attr, flags);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, img.program.c_str(), &a.actions, &a.attr, img.argp.data(), img.envp.data());
    if (rc != 0) throw ProcessError("cannot start " + img.args[0] + ": " + std::strerror(rc));
    return pid;
}

// The forked child's part, up to exec: async-signal-safe calls only. A failure is reported
// as its errno through report_fd (close-on-exec, so a successful exec closes it unwritten).
[[noreturn]] void run_forked_child(const ExecImage& img, const SpawnSetup& s, const SpawnOptions& options,
                                   pid_t parent, int report_fd) {
    // Saves errno before write can change it. _exit skips exit handlers and the flushing of stdio
    // buffers copied from the parent.
    auto fail = [report_fd] {
        int e = errno;
        ssize_t w = ::write(report_fd, &e, sizeof e);
        (void)w;
        ::_exit(127);
    };
    if (options.parent_death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0) fail();
        // The parent may have gone before the line above: nobody would signal us then.
        if (::getppid() != parent) ::_exit(128 + options.parent_death_signal);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Must come before the mask is cleared: a signal held back since the fork would otherwise run
    // one of the parent's handlers here. The calls for SIGKILL and SIGSTOP fail without effect.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (options.new_session && ::setsid() < 0) fail();
    if (options.new_process_group && !options.new_session && ::setpgid(0, 0) != 0) fail();
    // Same order as in spawn_posix: streams, closing of the rest, then the working folder.
    for (const auto& plan : s.streams) {
        if (plan.kind == StreamPlan::Dup && ::dup2(plan.fd, plan.target) < 0) fail();
        if (plan.kind != StreamPlan::Open) continue;
        int fd = ::open(plan.path.c_str(), plan.flags | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, plan.target) < 0) fail();
        ::close(fd);
    }
    if (options.close_other_fds) {
        // The report pipe has to survive until exec. With report_fd 7 this closes 3 to 6 and the
        // next call 8 and up; with report_fd 3 the first range would be empty and is skipped.
        if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
        ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
    }
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) fail();
    ::execve(img.program.c_str(), img.argp.data(), img.envp.data());
    // Reached only when execve failed, since on success it does not return.
    fail();
}

pid_t spawn_forked(const ExecImage& img, const SpawnSetup& s, const SpawnOptions& options) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw ProcessError(std::string("cannot create pipe: ") + std::strerror(errno));
    // No handler of ours may run in the child before it has reset the dispositions.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) run_forked_child(img, s, options, parent, report[1]);
    // Kept at once, because the calls below may overwrite errno.
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        throw ProcessError("cannot start " + img.args[0] + ": " + std::strerror(fork_errno));
    }
    int child_errno = 0;
    ssize_t n;
    // Waits until the child has either run exec or failed. The parent's write end is closed above,
    // so a successful exec gives end of file (n = 0), while a failure delivers the child's errno.
    do n = ::read(report[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n <= 0) return pid;  // exec succeeded
    int st = 0;
    // The failed child is reaped here because no Child object will ever refer to it.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw ProcessError("cannot start " + img.args[0] + ": " + std::strerror(child_errno));
}

}  // namespace

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) throw ProcessError("empty command");
    auto program = find_program(argv[0]);
    if (!program) throw ProcessError("program not found: " + argv[0]);

    // From here on any exception closes the pipes through this object; the Child receives its
    // descriptors only after the process exists, so they never have two owners.
    SpawnSetup s;
    Child child;
    int in = setup_stream(s, 0, options.stdin_mode, false);
    int out = setup_stream(s, 1, options.stdout_mode, options.append_output);
    int err = setup_stream(s, 2, options.stderr_mode, options.append_output);
    ExecImage img = exec_image(*program, argv, options);
    // posix_spawn cannot set a parent-death signal: that needs a step between fork and exec.
    pid_t pid = options.parent_death_signal ? spawn_forked(img, s, options) : spawn_posix(img, s, options);
    // Hands the parent's pipe ends over to the Child filled in below.
    s.ok = true;
    child.pid_ = pid;
    // Only when asked: a new session leads a group too, but its callers signal the child alone.
    child.group_ = options.new_process_group;
    child.in_ = in;
    child.out_ = out;
    child.err_ = err;
    return child;
}

namespace {

// Writes to the child's stdin without letting a closed pipe kill us with SIGPIPE.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // A SIGPIPE already waiting before the write is not ours to swallow, so it is noted first.
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    // The failed write left a SIGPIPE pending for this thread. It is taken out with a zero timeout
    // before the old mask returns, or it would be delivered at that moment.
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Callers tell EPIPE, EAGAIN and EINTR apart by errno after this returns.
    errno = saved;
    return n;
}

}  // namespace

// Runs a program to its end, feeding input and collecting output together. A failed start is
// reported in the result with exit_code -1 and the error text, not thrown. On timeout or stop the
// child is killed, and output collected so far is kept.
RunResult run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout,
              const std::string& input, SpawnOptions options, std::stop_token stop) {
    RunResult result;
    // Only "inherit" is turned into capture; a file path or "null" chosen by the caller stays, and
    // that stream's text in the result remains empty.
    if (options.stdout_mode == "inherit") options.stdout_mode = "pipe";
    if (options.stderr_mode == "inherit") options.stderr_mode = "pipe";
    if (!input.empty()) options.stdin_mode = "pipe";
    Child child;
    try {
        child = spawn(argv, options);
    } catch (const ProcessError& e) {
        result.exit_code = -1;
        result.error = e.what();
        return result;
    }
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;

    int in = child.stdin_fd(), out = child.stdout_fd(), err = child.stderr_fd();
    std::size_t written = 0;
    // Non-blocking, since otherwise a large input could block us while the child is itself blocked
    // on a full output pipe that we are not reading.
    if (in >= 0) {
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
        // With nothing to send, closing at once gives the child end of file instead of an endless
        // wait.
        if (input.empty()) {
            child.close_stdin();
            in = -1;
        }
    }
    char buf[65536];
    // Goes on until every pipe is finished. An output pipe ends when its last writer closes it,
    // which may be a descendant of the child and not the child itself.
    while (in >= 0 || out >= 0 || err >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in >= 0) {
            idx_in = n;
            fds[n++] = {in, POLLOUT, 0};
        }
        if (out >= 0) {
            idx_out = n;
            fds[n++] = {out, POLLIN, 0};
        }
        if (err >= 0) {
            idx_err = n;
            fds[n++] = {err, POLLIN, 0};
        }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            // Capped so that a very long timeout still fits poll's int; the loop then just comes
            // round again.
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        if (stop.stop_requested()) {
            result.stopped = true;
            break;
        }
        // Poll cannot see the stop token, so it sleeps at most 50 ms: with 200 ms left or no
        // deadline it waits 50, with 30 ms left it waits 30.
        if (stop.stop_possible()) wait_ms = wait_ms < 0 ? STOP_POLL_MS : std::min(wait_ms, STOP_POLL_MS);
        int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;  // the deadline check above ends the loop
        auto drain = [&](int idx, int& fd, std::string& sink) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the
            // stream ends only when read returns 0 or a real error.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                sink.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd = -1;  // the Child closes it
            }
        };
        drain(idx_out, out, result.out);
        drain(idx_err, err, result.err);
        // Errors are answered with a write too: it fails with EPIPE, which closes our end below
        // while output is still being collected.
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write_no_sigpipe(in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // Closing after the last byte is what tells the child that its input is complete.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
                child.close_stdin();
                in = -1;
            }
        }
    }
    std::optional<int> code;
    // Closed streams do not mean the child has ended, so its exit is awaited separately under the
    // same deadline.
    while (!result.timed_out && !result.stopped) {
        std::optional<std::chrono::milliseconds> left;
        if (deadline) left = std::max(std::chrono::milliseconds(0),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
        // With a stop to watch, the wait goes in slices.
        if (stop.stop_possible()) left = std::min(left.value_or(std::chrono::milliseconds(STOP_POLL_MS)),
                                                  std::chrono::milliseconds(STOP_POLL_MS));
        // With neither deadline nor stop, left is empty and this blocks until the end. At a passed
        // deadline it is 0, so a child that has just finished still counts as finished.
        if ((code = child.wait(left))) break;
        if (stop.stop_requested()) result.stopped = true;
        else if (deadline && Clock::now() >= *deadline) result.timed_out = true;
    }
    // Only a timeout or stop leads here. SIGKILL cannot be ignored, so the wait has no limit; a
    // child killed this way reports 137.
    if (!code) {
        child.kill();
        code = child.wait();
    }
    result.exit_code = code.value_or(-1);
    return result;
}

// Unlike run, this lets the ProcessError of a failed start through to the caller, and it waits
// neither for the child nor for room in the pipe.
void start_detached(const std::vector<std::string>& argv, const std::string& input, SpawnOptions options) {
    options.stdin_mode = "pipe";
    Child child = spawn(argv, options);
    const int in = child.stdin_fd();
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t w = write_no_sigpipe(in, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        else if (w < 0 && errno == EINTR) continue;
        else break;  // the pipe is full or the child has gone: what is in it is all it gets
    }
    // Closed before letting go of the child, so that it sees the end of its input.
    child.close_stdin();
    child.detach();
}

// Uses the same search as spawn, so it names the file that spawn would start for this program.
std::optional<std::filesystem::path> which(const std::string& program) {
    auto p = find_program(program);
    if (!p) return std::nullopt;
    return std::filesystem::path(*p);
}

}  // namespace process
