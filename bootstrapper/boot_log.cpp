/*
 * Writes each line to the console and to an appended log file, either of which may be absent
 * without stopping the other.
 */
#include "bootstrapper/boot_log.h"

#include "platform/clock.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace boot {

BootLog::BootLog(const std::filesystem::path& log_path, std::FILE* console) : path_(log_path), console_(console) {
    std::error_code ec;
    // The error is ignored here because a missing folder makes the fopen below fail, which is
    // reported.
    std::filesystem::create_directories(log_path.parent_path(), ec);
    file_ = std::fopen(log_path.c_str(), "ae");
    if (!file_) {
        // Copied at once: the writes inside line() may change errno.
        std::string why = std::strerror(errno);
        line("Cannot write " + log_path.string() + ": " + why + " (console only)");
    }
}

BootLog::~BootLog() {
    if (file_) std::fclose(file_);
}

void BootLog::line(std::string_view text) {
    // Taken before the lock, so stamps of two threads may be slightly out of order in the file.
    std::string stamp = "[" + clock_util::strftime_utc("%H:%M:%S") + "] ";
    std::lock_guard lock(mu_);
    if (console_) {
        std::fwrite(text.data(), 1, text.size(), console_);
        std::fputc('\n', console_);
        // A closed console (a pipe whose reader went away) is written no more; the log
        // file goes on.
        if (std::fflush(console_) != 0 || std::ferror(console_)) console_ = nullptr;
    }
    if (file_) {
        std::fputs(stamp.c_str(), file_);
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fputc('\n', file_);
        // Flushed per line so that the last lines are in the file even if the process is killed.
        std::fflush(file_);
    }
}

}  // namespace boot
