// zandrel-core's main program: one App object owned by main() holds what the program keeps
// for its whole life (settings from the command line, folders, the configuration record,
// loggers, network state, services) and runs start-up as one sequence of stages, then the
// main branch and the shutdown sequence.
//
// Services of later steps are optional members: absent until built, and every caller tests
// for their absence.
#pragma once

#include "assistant/ambience.h"
#include "assistant/cli.h"
#include "assistant/conversation.h"
#include "assistant/network_state.h"
#include "branding/zandrel_config.h"
#include "platform/json_text.h"
#include "platform/logging.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace zandrel_tts {
class ZandrelTTS;
}
namespace zandrel_llm {
class ZandrelLLM;
}
namespace zandrel_search {
class ZandrelSearch;
class TierLimitedSearch;
}
namespace zandrel_tools {
class ToolExecutor;
}
namespace zandrel_memory {
class ZandrelMemory;
class ZandrelFTS;
}
namespace zandrel_morvane {
class DeviceManager;
}
namespace zandrel_theme_morvane {
class ThemeManager;
}
namespace zandrel_theme_services {
class ThemeServices;
}
namespace zandrel_whisper {
class ZandrelWhisper;
}
namespace zandrel_speaker {
class ZandrelSpeaker;
}
namespace zandrel_audio {
class ZandrelAudio;
}
namespace zandrel_backup {
class BackupManager;
}
namespace zandrel_update {
class UpdateChecker;
}

namespace zandrel_gui_mode {
class GuiMode;
}
namespace zandrel_jobs {
class BackgroundJobs;
}

namespace zandrel_app {

namespace fs = std::filesystem;
class FtsService;
class HomeApiService;

// A turn asked to end the input loop (a shutdown phrase outside the window).
using ExitRequest = zandrel_conversation::ExitRequest;
// The wake-word self-test ends the run with this status.
struct WakeTestExit {
    int code;
};
// Ctrl+C or a console close reached the program (also what a stopped turn throws).
using Interrupted = zandrel_conversation::Interrupted;

class App {
public:
    explicit App(std::vector<std::string> argv);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The whole program; returns the process exit status.
    int run();

    // Log functions of the main program.
    void log(const std::string& msg);
    void logd(const std::string& msg);
    void _timing(const std::string& label, double started);
    std::function<void(const std::string&)> log_fn();
    std::function<void(const std::string&)> logd_fn();

    // Settings from the command line.
    zandrel_cli::Args args;
    bool INTERACTIVE = false;
    bool DEBUG = false;
    bool WAIT_ON_EXIT = false;
    double WAKE_TEST_SECS = 0.0;
    bool GUI_ENABLED = false;
    bool _LAUNCH_WINDOWED = false;
    std::string BUILD_TAG, BUILD_DATE;

    // Folders.
    fs::path RESOURCE_DIR, SCRIPT_DIR, ZANDROOT, DOCUMENTS_DIR, USER_ZANDROOT;
    std::string APPDATA, PROGRAMDATA, USERPROFILE;
    fs::path USER_CONFIG, INSTALL_CONFIG;
    std::optional<fs::path> CONFIG_PATH;
    // Read in place of a user config.yaml that cannot be read or created; never written.
    std::optional<fs::path> CONFIG_FALLBACK;
    fs::path log_path;
    fs::path STATE_FILE;

    zandrel_config::ConfigRecord config;
    std::unique_ptr<zandrel_net::NetworkState> net;
    Json state;

    logging::Logger* logger = nullptr;       // "Zandrel"
    logging::Logger* wake_logger = nullptr;  // "Zandrel.Wake"
    std::shared_ptr<logging::Handler> _fh, _wfh, _ch;

    // Assistant state file: a damaged state.json is kept aside and the defaults are used.
    Json load_state();
    void save_state(const Json& s) const;
    // save_state(state); a failure is a warning (zandrel.log and the console) and the session
    // goes on with the state in memory. False when state.json was not written.
    bool save_state_or_warn();
    static Json default_state();

    // Settings settled at start-up from the command line and the configuration.
    std::string LLM_PRIMARY, LLM_SECONDARY, LLM_SMALL, WHISPER_URL, ASR_LANGUAGE = "auto", SEARXNG_URL, MODEL_NAME,
        MODEL_TIER = "large", WAKE_WORD, AI_NAME, DEFAULT_MODEL;
    long long ASR_BEAM_SIZE = 2;
    double MAX_CONTEXT_CHARS = 24000;
    fs::path CONVERSATIONS_DIR, AMBIENCE_PATH, THEMES_DIR;
    std::string home_api_credential;

