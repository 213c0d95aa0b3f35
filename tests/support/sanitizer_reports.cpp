/*
 * Gives the test program one folder for its children's sanitizer reports and turns each new file
 * there into a test failure. Opening creates the folder and exports its path, which has to happen
 * before the children start. Each later call works on the same process-wide record of the folder
 * and of the files already returned, under its mutex.
 */
#include "support/sanitizer_reports.h"

#include "platform/sanitizer.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Caps how much of a report is copied into the failure message; the file itself stays whole.
constexpr int kReportLines = 60;

struct ReportDir {
    std::mutex mu;
    std::optional<fs::path> path;
    std::set<fs::path> seen;
};

// A local static is built on first use, so callers do not depend on the initialisation order of
// globals in other source files.
ReportDir& report_dir() {
    static ReportDir d;
    return d;
}

// A folder below the one already named (a CI run collecting every report), else below temp.
fs::path make_folder() {
    const char* outer = std::getenv(sanitizer::LOG_DIR_ENV);
    fs::path base = outer && *outer ? fs::path(outer) : fs::temp_directory_path();
    fs::create_directories(base);
    // mkdtemp overwrites the X characters in place, hence the mutable string, which afterwards
    // holds the real path.
    std::string templ = (base / "sanitizer-reports-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    return templ;
}

// "report.<program>.<pid>"
SanitizerReport read_report(const fs::path& file) {
    SanitizerReport r;
    r.file = file;
    std::string name = file.filename().string();
    // The outer dots delimit the program, so its name may contain dots: "report.foo.bar.42" gives
    // "foo.bar" and 42. With fewer than two dots the program stays empty and the pid 0.
    auto first = name.find('.');
    auto last = name.rfind('.');
    if (first != std::string::npos && last > first) {
        r.program = name.substr(first + 1, last - first - 1);
        r.pid = std::atoi(name.c_str() + last + 1);
    }
    std::ifstream in(file);
    std::string line;
    for (int i = 0; i < kReportLines && std::getline(in, line); ++i) r.text += line + "\n";
    return r;
}

}  // namespace

std::optional<fs::path> open_sanitizer_report_dir() {
    if constexpr (!sanitizer::active()) return std::nullopt;
    ReportDir& d = report_dir();
    std::lock_guard lock(d.mu);
    // A repeated call keeps the first folder and does not touch the environment again.
    if (!d.path) {
        d.path = make_folder();
        ::setenv(sanitizer::LOG_DIR_ENV, d.path->c_str(), 1);
    }
    return d.path;
}

void close_sanitizer_report_dir() {
    ReportDir& d = report_dir();
    std::lock_guard lock(d.mu);
    if (!d.path) return;
    std::error_code ec;
    fs::remove(*d.path, ec);  // only when empty: reports stay for a look afterwards
}

std::vector<SanitizerReport> take_sanitizer_reports() {
    std::vector<SanitizerReport> out;
    ReportDir& d = report_dir();
    std::lock_guard lock(d.mu);
    if (!d.path) return out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*d.path, ec)) {
        // insert reports false for a path already in the set, which is what makes each report come
        // out once.
        if (!e.is_regular_file() || !d.seen.insert(e.path()).second) continue;
        out.push_back(read_report(e.path()));
    }
    return out;
}

void fail_on_sanitizer_reports() {
    for (const auto& r : take_sanitizer_reports())
        ADD_FAILURE() << "sanitizer report of child " << r.program << " (pid " << r.pid << "): " << r.file.string()
                      << "\n" << r.text;
}

}  // namespace testsupport
