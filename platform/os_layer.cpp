/*
 * Answers the program's questions to a POSIX system: folders, memory, processor, language,
 * termination signals, browser and standard streams. Lookups read the environment, the password
 * database or /proc afresh on each call. Signal handling is the part with shared state: the signal
 * handler only writes a byte to a pipe, and a helper thread reads it and runs the installed
 * callback, which may therefore lock and allocate. The power plan calls do no work here and return
 * a default result.
 */
#include "platform/os_layer.h"

#include "platform/process.h"
#include "platform/text.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace os_layer {

// A variable that is set but empty comes back as an empty string, not as nullopt, so env_or uses
// its fallback only for unset ones.
std::optional<std::string> getenv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string env_or(const char* name, const std::string& fallback) {
    auto v = getenv(name);
    return v ? *v : fallback;
}

// Tries HOME, then the user's password entry, then settles for "/", so the result is never empty
// through a missing variable.
fs::path home_dir() {
    auto h = getenv("HOME");
    if (h && !h->empty()) return fs::path(*h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, hence the fixed size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* res = nullptr;
    // A return of 0 with a null res means the user has no entry. pw_dir points into buf, so the
    // path must be built before buf goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return fs::path(res->pw_dir);
    return fs::path("/");
}

fs::path expand_user(const fs::path& path) {
    const std::string& text = path.native();
    // Only "~" and "~/..." are expanded; "~name/x" is returned as it is.
    if (text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) return path;
    std::string rest = text.substr(1);
    // Leading slashes must go, because joining an absolute path would replace the home folder:
    // "~//notes" becomes "notes" under home.
    rest.erase(0, rest.find_first_not_of('/'));
    return rest.empty() ? home_dir() : home_dir() / rest;
}

namespace {

fs::path config_home() {
    auto x = getenv("XDG_CONFIG_HOME");
    // Relative values are ignored, as the base-directory rules require.
    if (x && !x->empty() && fs::path(*x).is_absolute()) return fs::path(*x);
    return home_dir() / ".config";
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" or an absolute path in quotes.
std::optional<fs::path> parse_user_dirs(const fs::path& file, const fs::path& home) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        std::string t = text::strip(line);
        if (t.empty() || t[0] == '#') continue;
        constexpr std::string_view key = "XDG_DOCUMENTS_DIR";
        if (!t.starts_with(key)) continue;
        std::string rest = text::strip(std::string_view(t).substr(key.size()));
        // Also rejects longer names that merely begin with the key.
        if (rest.empty() || rest[0] != '=') continue;
        rest = text::strip(std::string_view(rest).substr(1));
        if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
        std::string value = rest.substr(1, rest.size() - 2);
        // Shell-style backslash escapes inside the quotes.
        std::string unq;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The backslash is dropped and the next character kept as is; a lone backslash at the
            // end stays.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unq += value[i];
        }
        fs::path p;
        if (unq == "$HOME") {
            p = home;
        } else if (unq.starts_with("$HOME/")) {
            p = home / unq.substr(6);
        } else if (!unq.empty() && unq[0] == '/') {
            p = fs::path(unq);
        } else {
            // Other relative values are skipped, and an earlier valid entry still stands.
            continue;
        }
        found = p;  // the last entry wins
    }
    return found;
}

fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // lexically_normal keeps a trailing slash, which would make "/home/a/" and "/home/a" compare
    // as different. The root keeps its single slash.
    std::string s = n.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

}  // namespace

std::optional<fs::path> known_documents_folder() {
    fs::path home = home_dir();
    auto p = parse_user_dirs(config_home() / "user-dirs.dirs", home);
    if (!p) return std::nullopt;
    // A Documents entry that is the home folder itself means "not set up".
    if (normal(*p) == normal(home)) return std::nullopt;
    return normal(*p);
}

