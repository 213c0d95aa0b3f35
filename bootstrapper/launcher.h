// One launch of KELVA-AI: choose the tier and models, start the loopback servers and wait
// until they are ready, start zandrel-core from its own folder with their addresses, poll it
// every 500 ms, and when it ends (or the console closes: SIGINT, SIGTERM, SIGHUP) stop every
// server this launch started and nothing else.
//
// A server that cannot start or become ready is left out: zandrel-core starts without it.
// Web search runs SearXNG from the shared data folder, else the platform's searx package.
// The console-close handler runs on a thread of its own; it only asks the children to stop
// (through the guarded child list) and wakes the main thread, which does the waiting.
#pragma once

#include "bootstrapper/boot_log.h"
#include "bootstrapper/children.h"
#include "bootstrapper/model_choice.h"
#include "bootstrapper/servers.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace boot {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds CORE_POLL{500};
inline constexpr std::chrono::seconds CORE_STOP_GRACE{20};
inline constexpr std::chrono::seconds SERVER_STOP_GRACE{10};

struct LaunchOptions {
    std::optional<std::string> tier;          // command-line choice
    std::optional<fs::path> model_override;  // ZANDREL_MODEL
    fs::path program_dir;                    // where zandrel-core and whisper-server are
    fs::path data_dir;                       // the shared data folder
};

class Launcher {
public:
    explicit Launcher(LaunchOptions options);
    ~Launcher();

    // The whole launch; returns the exit code of KELVA-AI.
    int run();
    // From the console-close handler (any thread): stop the children, end the launch.
    void request_stop(int signal);

    BootLog& log() { return *log_; }

private:
    struct Urls {
        std::string llm, llm_small, whisper, searxng;
    };

    void say(const std::string& line);
    ModelPlan choose_models();
    void start_llm_servers(const ModelPlan& plan);
    void start_whisper();
    void start_searxng();
    void wait_until_ready();
    Urls collect_urls(ModelPlan& plan);
    std::optional<Children::Id> start_core(const ModelPlan& plan, const Urls& urls);
    int supervise_core(Children::Id core);
    void report_servers_that_ended();
    void stop_servers();

    struct Pending {
        ServerSpec spec;
        StartedServer server;
        std::string role;  // "large", "small", "whisper", "searxng"
    };

    LaunchOptions opt_;
    std::unique_ptr<BootLog> log_;
    Children children_;
    std::atomic<bool> stop_requested_{false};
    std::mutex wake_mu_;
    std::condition_variable wake_;
    ServerStarter starter_;
    std::vector<Pending> servers_;
    std::atomic<long> core_id_{-1};  // set once zandrel-core is in the child list
    std::atomic<bool> core_stop_passed_{false};  // zandrel-core got the stop while it ran
};

}  // namespace boot
