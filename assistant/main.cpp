#include "assistant/app.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    try {
        zandrel_app::App app(std::vector<std::string>(argv, argv + argc));
        return app.run();
    } catch (const std::exception& e) {
        // An unguarded start-up stage failed: report on standard error, exit 1.
        std::fprintf(stderr, "zandrel-core: fatal error: %s\n", e.what());
        return 1;
    }
}