    // Services; absent (null) when not built or failed to start.
    zandrel_morvane::DeviceManager* morvane_manager = nullptr;
    std::unique_ptr<zandrel_backup::BackupManager> backup_mgr;
    std::unique_ptr<zandrel_tts::ZandrelTTS> tts;
    std::unique_ptr<zandrel_llm::ZandrelLLM> llm;
    std::unique_ptr<zandrel_whisper::ZandrelWhisper> whisper;
    std::unique_ptr<zandrel_speaker::ZandrelSpeaker> speaker;
    std::unique_ptr<zandrel_audio::ZandrelAudio> audio;  // always absent in text mode
    std::string vad_state;
    std::unique_ptr<zandrel_search::ZandrelSearch> search;
    std::unique_ptr<zandrel_search::TierLimitedSearch> search_service;
    std::unique_ptr<zandrel_tools::ToolExecutor> tools;
    std::unique_ptr<zandrel_update::UpdateChecker> _update_checker;
    std::unique_ptr<zandrel_memory::ZandrelMemory> memory;
    std::unique_ptr<zandrel_memory::ZandrelFTS> fts;
    std::unique_ptr<FtsService> fts_service;
    std::unique_ptr<zandrel_ambience::Ambience> ambience;
    std::unique_ptr<zandrel_conversation::Conversation> conversation;
    std::unique_ptr<HomeApiService> home_api_server;
    // The window mode; absent without a window. Declared after the services its worker uses,
    // so it goes before them.
    std::unique_ptr<zandrel_gui_mode::GuiMode> gui_mode;
    // The portal theme manager (none when it could not be made) and the theme packs; declared
    // after the window mode, so their background work has stopped before the window goes.
    zandrel_theme_morvane::ThemeManager* theme_manager = nullptr;
    std::unique_ptr<zandrel_theme_services::ThemeServices> themes;
    // Backups on schedule and button, the update timer and the portal theme sync; declared
    // last, so it goes first.
    std::unique_ptr<zandrel_jobs::BackgroundJobs> jobs;

    // Search-result limit of the active model tier (1..20).
    long long search_results_limit() const;
    void apply_search_results_limit();

    // One conversation turn (the conversation core).
    void process_text(const std::string& text, const std::string& speaker_name = "Unknown");
    // Slash commands; true when the line began with "/".
    bool handle_command(const std::string& text);
    std::optional<std::string> run_agent_command(const std::string& command);
    void _agentic_reply(const std::optional<std::string>& reply);
    // Text for the user, never through the logger: standard output, or in the window its log
    // pane (one line per line of s).
    void print(const std::string& s);
    void speak(const std::string& text, const std::string& language = "");
    void kick_off_indexer();

    // Set by the console-close / Ctrl+C handler.
    std::atomic<bool> interrupted{false};
    // Requested by the same handler: the turn in progress and its model and search requests
    // stop at once.
    std::stop_source stop_source;

    // Resolves folder roots from the environment (exposed for tests).
    static fs::path _resolve_documents_dir(const std::string& userprofile);

private:
    void stage_windowless_launch();
    void stage_logging();
    void stage_window_decision();
    void stage_log_handlers();
    void stage_build_line();
    void stage_folder_roots();
    void stage_documents_and_config();
    void stage_load_config();
    void stage_portal_client();
    void stage_services();
    void stage_late();

    // The stages of start-up, then the main branch; a stop during start-up ends it with the
    // shutdown sequence.
    int start_up_and_run();
    // Between start-up steps: a requested stop ends start-up (throws Interrupted).
    void stop_point() const;
    int main_branch();
    void prompt_loop(bool announcing);
    void console_voice_loop();
    void keep_state_aside(const std::string& why);
    void shutdown_sequence();
    // One line from standard input; no value on end of input or an interruption.
    std::optional<std::string> read_line(const std::string& prompt_text);

    // Lets the detached model probe log only while the logger tree is open.
    struct ProbeGate {
        std::mutex mu;
        bool open = true;
    };
    std::shared_ptr<ProbeGate> probe_gate_ = std::make_shared<ProbeGate>();
    void close_probe_gate();

    std::vector<std::string> argv_;
    int exit_code_ = 0;
};

}  // namespace zandrel_app
