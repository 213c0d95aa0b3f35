/*
 * Implements the helpers that set up, drive and observe processes in tests. One part prepares
 * surroundings: folders, environment variables, files and inode flags, undone by guard objects
 * where a type exists for it. The other part learns what threads and processes are doing by
 * reading /proc, since the kernel offers no simple event for states such as being blocked on a
 * lock. These waits poll with a short sleep against a steady-clock deadline, so a stuck process
 * ends the wait and not the test run.
 */
#include "support/test_support.h"

#include "platform/text.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "zandrel-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and templ then holds the real name.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned. A variable that was unset leaves old_ empty, which the destructor tells apart from
    // one set to an empty string. Guards for the same name must therefore end in reverse order of
    // creation.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

fs::path source_dir() { return ZANDREL_SOURCE_DIR; }
fs::path binary_dir() { return ZANDREL_BINARY_DIR; }
fs::path third_party_dir() { return ZANDREL_THIRD_PARTY_DIR; }

std::map<std::string, std::string> isolated_core_env(const fs::path& home) {
    return {{"HOME", home.string()},
            {"APPDATA", (home / "appdata").string()},
            {"USERPROFILE", (home / "profile").string()},
            {"PROGRAMDATA", (home / "programdata").string()},
            {"XDG_CONFIG_HOME", (home / "xdg").string()},
            // Nothing listens on port 9 of loopback: the assistant starts offline.
            {"KELVA_NET_PROBE_ADDR", "127.0.0.1:9"},
            // The location lookup goes to a closed loopback port, never outside.
            {"ZANDREL_GEO_URL", "http://127.0.0.1:9"},
            {"PATH", "/usr/bin:/bin"}};
}

process::RunResult run_core_text_prompt(const fs::path& home, const std::string& input) {
    process::SpawnOptions opt;
    opt.env = isolated_core_env(home);
    opt.cwd = home;
    return process::run({(binary_dir() / "assistant" / "zandrel-core").string(), "-i"}, std::chrono::seconds(90), input,
                        opt);
}

void write_text(const fs::path& p, const std::string& data) {
    // A bare file name has no parent folder to create.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << data;
    if (!f) throw std::runtime_error("write failed: " + p.string());
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // Only a failed open throws here; an empty file gives an empty string.
    if (!f) throw std::runtime_error("read failed: " + p.string());
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool set_inode_flags(const fs::path& p, int flags, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int now = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    if (ok) {
        // The current flags are read first and only the requested bits change, so other attributes
        // of the inode survive.
        now = on ? (now | flags) : (now & ~flags);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    }
    ::close(fd);
    return ok;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    if (what.empty()) return 0;
    std::size_t n = 0;
    // Moving on by one character, not by the length of the match, is what counts overlaps: "aa" in
    // "aaa" is found at 0 and at 1, giving 2.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::optional<int> signal_until_exit(process::Child& child, int sig, std::chrono::milliseconds every,
                                     std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        ::kill(child.pid(), sig);
        // The wait for an exit also paces the signals, so an exit is noticed without sleeping out
        // the interval.
        if (auto code = child.wait(every)) return code;
    }
    child.kill();
    // Reaps the killed child so that no zombie stays behind.
    child.wait();
    return std::nullopt;
}

namespace {

// Yields an empty list when the folder does not exist yet, and stops at the first iteration error
// without throwing. Sorting is needed because directory order is unspecified.
std::vector<std::string> matching_names(const fs::path& dir, const std::function<bool(std::string_view)>& accept) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (accept(it->path().filename().string())) out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The folder must hold no accepted name beforehand, or the first round would report that file as
// left behind. A round also ends when the writer exits by itself or after 60 seconds.
std::vector<std::string> kill_while_writing(const std::vector<std::string>& argv, const fs::path& dir,
                                            const std::function<bool(std::string_view)>& is_temp, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        process::Child writer = process::spawn(argv);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (matching_names(dir, is_temp).empty() && writer.running() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        writer.kill();
        // Waiting for the exit before listing matters: until then the writer might still rename or
        // remove its temporary file.
        writer.wait();
        if (auto left = matching_names(dir, is_temp); !left.empty()) return left;
    }
    return {};
}

int this_thread_id() { return static_cast<int>(::syscall(SYS_gettid)); }

std::optional<std::uint64_t> bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // Each line of the file is a name with its colon and a number, so key and value are read in
    // pairs.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return std::nullopt;
}

void wait_until_thread_sleeps(int tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream in(stat);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The last ") " is searched because the command name may itself contain one: in "42 (a) b)
        // S 1" the letter two places after the last match is S.
        auto close = all.rfind(") ");  // the state letter follows the command name
        if (close != std::string::npos && close + 2 < all.size() && (all[close + 2] == 'S' || all[close + 2] == 'D'))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool wait_for_flock_waiter(const fs::path& file, std::chrono::milliseconds timeout) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    // The colon and the space bound the number, so inode 567 matches neither 5678 nor 1567.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // Checking before looking at the clock gives at least one look even with a zero time-out.
    do {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
}

namespace {

// State letter and process group of /proc/<pid>/stat; state 0 when the process is gone.
std::pair<char, int> proc_state(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string all;
    try {
        all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {0, 0};  // it exited between the open and the read (ESRCH)
    }
    auto close = all.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) return {0, 0};
    // Parsing starts after the name: "42 (x) S 1 40" leaves " S 1 40", which gives state S, parent
    // 1 and group 40.
    std::istringstream rest(all.substr(close + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) return {0, 0};
    return {state, pgrp};
}

}  // namespace

std::vector<int> live_group_members(int pgid) {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Folders in /proc with purely numeric names are processes; this also makes the later
        // std::stoi valid.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto [state, pgrp] = proc_state(name);
        // A process may exit between the listing and the read; its state is then 0 and it is left
        // out.
        if (state && state != 'Z' && state != 'X' && pgrp == pgid) out.push_back(std::stoi(name));
    }
    return out;
}

bool wait_until_exited(int pid, std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    do {
        char state = proc_state(std::to_string(pid)).first;
        if (state == 0 || state == 'Z' || state == 'X') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
}

SleepingStandIns::~SleepingStandIns() {
    std::error_code ec;
    if (!fs::exists(pid_file_, ec)) return;
    for (const auto& pid : text::split(read_text(pid_file_), "\n")) {
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const fs::path cmdline = "/proc/" + pid + "/cmdline";
        // A stand-in records its pid just before it becomes the sleep: give it that step.
        auto sleeping = [&] { return fs::exists(cmdline, ec) && text::starts_with(read_text(cmdline), "sleep"); };
        // Ends as soon as the process has become the sleep or is gone, so an id that has already
        // exited costs no waiting.
        eventually([&] { return sleeping() || !fs::exists(cmdline, ec); }, std::chrono::seconds(10));
        // Asked again because the wait also ends for a vanished process or at its time limit, and
        // neither may lead to a kill.
        if (sleeping()) ::kill(std::stoi(pid), SIGKILL);
    }
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once and gets a last try after
    // the final sleep.
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The paths are placed inside single quotes in the script, so neither may contain a single quote.
// The script's exit code is that of the program.
fs::path write_wrapper_script(const fs::path& dir, const std::string& program, const fs::path& leader_pid_file) {
    const fs::path script = dir / "bridge-wrapper.sh";
    // The last line keeps the shell from replacing itself with the program.
    write_text(script, "#!/bin/sh\necho $$ > '" + leader_pid_file.string() + "'\n'" + program + "' \"$@\"\nexit $?\n");
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    return script;
}

}  // namespace testsupport
