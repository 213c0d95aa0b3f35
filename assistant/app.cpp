#include "assistant/app.h"

#include "assistant/app_logging.h"

#include "branding/zandrel_branding.h"
#include "platform/clock.h"
#include "platform/fs_util.h"
#include "platform/os_layer.h"
#include "platform/text.h"
#include "zandrel_version.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace zandrel_app {

namespace {

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? fs::absolute(p) : r;
}

bool is_exit_word(const std::string& s) {
    std::string l = text::lower(s);
    return l == "exit" || l == "quit" || l == "bye" || l == "goodbye";
}

}  // namespace

App::App(std::vector<std::string> argv) : argv_(std::move(argv)) {}

App::~App() = default;

// --- log functions -----------------------------------------------------------

void App::log(const std::string& msg) {
    if (logger) logger->info(msg);
    if (!DEBUG && !GUI_ENABLED) print(msg + "\n");
}

void App::logd(const std::string& msg) {
    if (logger) logger->debug(msg);
    if (DEBUG && !GUI_ENABLED) print("[DBG] " + msg + "\n");
}

void App::_timing(const std::string& label, double started) {
    logd(text::format("TIMING %s: %.3fs", label.c_str(), clock_util::monotonic() - started));
}

std::function<void(const std::string&)> App::log_fn() {
    return [this](const std::string& m) { log(m); };
}

std::function<void(const std::string&)> App::logd_fn() {
    return [this](const std::string& m) { logd(m); };
}