fs::path default_program_data() {
    auto x = getenv("XDG_DATA_HOME");
    if (x && !x->empty() && fs::path(*x).is_absolute()) return fs::path(*x);
    return home_dir() / ".local" / "share";
}

fs::path default_appdata() { return config_home(); }

std::optional<std::uint64_t> total_memory_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("MemTotal:")) continue;
        auto parts = text::split_ws(std::string_view(line).substr(9));
        if (parts.empty()) return std::nullopt;
        long long kb = 0;
        if (!text::parse_int(parts[0], kb) || kb <= 0) return std::nullopt;
        // The kernel's kB means 1024 bytes, so 16384 kB gives 16777216. A missing unit is read as
        // kB, any other as plain bytes.
        std::uint64_t mult = 1024;
        if (parts.size() > 1 && parts[1] != "kB") mult = 1;
        return static_cast<std::uint64_t>(kb) * mult;
    }
    return std::nullopt;
}

// Returns the first model name that is not empty, so further processors are not looked at.
std::optional<std::string> cpu_brand() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("model name")) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = text::strip(std::string_view(line).substr(colon + 1));
        if (!v.empty()) return v;
    }
    return std::nullopt;
}

std::optional<int> ui_language_primary_id() { return std::nullopt; }

std::optional<std::string> user_ui_language() {
    // The first variable that is not empty decides, in the POSIX order of precedence.
    // "de_DE.UTF-8" gives "de-DE", while "C.UTF-8" is cut to "C" and gives nullopt without trying
    // the next variable.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = getenv(name);
        if (!v || v->empty()) continue;
        std::string tag = *v;
        auto cut = tag.find_first_of(".@");
        if (cut != std::string::npos) tag.resize(cut);
        if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
        for (char& c : tag)
            if (c == '_') c = '-';
        return tag;
    }
    return std::nullopt;
}

namespace {

// Signals are forwarded through a pipe to one helper thread, which runs the handler there.
// The helper holds `call_mu` for the whole of a call, so uninstalling (which clears the
// handler first and then takes `call_mu`) returns only after a call in flight has ended.
struct CtrlState {
    std::mutex mu;       // handler, started, helper
    std::mutex call_mu;  // held by the helper while it runs the handler
    std::function<void(int)> handler;
    int pipe_r = -1;
    int pipe_w = -1;
    bool started = false;
    std::thread::id helper;
};

CtrlState& ctrl_state() {
    static CtrlState* s = new CtrlState();  // never destroyed: the helper thread outlives main
    return *s;
}

// A plain copy of the pipe's write end, since a signal handler must not take the mutex that guards
// CtrlState.
int g_pipe_w = -1;

extern "C" void on_ctrl_signal(int sig) {
    // write may change errno, and the interrupted code may be about to read it.
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (g_pipe_w >= 0) {
        ssize_t r = ::write(g_pipe_w, &b, 1);
        (void)r;
    }
    errno = saved;
}

void run_ctrl_helper(CtrlState& st) {
    for (;;) {
        unsigned char b;
        ssize_t n = ::read(st.pipe_r, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> call(st.call_mu);
        // The handler is copied after call_mu is taken, so an uninstall cannot return between the
        // copy and the call. mu is released before the call, which lets the handler itself install
        // or uninstall.
        std::function<void(int)> h;
        {
            std::lock_guard<std::mutex> l(st.mu);
            h = st.handler;
        }
        if (h) h(static_cast<int>(b));  // no handler installed: the signal is dropped
    }
}

// Opens the pipe and starts the helper once per process; `st.mu` is held.
bool start_ctrl_helper(CtrlState& st) {
    if (st.started) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // A full pipe must never block the signal handler; extra signals are then dropped.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // Both ends are stored before the thread starts, because the helper reads pipe_r at once.
    st.pipe_r = fds[0];
    st.pipe_w = fds[1];
    try {
        std::thread t([&st] { run_ctrl_helper(st); });
        // The id must be taken before detach, which clears it. Uninstalling compares against it.
        st.helper = t.get_id();
        t.detach();
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        // started is still false, so a later install tries again with a new pipe.
        return false;
    }
    g_pipe_w = fds[1];
    st.started = true;
    return true;
}

}  // namespace

bool install_console_ctrl_handler(std::function<void(int signal)> handler) {
    CtrlState& st = ctrl_state();
    {
        std::lock_guard<std::mutex> lock(st.mu);
        // There is one handler for the process; a new one replaces the old, while the pipe and
        // helper are reused.
        st.handler = std::move(handler);
        if (!start_ctrl_helper(st)) return false;
    }
    struct sigaction sa{};
    sa.sa_handler = on_ctrl_signal;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted resume after the signal instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0) return false;
    return true;
}

