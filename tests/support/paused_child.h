// A forked child held at a point of its work while the test looks around: the child calls
// pause(note) there, the parent reads the note with wait_paused(), then lets it go on with
// resume() or ends it with kill().
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

class PausedChild {
public:
    // Runs work in a forked child, which exits with work's result (1 when it throws).
    explicit PausedChild(const std::function<int(PausedChild&)>& work) {
        if (::pipe(paused_) != 0 || ::pipe(go_) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ != 0) {
            close_fd(paused_[1]);
            close_fd(go_[0]);
            return;
        }
        close_fd(paused_[0]);
        close_fd(go_[1]);
        int code = 1;
        try {
            code = work(*this);
        } catch (...) {
        }
        ::_exit(code);
    }
    ~PausedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int* fd : {&paused_[0], &paused_[1], &go_[0], &go_[1]}) close_fd(*fd);
    }
    PausedChild(const PausedChild&) = delete;
    PausedChild& operator=(const PausedChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // In the child: tells the parent `note` (one line) and waits until it resumes.
    void pause(const std::string& note) {
        const std::string line = note + "\n";
        if (::write(paused_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
        char go;
        if (::read(go_[0], &go, 1) != 1) ::_exit(4);
    }

    // In the parent: the note of the child's pause; none when the child ended first.
    std::optional<std::string> wait_paused() {
        std::string note;
        for (char ch; ::read(paused_[0], &ch, 1) == 1;) {
            if (ch == '\n') return note;
            note += ch;
        }
        return std::nullopt;
    }

    // The go-ahead; a child that did not pause yet goes on at its pause.
    void resume() {
        if (go_[1] >= 0) (void)!::write(go_[1], "g", 1);
        close_fd(go_[1]);
    }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

    // The child's wait status once it has ended; none when it could not be reaped. A child
    // still paused sees its go-ahead end and exits with 4.
    std::optional<int> wait() {
        close_fd(go_[1]);
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        pid_ = -1;
        return status;
    }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int paused_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace testsupport
