// KELVA-AI's console log: every line goes to standard output and, prefixed with the UTC time
// of day in square brackets ("[13:05:09] ..."), to logs/bootstrapper.log in the shared data
// folder. Thread-safe: one mutex guards the file and the console, so lines of the main
// thread and of the console-close handler never interleave. A console that cannot be
// written any more (a closed pipe: KELVA-AI ignores SIGPIPE) is dropped; the file goes on.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace boot {

inline constexpr const char* BOOT_LOG_NAME = "bootstrapper.log";

class BootLog {
public:
    // Opens (appends, close-on-exec) log_path; a file that cannot be opened leaves the
    // console alone, after one line saying so.
    explicit BootLog(const std::filesystem::path& log_path, std::FILE* console = stdout);
    ~BootLog();
    BootLog(const BootLog&) = delete;
    BootLog& operator=(const BootLog&) = delete;

    void line(std::string_view text);
    const std::filesystem::path& path() const { return path_; }

private:
    std::mutex mu_;
    std::filesystem::path path_;
    std::FILE* console_;
    std::FILE* file_ = nullptr;
};

}  // namespace boot
