#include "bootstrapper/boot_cli.h"
#include "bootstrapper/boot_paths.h"
#include "bootstrapper/launcher.h"
#include "platform/os_layer.h"
#include "zandrel_version.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A console that closes (a pipe whose reader ended) must not end KELVA-AI before it has
    // stopped its servers: writes then fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    auto parsed = boot::parse_args(std::vector<std::string>(argv, argv + argc));
    if (!parsed.args) {
        std::fputs(parsed.err.c_str(), stderr);
        return 2;
    }
    if (parsed.args->help) {
        std::fputs(boot::usage_text().c_str(), stdout);
        return 0;
    }
    if (parsed.args->version) {
        std::printf("KELVA-AI %s\n", zandrel_version::BUILD_TAG);
        return 0;
    }
    boot::LaunchOptions opt;
    opt.tier = parsed.args->tier;
    opt.program_dir = boot::program_dir();
    opt.data_dir = boot::shared_data_dir(opt.program_dir, boot::read_branding(opt.program_dir));
    if (auto m = os_layer::getenv("ZANDREL_MODEL"); m && !m->empty()) opt.model_override = std::filesystem::path(*m);

    boot::Launcher launcher(opt);
    // Declared after the launcher it calls: removed (waiting for a call in flight) first.
    os_layer::ConsoleCtrlHandler on_close([&launcher](int sig) { launcher.request_stop(sig); });
    if (!on_close.installed())
        launcher.log().line("Warning: cannot watch for the console closing; stop KELVA-AI with Ctrl+C only.");
    return launcher.run();
}
