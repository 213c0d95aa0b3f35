#include "platform/process.h"

#include "platform/sanitizer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

extern char** environ;

namespace process {

namespace {

using Clock = std::chrono::steady_clock;

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool is_executable_file(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Owns the spawn attribute objects and the child's ends of the pipes until spawning is done.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    std::vector<int> child_ends;
    std::vector<int> parent_ends;
    bool ok = false;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (int fd : child_ends) ::close(fd);
        if (!ok)
            for (int fd : parent_ends) ::close(fd);
    }
};

// Sets up one standard stream; returns the parent's pipe end or -1.
int setup_stream(SpawnSetup& s, int target, const std::string& mode, bool append) {
    if (mode.empty() || mode == "inherit") return -1;
    if (mode == "null") {
        int rc = posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                  0);
        if (rc != 0) throw ProcessError(std::string("cannot redirect to /dev/null: ") + std::strerror(rc));
        return -1;
    }
    if (mode == "pipe") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::string("cannot create pipe: ") + std::strerror(errno));
        int child = target == 0 ? fds[0] : fds[1];
        int parent = target == 0 ? fds[1] : fds[0];
        s.child_ends.push_back(child);
        s.parent_ends.push_back(parent);
        int rc = posix_spawn_file_actions_adddup2(&s.actions, child, target);
        if (rc != 0) throw ProcessError(std::string("cannot redirect stream: ") + std::strerror(rc));
        return parent;
    }
    int flags = target == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    int rc = posix_spawn_file_actions_addopen(&s.actions, target, mode.c_str(), flags, 0644);
    if (rc != 0) throw ProcessError("cannot redirect to " + mode + ": " + std::strerror(rc));
    return -1;
}

std::optional<std::string> find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (is_executable_file(program)) return program;
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(cand)) return cand;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

bool Child::running() {
    if (status_ || pid_ <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(st);
        return false;
    }
    if (r < 0 && errno == ECHILD) {
        status_ = -1;
        return false;
    }
    return true;
}

std::optional<int> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    if (!timeout) {
        int st = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &st, 0);
            if (r == pid_) {
                status_ = decode_status(st);
                return status_;
            }
            if (r < 0 && errno != EINTR) {
                status_ = -1;
                return status_;
            }
        }
    }
    auto deadline = Clock::now() + *timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (!running()) return status_;
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, left + std::chrono::milliseconds(1)));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

void Child::terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

void Child::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

void Child::close_stdin() { close_fd(in_); }

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) throw ProcessError("empty command");
    auto program = find_program(argv[0]);
    if (!program) throw ProcessError("program not found: " + argv[0]);

    SpawnSetup s;
    Child child;
    int in = setup_stream(s, 0, options.stdin_mode, false);
    int out = setup_stream(s, 1, options.stdout_mode, options.append_output);
    int err = setup_stream(s, 2, options.stderr_mode, options.append_output);
    if (options.close_other_fds) {
        int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
        if (rc != 0) throw ProcessError(std::string("cannot close inherited descriptors: ") + std::strerror(rc));
    }
    if (options.cwd) {
        int rc = posix_spawn_file_actions_addchdir_np(&s.actions, options.cwd->c_str());
        if (rc != 0) throw ProcessError(std::string("cannot set working folder: ") + std::strerror(rc));
    }

    // The child starts with default signal dispositions and an empty mask, whatever we set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &empty);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setflags(&s.attr, flags);

    std::map<std::string, std::string> envmap;
    if (options.env) {
        envmap = *options.env;
        sanitizer::pass_on_report_dir(envmap);
    } else {
        for (char** e = environ; e && *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            envmap.emplace(kv.substr(0, eq), kv.substr(eq + 1));
        }
    }
    for (const auto& [k, v] : options.env_overrides) envmap[k] = v;
    std::vector<std::string> env_strings;
    env_strings.reserve(envmap.size());
    for (const auto& [k, v] : envmap) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args(argv.begin(), argv.end());
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &s.actions, &s.attr, argp.data(), envp.data());
    if (rc != 0) throw ProcessError("cannot start " + argv[0] + ": " + std::strerror(rc));
    s.ok = true;
    child.pid_ = pid;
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
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout,
              const std::string& input, SpawnOptions options) {
    RunResult result;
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
    if (in >= 0) {
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
        if (input.empty()) {
            child.close_stdin();
            in = -1;
        }
    }
    char buf[65536];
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
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;  // the deadline check above ends the loop
        auto drain = [&](int idx, int& fd, std::string& sink) {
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
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write_no_sigpipe(in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
                child.close_stdin();
                in = -1;
            }
        }
    }
    if (result.timed_out) {
        child.kill();
        result.exit_code = child.wait().value_or(-1);
        return result;
    }
    std::optional<std::chrono::milliseconds> left;
    if (deadline) left = std::max(std::chrono::milliseconds(0),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
    auto code = child.wait(left);
    if (!code) {
        result.timed_out = true;
        child.kill();
        code = child.wait();
    }
    result.exit_code = code.value_or(-1);
    return result;
}

std::optional<std::filesystem::path> which(const std::string& program) {
    auto p = find_program(program);
    if (!p) return std::nullopt;
    return std::filesystem::path(*p);
}

}  // namespace process
