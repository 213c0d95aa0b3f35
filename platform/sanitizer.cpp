/*
 * Calls into the sanitizer runtimes sit behind build checks, so a plain build compiles these
 * functions to nothing.
 */
#include "platform/sanitizer.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
// Exported by the ThreadSanitizer runtime; its public header does not declare them.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace sanitizer {

void pass_on_report_dir(std::map<std::string, std::string>& child_env) {
    if constexpr (!active()) return;
    // emplace keeps a value already present in child_env; an unset or empty variable adds nothing.
    if (const char* dir = std::getenv(LOG_DIR_ENV); dir && *dir) child_env.emplace(LOG_DIR_ENV, dir);
}

void check_leaks_before_fast_exit() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
}

UncheckedAccesses::UncheckedAccesses() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
#endif
}

UncheckedAccesses::~UncheckedAccesses() {
#if defined(__SANITIZE_THREAD__)
    // Acts on the calling thread, so the object must end on the thread that created it.
    __tsan_ignore_thread_end();
#endif
}

}  // namespace sanitizer