void App::print(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// --- stages -------------------------------------------------------------------

void App::stage_windowless_launch() {
    _LAUNCH_WINDOWED = !os_layer::stdout_usable();
    RESOURCE_DIR = zandrel_branding::program_dir();
    os_layer::install_null_sinks_if_missing();
}

void App::stage_logging() {
    log_path = zandrel_branding::appdata_dir_path() / "zandrel.log";
    LogTree t = setup_log_tree(log_path);
    logger = t.logger;
    wake_logger = t.wake_logger;
    _fh = t._fh;
    _wfh = t._wfh;
}

void App::stage_window_decision() {
    GUI_ENABLED = false;
    bool try_window = args.gui || (!args.no_gui && _LAUNCH_WINDOWED);
    if (!try_window) return;
    // The window component is not part of this build; start-up goes on in a console mode.
    logger->warning(text::format("GUI unavailable: %s", "the window component is not available in this build"));
}

void App::stage_log_handlers() {
    LogTree t{logger, wake_logger, _fh, _wfh, nullptr};
    attach_console_handler(t, DEBUG);
    _ch = t._ch;
}

void App::stage_build_line() {
    BUILD_TAG = zandrel_version::BUILD_TAG;
    BUILD_DATE = zandrel_version::BUILD_DATE;
    if (BUILD_TAG.empty() || BUILD_TAG == "dev") {
        BUILD_TAG = "dev";
        BUILD_DATE.clear();
        log("Zandrel build dev (no version info)");
    } else {
        log("Zandrel build " + BUILD_TAG + " (" + BUILD_DATE + ")");
    }
}

void App::stage_folder_roots() {
    std::error_code ec;
    fs::path argv0_dir = argv_.empty() ? fs::current_path() : resolved(argv_[0]).parent_path();
    fs::path file_dir = zandrel_branding::program_dir();
    if (fs::exists(argv0_dir / "config.yaml", ec)) SCRIPT_DIR = argv0_dir;
    else if (fs::exists(file_dir / "config.yaml", ec)) SCRIPT_DIR = file_dir;
    else SCRIPT_DIR = RESOURCE_DIR;
    RESOURCE_DIR = SCRIPT_DIR;

    APPDATA = os_layer::env_or("APPDATA", os_layer::default_appdata().string());
    PROGRAMDATA = os_layer::env_or("PROGRAMDATA", os_layer::default_program_data().string());
    USERPROFILE = os_layer::env_or("USERPROFILE", os_layer::home_dir().string());
    ZANDROOT = zandrel_branding::appdata_dir_path();
}

fs::path App::_resolve_documents_dir(const std::string& userprofile) {
    std::error_code ec;
    if (auto known = os_layer::known_documents_folder()) {
        if (fs::is_directory(*known, ec)) return *known;
    }
    return fs::path(userprofile) / "Documents";
}

void App::stage_documents_and_config() {
    DOCUMENTS_DIR = _resolve_documents_dir(USERPROFILE);
    USER_ZANDROOT = DOCUMENTS_DIR / zandrel_branding::docs_dir();
    fs::create_directories(USER_ZANDROOT);

    USER_CONFIG = USER_ZANDROOT / "config.yaml";
    std::error_code ec;
    INSTALL_CONFIG = fs::exists(SCRIPT_DIR / "config.yaml", ec) ? SCRIPT_DIR / "config.yaml" : RESOURCE_DIR / "config.yaml";
    if (fs::exists(USER_CONFIG, ec)) {
        CONFIG_PATH = USER_CONFIG;
    } else if (fs::exists(INSTALL_CONFIG, ec)) {
        std::error_code cec;
        fs::copy_file(INSTALL_CONFIG, USER_CONFIG, fs::copy_options::overwrite_existing, cec);
        if (!cec) {
            auto t = fs::last_write_time(INSTALL_CONFIG, cec);
            if (!cec) fs::last_write_time(USER_CONFIG, t, cec);
            CONFIG_PATH = USER_CONFIG;
        } else {
            CONFIG_PATH = INSTALL_CONFIG;
        }
    } else {
        CONFIG_PATH.reset();
    }
}

void App::stage_load_config() {
    config.set_path(CONFIG_PATH);
    config.set_placeholders({APPDATA, PROGRAMDATA, USERPROFILE, DOCUMENTS_DIR.string(), SCRIPT_DIR.string(),
                             RESOURCE_DIR.string()});
    config.set_debug_log(logd_fn());
    config.set_warning_log([this](const std::string& m) { logger->warning(m); });
    config.load();  // a bad config.yaml ends start-up (see run())
}

void App::stage_network() {
    net = std::make_unique<zandrel_net::NetworkState>(log_fn(), logd_fn());
    net->verify_network();
}

void App::stage_late() {
    std::error_code ec;
    fs::path conv = config.cfg_str("conversations_dir", (USER_ZANDROOT / "conversations").string());
    fs::create_directories(conv, ec);
    STATE_FILE = ZANDROOT / "state.json";
    state = load_state();
}

// --- assistant state -----------------------------------------------------------

Json App::load_state() const {
    if (auto data = fs_util::try_read_file(STATE_FILE)) {
        if (auto parsed = json_text::try_parse(*data)) return *parsed;
    }
    return Json{{"wake_word", "hey tavio"}, {"volume", 75}, {"known_speakers", Json::array({"Unknown"})}};
}

void App::save_state(const Json& s) const { fs_util::write_file(STATE_FILE, json_text::dumps_pretty(s)); }

// --- conversation stand-ins ----------------------------------------------------

void App::process_text(const std::string& text_in, const std::string& speaker_name) {
    log("User (" + speaker_name + "): " + text_in);
    print("[Zandrel] No language model is configured, so I cannot answer yet.\n");
}

bool App::handle_command(const std::string& text_in) {
    std::string t = text::strip(text_in);
    if (!text::starts_with(t, "/")) return false;
    print("Unknown command. Type /help for available commands.\n");
    return true;
}

void App::speak(const std::string& text_in, const std::string& language) {
    std::string t;
    for (char c : text_in)
        if (c != '*' && c != '_' && c != '"') t += c;
    t = text::strip(t);
    if (t.empty()) return;
    if (INTERACTIVE) {
        print("[Speak] " + t + "\n");
        return;
    }
    log("[TTS] (" + (language.empty() ? std::string("auto") : language) + ") " + text::head(t, 120));
}

void App::kick_off_indexer() {}

// --- main branch -----------------------------------------------------------------

std::optional<std::string> App::read_line(const std::string& prompt_text) {
    print(prompt_text);
    std::string line;
    for (;;) {
        if (interrupted.load()) return std::nullopt;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (rc == 0) continue;
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') return line;
        line += c;
    }
}

void App::prompt_loop(bool announcing) {
    log(announcing ? "Zandrel online. Interactive mode. Type 'exit' to quit."
                   : "No microphone or audio modules available. Starting in text mode.");
    print("Tip: Use /help for commands.\n");
    std::string current_speaker = "Unknown";
    if (state.is_object() && state.contains("last_speaker") && state["last_speaker"].is_string())
        current_speaker = state["last_speaker"].get<std::string>();

    for (;;) {
        auto line = read_line(">>> ");
        if (!line) return;
        std::string prompt = text::strip(*line);
        if (prompt.empty()) continue;
        if (text::starts_with(prompt, "/") && handle_command(prompt)) continue;
        if (is_exit_word(prompt)) {
            save_state(state);
            if (announcing) speak("Catch you later!", "en");
            return;
        }
        try {
            print("[" + current_speaker + "] " + prompt + "\n");
            process_text(prompt, current_speaker);
        } catch (const ExitRequest&) {
            return;
        } catch (const Interrupted&) {
            throw;
        } catch (const std::exception& e) {
            print(std::string("Error: ") + e.what() + "\n");
            logger->log(logging::ERROR, std::string("Interactive error: ") + e.what(), e.what());
        }
        if (interrupted.load()) throw Interrupted();
    }
}

int App::main_branch() {
    exit_code_ = 0;
    try {
        // The home API joins here once it exists.
        if (GUI_ENABLED) {
            log("Zandrel online.");
        } else if (INTERACTIVE) {
            prompt_loop(true);
        } else {
            // Audio capture is not part of this build, so the fallback prompt runs.
            prompt_loop(false);
        }
    } catch (const Interrupted&) {
        log("Shutdown requested");
        exit_code_ = 0;
    } catch (const std::exception& e) {
        log(std::string("Unhandled error: ") + e.what());
        logger->log(logging::ERROR, "Unhandled error", e.what());
        exit_code_ = 1;
    }
    shutdown_sequence();
    return exit_code_;
}

void App::shutdown_sequence() {
    try {
        kick_off_indexer();
    } catch (const std::exception& e) {
        logd(std::string("Shutdown indexer kickoff failed: ") + e.what());
    }
    log("Zandrel shutdown complete.");
    if (WAIT_ON_EXIT && !GUI_ENABLED) {
        interrupted.store(false);
        read_line("\nPress Enter to exit...");
    }
}

// --- whole program -----------------------------------------------------------------

int App::run() {
    auto parsed = zandrel_cli::parse(argv_);
    if (!parsed.args) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        std::fflush(stdout);
        return parsed.exit_status;
    }
    args = *parsed.args;
    INTERACTIVE = args.interactive;
    DEBUG = args.debug;
    WAIT_ON_EXIT = args.wait;
    WAKE_TEST_SECS = args.wake_test;

    stage_windowless_launch();
    stage_logging();
    stage_window_decision();
    stage_log_handlers();
    stage_build_line();
    stage_folder_roots();
    stage_documents_and_config();
    try {
        stage_load_config();
    } catch (const zandrel_config::ConfigError& e) {
        std::string msg = std::string("Cannot read configuration file: ") + e.what();
        logger->error(msg);
        if (!_ch) std::fprintf(stderr, "%s\n", msg.c_str());
        return 1;
    }
    stage_network();
    stage_late();

    os_layer::install_console_ctrl_handler([this](int) { interrupted.store(true); });
    int code = main_branch();
    logging::shutdown();
    return code;
}

}  // namespace zandrel_app
