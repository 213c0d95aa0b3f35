// tallowmere's run: the command line, the choice of the distillation model by installed RAM,
// and the pass that reuses or starts an inference server, distils the conversation logs not
// yet processed into the biography, stops its own server and embeds the biography's new or
// changed dated sections into the vector store.
//
// Exit codes: 0 after a complete run (also when there was nothing to distil, or no chat
// model is installed), 1 when the run stops early or fails (no free port, embedding files
// missing, a server that never became ready, died during the distillation or refused
// batches, any other failure), 2 for a command-line error or a --data-dir that does not exist
// (nothing is created then).
// Runs of one data folder take turns (a lock in its logs folder) from the server search to
// the stop of the own server. The own server's process id is kept beside its log while it
// runs, so the run after a killed one stops that server instead of taking it for the user's.
// Started at assistant shutdown, the environment variable KELVA_INDEXER_NO_REUSE=1 keeps it
// off the servers that are about to be stopped with the assistant.
// Stopped by SIGTERM, SIGINT or SIGHUP during a run, it stops the llama-server it started
// (never one it reused), logs the interruption and exits with 1 at once; a distillation in
// the middle of writing its results finishes that first.
// Not thread-safe: one run per process, on the main thread.
#pragma once

#include "indexer/indexer_folders.h"
#include "platform/process.h"
#include "platform/shared_data.h"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere {

namespace fs = std::filesystem;

inline const std::array<std::string, 3>& _LARGE_MODEL_NAMES = shared_data::LARGE_MODEL_NAMES;
inline constexpr const char* _PREFERRED_LARGE = shared_data::PREFERRED_LARGE;
inline constexpr double _LARGE_RAM_GIB_MIN = shared_data::LARGE_RAM_GIB_MIN;
inline constexpr double MAX_DELAY_SECS = 21600.0;
inline constexpr double READY_TIMEOUT_SECS = 180.0;
inline constexpr double RETRY_PAUSE_SECS = 3.0;

bool is_large_model_name(const std::string& file_name);
// Total physical RAM in GiB; 0.0 when it cannot be determined.
double _physical_ram_gib();
// The stem pinned in the models folder's active_small.txt, if any.
std::optional<std::string> _active_small_stem(const fs::path& models_dir);
// The GGUF file to distil with, or none.
std::optional<fs::path> find_installed_model(const fs::path& models_dir,
                                             const std::function<double()>& ram_gib = _physical_ram_gib);

struct Options {
    bool now = false;
    std::string data_dir;
};

struct ParseResult {
    std::optional<Options> options;  // no value: exit with exit_status
    int exit_status = 0;
    std::string out;  // help text
    std::string err;  // usage and error
};
ParseResult parse_command_line(const std::vector<std::string>& argv);

// What a run uses of its surroundings; tests replace parts.
struct RunEnvironment {
    std::function<IndexerDirs()> resolve_dirs = [] { return _resolve_dirs(); };
    std::function<double()> ram_gib = _physical_ram_gib;
    std::function<void(double seconds)> sleep;  // default: really sleeps
    std::vector<int> warm_ports;                // default: 8080 to 8090
    // Sets the handler of SIGTERM, SIGINT and SIGHUP (run on a helper thread); none: the run
    // leaves the signals alone. The program passes os_layer::install_console_ctrl_handler.
    std::function<bool(std::function<void(int)>)> install_interrupt_handler;
};

// The whole job for a parsed command line; returns the exit code. Failures are reported on
// the standard error stream and give 1.
int run_indexer(const Options& options, RunEnvironment env = {});
// Program entry: parses argv, prints help or usage, runs.
int main_entry(const std::vector<std::string>& argv);

}  // namespace tallowmere
