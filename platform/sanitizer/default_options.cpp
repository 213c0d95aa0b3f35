// Default options of the sanitizer runtimes, linked into every program of a sanitizer build
// (children of tests start with an explicit environment, so no *SAN_OPTIONS reach them; those
// given still win over these). With ZANDREL_SANITIZER_LOG_DIR set, reports go to
// "<dir>/report.<program>.<pid>"; ThreadSanitizer and LeakSanitizer read the project's
// suppressions (scripts/*-suppressions.txt) and keep quiet about the ones they used, so a
// report file always means a finding.
//
// The runtimes call these while they start, before main and before their allocator is ready:
// this file is built without instrumentation, allocates nothing and uses fixed buffers.
#include "platform/sanitizer.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

// The runtimes start before the C library's getenv works: the variable is read from
// /proc/self/environ with plain system calls (the C library's wrappers may be intercepted).
// Empty when unset or unreadable.
const char* early_getenv(const char* name) {
    static char env[1 << 16];
    static std::size_t used = 0;
    static bool read_once = false;
    if (!read_once) {
        read_once = true;
        long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/environ", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "";
        for (;;) {
            long n = ::syscall(SYS_read, fd, env + used, sizeof(env) - 1 - used);
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        ::syscall(SYS_close, fd);
        env[used] = '\0';
    }
    const std::size_t len = std::strlen(name);
    for (std::size_t at = 0; at < used; at += std::strlen(env + at) + 1)
        if (std::strncmp(env + at, name, len) == 0 && env[at + len] == '=') return env + at + len + 1;
    return "";
}

class OptionText {
public:
    // The fixed options and the log folder, put together on the first call.
    const char* once(const char* fixed) {
        if (!built_) add(fixed).add_log_dir();
        built_ = true;
        return buf_;
    }

private:
    OptionText& add(const char* text) {
        std::size_t n = std::strlen(text);
        if (used_ + n + 1 >= sizeof(buf_)) return *this;  // too long: dropped rather than cut
        std::memcpy(buf_ + used_, text, n);
        used_ += n;
        buf_[used_] = '\0';
        return *this;
    }
    // ":log_path=<dir>/report:log_exe_name=1" when the folder is named.
    OptionText& add_log_dir() {
        const char* dir = early_getenv(sanitizer::LOG_DIR_ENV);
        if (!*dir || std::strchr(dir, ':')) return *this;  // ':' separates options
        return add(":log_path=").add(dir).add("/report:log_exe_name=1");
    }

    char buf_[4096] = {};
    std::size_t used_ = 0;
    bool built_ = false;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
    static OptionText t;  // constant-initialised: no guard, no allocation
    return t.once("detect_leaks=1");
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    static OptionText t;
    return t.once("report_objects=0:print_suppressions=0:suppressions=" ZANDREL_LSAN_SUPPRESSIONS);
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    static OptionText t;
    return t.once("print_stacktrace=1");
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    static OptionText t;
    return t.once("second_deadlock_stack=1:print_suppressions=0:suppressions=" ZANDREL_TSAN_SUPPRESSIONS);
}

}  // extern "C"
