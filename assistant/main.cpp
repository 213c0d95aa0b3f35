#include "assistant/app.h"
#include "platform/sanitizer.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// The start-up model probe may still be waiting for a server: end without running static
// destructors under its feet (the App and the logger tree are already closed). A sanitizer
// build runs the leak check first, which the fast exit would skip.
[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    sanitizer::check_leaks_before_fast_exit();
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    int code = 0;
    try {
        zandrel_app::App app(std::vector<std::string>(argv, argv + argc));
        code = app.run();
    } catch (const std::exception& e) {
        // An unguarded start-up stage failed: report on standard error, exit 1.
        std::fprintf(stderr, "zandrel-core: fatal error: %s\n", e.what());
        code = 1;
    }
    finish(code);
}
