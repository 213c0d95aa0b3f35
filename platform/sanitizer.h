// What a sanitizer build (AddressSanitizer with UndefinedBehaviorSanitizer, or
// ThreadSanitizer) adds to the programs: where the reports of a child go, and LeakSanitizer's
// check before a fast exit. In other builds every function here does nothing.
//
// Each program of a sanitizer build carries its own default options (sanitizer/
// default_options.cpp): reports go to "<dir>/report.<program>.<pid>" when LOG_DIR_ENV names
// a folder, else to standard error.
#pragma once

#include <map>
#include <string>

namespace sanitizer {

// The folder for the reports of this process and its children (set by the test support).
inline constexpr const char* LOG_DIR_ENV = "ZANDREL_SANITIZER_LOG_DIR";

// Built with a sanitizer?
constexpr bool active() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// Adds LOG_DIR_ENV from our own environment to a child's explicit one (sanitizer builds only),
// so that children of children report to the same folder.
void pass_on_report_dir(std::map<std::string, std::string>& child_env);

// LeakSanitizer's check at exit, run now: std::_Exit skips it. A leak ends the process with
// the sanitizer's exit code.
void check_leaks_before_fast_exit();

// While one lives, ThreadSanitizer does not look at this thread's memory accesses (other
// builds: nothing). For reading a buffer that a prebuilt library's own threads filled and
// handed back through synchronisation the checker cannot see: each read would otherwise be a
// race report, suppressed but costly enough to stall the thread.
class UncheckedAccesses {
public:
    UncheckedAccesses();
    ~UncheckedAccesses();
    UncheckedAccesses(const UncheckedAccesses&) = delete;
    UncheckedAccesses& operator=(const UncheckedAccesses&) = delete;
};

}  // namespace sanitizer
