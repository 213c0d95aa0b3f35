/*
 * Finds a llama-server that already serves the wanted model or spawns one, polls its /health, and
 * stops it with rising force. Reuse asks each port for its model list and then checks who owns the
 * listener; a spawned server writes to a log whose tail can be reported after a failure. The pid
 * file in the logs folder is the shared state: it is written with process id and start time once a
 * server runs, and a later call acts on it only while both still match a running llama-server.
 */
#include "indexer/llama_server_control.h"

#include "indexer/indexer_folders.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/loopback_ports.h"
#include "platform/shared_data.h"
#include "platform/text.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace tallowmere {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds ms(double secs) { return std::chrono::milliseconds(static_cast<long long>(secs * 1000)); }

// The ids of a /v1/models answer in reply order; no value when the body is not that shape.
std::optional<std::vector<std::string>> model_ids(const std::string& body) {
    // A body without "data" counts as a server with no models, while a wrong type anywhere rejects
    // the whole answer. An entry without a text id still takes its place as an empty name.
    auto doc = json_text::try_parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    std::vector<std::string> ids;
    if (!doc->contains("data")) return ids;
    const Json& data = (*doc)["data"];
    if (!data.is_array()) return std::nullopt;
    for (const Json& m : data) {
        if (!m.is_object()) return std::nullopt;
        ids.push_back(m.contains("id") && m["id"].is_string() ? m["id"].get<std::string>() : std::string());
    }
    return ids;
}

// Compares file names only, so the same model file served from another folder also matches.
bool serves(const std::vector<std::string>& ids, const std::string& wanted) {
    for (const auto& id : ids)
        if (shared_data::model_file_name(id) == wanted) return true;
    return false;
}

}  // namespace

std::vector<int> default_warm_ports() {
    std::vector<int> ports;
    for (int p = WARM_FIRST_PORT; p <= WARM_LAST_PORT; ++p) ports.push_back(p);
    return ports;
}

