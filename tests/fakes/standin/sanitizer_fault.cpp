// Does what the sanitizers report, on purpose (sanitizer builds only):
//   leak            loses a block and ends normally (LeakSanitizer at exit)
//   leak-fast-exit  loses a block and ends with std::_Exit after the leak check, as zandrel-core does
//   race            writes one variable from two threads with nothing ordering them
#include "platform/sanitizer.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void* volatile lost = nullptr;
int shared = 0;

void lose_a_block() {
    lost = std::malloc(64);
    lost = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "leak") == 0) {
        lose_a_block();
        return 0;
    }
    if (std::strcmp(mode, "leak-fast-exit") == 0) {
        lose_a_block();
        sanitizer::check_leaks_before_fast_exit();
        std::_Exit(0);
    }
    if (std::strcmp(mode, "race") == 0) {
        std::thread a([] { shared = 1; });
        std::thread b([] { shared = 2; });
        a.join();
        b.join();
        return shared == 3 ? 1 : 0;  // read, so the stores stay
    }
    return 2;
}
