#include "support/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

// The display number line that -displayfd writes, read with a deadline.
std::string read_display_number(int fd) {
    std::string got;
    for (int waited = 0; waited < 60000;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        waited += 100;
        if (r <= 0) continue;
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find('\n') != std::string::npos) return got.substr(0, got.find('\n'));
    }
    throw std::runtime_error("Xvfb did not report a display");
}

}  // namespace

XvfbServer::XvfbServer() {
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    process::SpawnOptions opts;
    opts.stdout_mode = "pipe";
    opts.stderr_mode = "null";
    child_ = process::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                            opts);
    display_ = ":" + read_display_number(child_.stdout_fd());
    ::setenv("DISPLAY", display_.c_str(), 1);
}

XvfbServer::~XvfbServer() {
    child_.terminate();
    child_.wait(std::chrono::milliseconds(5000));
    if (old_display_) ::setenv("DISPLAY", old_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
}

}  // namespace testsupport

// Leak checking in the sanitizer build of every window test (a test that starts an X server
// links this file): the font libraries under Tk keep process-wide caches that they never
// free; everything of ours is still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