std::string base_url_for(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Ports are asked one after another in the given order and the first match wins, so several
// unresponsive ports add up their timeouts.
std::optional<std::string> find_warm_server(const fs::path& model, const std::vector<int>& ports) {
    const std::string wanted = model.filename().string();
    for (int port : ports) {
        std::string base = base_url_for(port);
        http::Request req;
        req.url = base + "/v1/models";
        req.connect_timeout = req.total_timeout = ms(MODELS_TIMEOUT_SECS);
        http::HttpSession session;
        auto r = session.request(req);
        // A port where nothing listens is the ordinary case here, so it is passed over without a
        // log line.
        if (r.error_kind != http::ErrorKind::None || r.status != 200) continue;
        auto ids = model_ids(r.body);
        if (!ids || !serves(*ids, wanted)) continue;
        // Ownership is checked last, so the log line below appears only for a server that would
        // otherwise have been reused.
        if (!loopback_ports::listened_to_only_by(port, ::getuid())) {
            indexer_log().info(text::format("Not reusing llama-server on %s: it is not run by this user.", base.c_str()));
            continue;
        }
        // The list has at least one entry here, because serves found a match in it; front() relies
        // on that.
        indexer_log().info(
            text::format("Reusing existing llama-server on %s (model %s).", base.c_str(), ids->front().c_str()));
        return base;
    }
    return std::nullopt;
}

// With the default start of 8080 and a count of 50, the ports tried are 8080 to 8129.
std::optional<int> find_free_port(int start) { return loopback_ports::first_bindable(start, FREE_PORT_COUNT); }

process::Child start_llama_server(const fs::path& llama_dir, const fs::path& model_path, int port,
                                  const fs::path& logs_dir, bool use_gpu) {
    std::vector<std::string> argv = {shared_data::llama_server_program(llama_dir).string(),
                                     "-m", model_path.string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "-c", CONTEXT_SIZE, "--jinja"};
    // Without the GPU the option is left out altogether; the log line below then shows 0.
    if (use_gpu) argv.insert(argv.end(), {"-ngl", GPU_LAYERS});
    fs::path log = logs_dir / LLAMA_LOG_NAME;
    fs_util::append_file(log, "");  // a log that cannot be opened fails here, with its reason
    indexer_log().info(text::format("Spawning llama-server (port %d, ngl=%s)", port, use_gpu ? GPU_LAYERS : "0"));
    process::SpawnOptions opts;
    // Both streams go to the same file, so log_llama_tail sees errors and normal output together.
    opts.stdout_mode = log.string();
    opts.stderr_mode = log.string();
    // Otherwise the long-lived server could keep the indexer's own open files and sockets alive.
    opts.close_other_fds = true;
    return process::spawn(argv, opts);
}

// With a null proc the exit test is false each time, so only an answer or the timeout ends the
// wait.
bool wait_for_health(const std::string& base_url, double timeout, process::Child* proc) {
    return wait_for_health(base_url, timeout, [proc] { return proc && !proc->running(); });
}

// The time is tested only between rounds, so a call may overrun by one request and one pause,
// about 7 seconds. A timeout of 0 returns false without a single request.
bool wait_for_health(const std::string& base_url, double timeout, const std::function<bool()>& exited) {
    const auto start = Clock::now();
    while (Clock::now() - start < ms(timeout)) {
        // Tested before the request, so that a dead server ends the wait at once and another
        // program answering on its port is not taken for it.
        if (exited()) return false;
        if (http::get(base_url + "/health", ms(HEALTH_TIMEOUT_SECS)).status == 200) return true;
        std::this_thread::sleep_for(ms(HEALTH_PAUSE_SECS));
    }
    return false;
}

void log_llama_tail(const fs::path& log_path, int n) {
    auto& log = indexer_log();
    try {
        auto lines = text::splitlines(text::sanitize_utf8(fs_util::read_file(log_path)));
        if (lines.empty()) {
            log.error("llama-server log is empty: " + log_path.string());
            return;
        }
        log.error(text::format("Last %d lines of %s:", n, log_path.string().c_str()));
        // The comparison keeps the unsigned subtraction from wrapping: 40 lines with n = 15 start
        // at index 25, while 3 lines start at 0.
        std::size_t first = lines.size() > static_cast<std::size_t>(n) ? lines.size() - static_cast<std::size_t>(n) : 0;
        for (std::size_t i = first; i < lines.size(); ++i) log.error("  | " + lines[i]);
    } catch (const std::exception& e) {
        log.error(text::format("Could not read llama-server log %s: %s", log_path.string().c_str(), e.what()));
    }
}

// May block for up to 25 seconds, 15 after the polite request and 10 after the kill.
void kill_llama_server(process::Child* proc) {
    if (!proc || !proc->running()) return;
    proc->terminate();
    if (!proc->wait(std::chrono::seconds(15))) {
        proc->kill();
        if (!proc->wait(std::chrono::seconds(10))) {
            indexer_log().warning("Could not stop llama-server process.");
            return;
        }
    }
    indexer_log().info("llama-server stopped.");
}

void record_own_server(const fs::path& logs_dir, int pid) {
    // The start time with the id: an id alone may pass to another process after a reboot.
    const auto started = process::start_time(pid).value_or(0);
    try {
        fs_util::atomic_write(logs_dir / LLAMA_PID_NAME, text::format("%d %llu\n", pid, started));
    } catch (const fs_util::FileError& e) {
        // The server runs already: the night goes on; only a killed night would leave it up.
        indexer_log().warning(std::string("Could not record the llama-server's process id: ") + e.what());
    }
}

// The error code keeps a failed removal from throwing, and a file that is already gone is no
// error.
void forget_own_server(const fs::path& logs_dir) {
    std::error_code ec;
    fs::remove(logs_dir / LLAMA_PID_NAME, ec);
}

namespace {

// The recorded process id when that very process (same start time) still runs llama-server.
std::optional<int> recorded_server(const std::string& record, const fs::path& llama_dir) {
    auto parts = text::split(text::strip(record), " ");
    long long pid = 0, started = 0;
    // Ids of 1 and below are refused because they name the init process or, for signals, whole
    // process groups.
    if (parts.size() != 2 || !text::parse_int(parts[0], pid) || !text::parse_int(parts[1], started) || pid <= 1 ||
        pid > INT32_MAX || started <= 0)
        return std::nullopt;
    const int id = static_cast<int>(pid);
    // An unknown start time also counts as different, so a process that has ended stops here.
    if (process::start_time(id) != static_cast<unsigned long long>(started)) return std::nullopt;
    auto exe = process::program_of(id);
    if (!exe) return std::nullopt;
    std::string name = exe->filename().string();
    // Linux appends this 10-character mark to the program path when the file on disk has been
    // unlinked.
    if (text::ends_with(name, " (deleted)")) name.resize(name.size() - 10);  // replaced by an update since
    if (name != shared_data::llama_server_program(llama_dir).filename().string()) return std::nullopt;
    return id;
}

}  // namespace

void stop_left_over_server(const fs::path& logs_dir, const fs::path& llama_dir) {
    auto record = fs_util::try_read_file(logs_dir / LLAMA_PID_NAME);
    if (!record) return;
    if (auto pid = recorded_server(*record, llama_dir)) {
        indexer_log().warning(text::format("Stopping the llama-server an earlier run left running (pid %d).", *pid));
        if (!process::stop_pid(*pid, std::chrono::seconds(15), std::chrono::seconds(10))) {
            indexer_log().warning("Could not stop llama-server process.");
            return;  // still known as ours next time
        }
        indexer_log().info("llama-server stopped.");
    }
    // Also reached when the record is malformed or belongs to another process, so a stale record
    // is not examined again.
    forget_own_server(logs_dir);
}

bool server_still_up(const std::string& base_url, process::Child* proc) {
    return server_still_up(base_url, [proc] { return proc && !proc->running(); });
}

// Makes a single request without retries, unlike wait_for_health, so one slow answer counts as
// down.
bool server_still_up(const std::string& base_url, const std::function<bool()>& exited) {
    if (exited()) return false;
    return http::get(base_url + "/health", ms(HEALTH_TIMEOUT_SECS)).status == 200;
}

}  // namespace tallowmere
