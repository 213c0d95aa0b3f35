// Sanitizer reports of the children a test starts (sanitizer builds). The children run with
// an explicit environment and end in ways that skip the sanitizer's exit status, so their
// reports go to files: the test program names a report folder in its own environment
// (sanitizer::LOG_DIR_ENV), every child carries it on, and after each test a report that
// appeared there fails that test (support/watch/sanitizer_watch.cpp, linked into every suite).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SanitizerReport {
    std::filesystem::path file;
    std::string program;  // the executable's name
    int pid = 0;
    std::string text;     // its first lines
};

// Creates the report folder and names it in the environment; no value outside sanitizer
// builds. Called once when the test program starts.
std::optional<std::filesystem::path> open_sanitizer_report_dir();
// Removes the report folder if no report was left in it.
void close_sanitizer_report_dir();

// Reports written since the last call; each is returned once.
std::vector<SanitizerReport> take_sanitizer_reports();
// Fails the running test once for each new report, naming the program, its pid and the file.
void fail_on_sanitizer_reports();

}  // namespace testsupport
