// Reuse of a running inference server (llama-server) that already serves the chosen model,
// or the start, readiness wait, diagnosis and stop of tallowmere's own one.
//
// Reuse: a server on a probed loopback port is used when one of the model ids in its
// GET /v1/models answer has the chosen file's name as its last path component (servers name
// their model by the path they were given, often a full one) and every socket listening on
// that port belongs to this user; a server of another user is never talked to for
// distillation. The own server listens on 127.0.0.1 and writes its output to
// llama-server-memory-indexer.log in the logs folder (appended, never truncated).
// Records go to the program's logger. Not thread-safe: called from the run's thread.
#pragma once

#include "platform/process.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere {

namespace fs = std::filesystem;

inline constexpr const char* LLAMA_LOG_NAME = "llama-server-memory-indexer.log";
// Beside the log: the process id of the server a run started, while it runs.
inline constexpr const char* LLAMA_PID_NAME = "llama-server-memory-indexer.pid";
inline constexpr int WARM_FIRST_PORT = 8080;
inline constexpr int WARM_LAST_PORT = 8090;
inline constexpr int FREE_PORT_COUNT = 50;
inline constexpr double MODELS_TIMEOUT_SECS = 1.5;
inline constexpr const char* CONTEXT_SIZE = "8192";
inline constexpr const char* GPU_LAYERS = "99";
inline constexpr double HEALTH_TIMEOUT_SECS = 5.0;
inline constexpr double HEALTH_PAUSE_SECS = 2.0;
inline constexpr int TAIL_LINES = 15;

std::vector<int> default_warm_ports();  // 8080 to 8090
std::string base_url_for(int port);     // "http://127.0.0.1:<port>"

// Base URL of the first port whose server serves `model` and is this user's own.
std::optional<std::string> find_warm_server(const fs::path& model, const std::vector<int>& ports = default_warm_ports());
// First port from start to start + 49 that can be bound on 127.0.0.1.
std::optional<int> find_free_port(int start = WARM_FIRST_PORT);
// Starts llama-server from llama_dir on 127.0.0.1:port without waiting; throws when the
// program or the log file cannot be used.
process::Child start_llama_server(const fs::path& llama_dir, const fs::path& model_path, int port,
                                  const fs::path& logs_dir, bool use_gpu = true);
// True once GET /health answers 200; false when `timeout` seconds pass or proc exits first.
bool wait_for_health(const std::string& base_url, double timeout = 180, process::Child* proc = nullptr);
// The same with `exited` telling whether the server's process has ended (for a process that
// another thread may stop meanwhile).
bool wait_for_health(const std::string& base_url, double timeout, const std::function<bool()>& exited);
// The last n lines of the server log, at error level. Never fails.
void log_llama_tail(const fs::path& log_path, int n = TAIL_LINES);
// Stops proc when it is still running (terminate, 15 s; kill, 10 s). Accepts null.
void kill_llama_server(process::Child* proc);
// Records a started server's process id in logs_dir, so that a later run knows it as its own
// should this run be killed before it stops it. A record that cannot be written is warned of.
void record_own_server(const fs::path& logs_dir, int pid);
// Forgets the record once the server is stopped.
void forget_own_server(const fs::path& logs_dir);
// Stops the server an earlier, killed run left running: the recorded process when it is
// that very process (same id and start time) and still runs a program named llama-server;
// anything else is left alone. The record is removed unless the stop failed.
void stop_left_over_server(const fs::path& logs_dir, const fs::path& llama_dir);
// Still usable after a run: proc (when given) has not exited and /health answers 200.
bool server_still_up(const std::string& base_url, process::Child* proc);
bool server_still_up(const std::string& base_url, const std::function<bool()>& exited);

}  // namespace tallowmere