// The signal actions stay in place, so afterwards SIGINT, SIGTERM and SIGHUP are read by the
// helper and dropped rather than ending the process.
void uninstall_console_ctrl_handler() {
    CtrlState& st = ctrl_state();
    bool on_helper;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        st.handler = nullptr;
        on_helper = st.started && std::this_thread::get_id() == st.helper;
    }
    // The helper already holds call_mu here, and locking it a second time would deadlock.
    if (on_helper) return;  // from inside the handler: no other call to wait for
    std::lock_guard<std::mutex> wait_for_call(st.call_mu);
}

ConsoleCtrlHandler::ConsoleCtrlHandler(std::function<void(int signal)> handler)
    : installed_(install_console_ctrl_handler(std::move(handler))) {}

// The handler slot is shared by the whole process, so this clears whichever handler is in it, and
// lifetimes of two instances should not overlap.
ConsoleCtrlHandler::~ConsoleCtrlHandler() { uninstall_console_ctrl_handler(); }

PowerPlanResult power_plan_get_active() { return PowerPlanResult{}; }
PowerPlanResult power_plan_set(const std::string&) { return PowerPlanResult{}; }

// Accepts exactly 36 characters, hexadecimal groups of 8, 4, 4, 4 and 12 joined by dashes, in
// either case and without braces.
bool is_power_scheme_guid(std::string_view t) {
    static const std::size_t groups[] = {8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        if (g) {
            if (at >= t.size() || t[at] != '-') return false;
            ++at;
        }
        for (std::size_t i = 0; i < groups[g]; ++i, ++at)
            if (at >= t.size() || !std::isxdigit(static_cast<unsigned char>(t[at]))) return false;
    }
    return at == t.size();
}

namespace {

class SystemPowerPlan : public PowerPlanControl {
public:
    // The timeout is unused, since the call below returns at once.
    Outcome set_active(const std::string& guid, std::chrono::milliseconds) override {
        PowerPlanResult r = power_plan_set(guid);
        return {r.available, r.message};
    }
};

}  // namespace

PowerPlanControl& system_power_plan() {
    static SystemPowerPlan plan;
    return plan;
}

void open_in_browser(const std::string& address) {
    process::SpawnOptions o;
    o.stdout_mode = "null";
    o.stderr_mode = "null";
    o.close_other_fds = true;
    auto child = std::make_shared<process::Child>(process::spawn({"xdg-open", address}, o));
    // Waiting reaps the child, which would otherwise stay a zombie until this process ends. The
    // shared pointer keeps the Child alive in the detached thread.
    std::thread([child] { child->wait(); }).detach();
}

// F_GETFL fails on a closed descriptor; one open only for reading does not count as usable either.
bool stdout_usable() {
    int fl = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (fl == -1) return false;
    int mode = fl & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

void install_null_sinks_if_missing() {
    // Going upwards matters, as open returns the lowest free number: with 0 and 2 closed, the two
    // opens normally land on 0 and 2 directly. Left closed, a number could go to a file opened
    // later, which would then receive the program's printed output.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int n = ::open("/dev/null", O_RDWR);
        if (n < 0) continue;
        if (n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}

}  // namespace os_layer
