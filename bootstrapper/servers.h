// The loopback servers KELVA-AI prepares: llama-server for the language models,
// whisper-server for speech-to-text and SearXNG for web search. Each is started with its
// output in logs/<stem>.out.log and logs/<stem>.err.log of the shared data folder (fresh per
// launch), then waited for until its readiness URL answers 200. One that does not become
// ready is stopped and the end of its logs is shown; the launch goes on without it.
// Not thread-safe: used from the main thread (the Children list it fills is).
#pragma once

#include "bootstrapper/children.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace boot {

namespace fs = std::filesystem;

inline constexpr int LLAMA_FIRST_PORT = 8080;
// Also where zandrel-core looks for speech when it is given no --whisper-url.
inline constexpr int WHISPER_FIRST_PORT = 8082;
inline constexpr int SEARXNG_FIRST_PORT = 8888;
inline constexpr int PORTS_TRIED = 50;
// Starts of one server on successive ports when each ends on a port that turns out taken.
inline constexpr int PORT_ATTEMPTS = 3;
inline constexpr int TAIL_LINES = 15;
inline constexpr std::chrono::seconds LLAMA_READY_LIMIT{180};
inline constexpr std::chrono::seconds OTHER_READY_LIMIT{60};

// A server to start: what it is called in the log, its log file stem, its command line
// (the port goes in with {port}), environment additions and readiness path.
struct ServerSpec {
    std::string name;
    std::string log_stem;
    std::vector<std::string> argv;  // "{port}" is replaced by the chosen port
    std::map<std::string, std::string> env;
    std::optional<fs::path> cwd;
    std::string ready_path;
    int first_port = 0;
    // Ports this server never takes though they are free: another server's address that
    // zandrel-core would look for there.
    std::set<int> keep_free;
    std::chrono::milliseconds ready_limit{LLAMA_READY_LIMIT};
    // Run with the chosen port just before the start; an exception stops the start, its
    // text in the line that says so.
    std::function<void(int port)> prepare;
};

struct StartedServer {
    std::string name;
    std::string base_url;  // "http://127.0.0.1:<port>"
    int port = 0;
    Children::Id id = 0;
    fs::path out_log, err_log;
    bool ready = false;
    bool reported_down = false;
};

using Say = std::function<void(const std::string&)>;

class ServerStarter {
public:
    ServerStarter(Children& children, fs::path logs_dir, Say say, const std::atomic<bool>& stop_requested)
        : children_(children), logs_dir_(std::move(logs_dir)), say_(std::move(say)), stop_(stop_requested) {}

    // Picks the first free port from spec.first_port (skipping ports already handed out and
    // those its ServerSpec keeps free) and starts the server without waiting. No value, after a
    // line saying why, when no port is free or the program cannot be started; none, silently,
    // once a stop is requested.
    std::optional<StartedServer> start(const ServerSpec& spec);
    // Waits until the server answers 200 on its readiness path, ends, or its limit passes
    // (or a stop is requested). A server that is not ready is stopped and its log tail shown.
    // One that ends early because another program took its port (a listener holds it now, or
    // the server's output says its bind failed) is started again on the next free port (server
    // then describes that start); one that merely crashed is reported once.
    bool wait_ready(StartedServer& server, const ServerSpec& spec);

private:
    enum class WaitEnd { Ready, Ended, GaveUp };
    WaitEnd wait_once(StartedServer& server, const ServerSpec& spec);
    std::optional<int> free_port(const ServerSpec& spec);
    bool lost_its_port(const StartedServer& server);
    void show_tail(const StartedServer& server);

    Children& children_;
    fs::path logs_dir_;
    Say say_;
    const std::atomic<bool>& stop_;
    std::set<int> taken_;
};

// The server specs for this launch.
ServerSpec llama_spec(const fs::path& program, const fs::path& model, const std::string& role, int first_port);
ServerSpec whisper_spec(const fs::path& program, const fs::path& model);
ServerSpec searxng_spec(const fs::path& searxng_dir);

// The first whisper model ("ggml-*.bin") in the models folder by lower-cased name.
std::optional<fs::path> find_whisper_model(const fs::path& models_dir);
// SearXNG's folder under the shared data folder, when its interpreter and settings are there.
std::optional<fs::path> find_searxng(const fs::path& data_dir);

// The platform's metasearch package (Debian's searx): its web application module and the
// settings it ships (with its engine list).
struct SearxPackage {
    fs::path python = "/usr/bin/python3";
    fs::path module = "/usr/lib/python3/dist-packages/searx/webapp.py";
    fs::path settings = "/usr/share/doc/searx/examples/settings.yml";
    bool installed() const;
    fs::path engines_dir() const { return module.parent_path() / "engines"; }
};
// KELVA-AI's own settings for the package, <data>/searx/settings.yml.
fs::path searx_settings_path(const fs::path& data_dir);
// The engine modules in the package's engine folder that fetch from the network when the
// server starts (those with an init function), by module name.
std::set<std::string> engines_fetching_at_start(const fs::path& engines_dir);
// Writes the settings when missing: the package's own (engine list included) with a secret
// key made once, loopback only, JSON output on; owner-only, as it holds the key. On every
// call the server's port and bind address are set for this launch, and every engine whose
// module fetches at start is made inactive unless its entry says otherwise, so that only
// searches leave the machine; the rest stays as the user left it. Throws
// std::runtime_error (or a file-system error) when it cannot.
void prepare_searx_settings(const SearxPackage& package, const fs::path& settings, int port);
ServerSpec searx_package_spec(const SearxPackage& package, const fs::path& settings);

}  // namespace boot
