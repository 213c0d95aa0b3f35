/*
 * Starts the assistant, runs it in one of its forms (window, typed prompt or voice loop) and shuts
 * it down again. run parses the command line, then start_up_and_run calls the stages in a fixed
 * order, because they fill members that later ones read: folders, then configuration, then
 * services, then the conversation. A stop travels two ways: the interrupted flag, checked at
 * stop_point and in the prompt loop, and stop_source, whose tokens are given to services that may
 * wait. Optional modules may be missing, so their pointers are tested before use.
 */
#include "assistant/app.h"

#include "assistant/app_logging.h"
#include "assistant/background_jobs.h"
#include "assistant/home_api_service.h"
#include "assistant/settings_handlers.h"
#include "assistant/gui_mode.h"
#include "assistant/theme_services.h"
#include "assistant/shutdown_indexing.h"
#include "assistant/startup_services.h"
#include "assistant/wake_word_stage.h"
#include "assistant/voice_loop.h"
#include "assistant/voice_services.h"

#include "agentic/connector_access.h"
#include "agentic/zandrel_agentic.h"

#include "branding/zandrel_branding.h"
#include "branding/zandrel_config.h"
#include "llm/py_text.h"
#include "llm/search_audit.h"
#include "llm/zandrel_llm.h"
#include "llm/zandrel_search.h"
#include "llm/zandrel_tools.h"
#include "memory/zandrel_fts.h"
#include "memory/zandrel_memory.h"
#include "models/zandrel_update.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_morvane.h"
#include "themes/zandrel_theme_morvane.h"
#include "voice/zandrel_tts.h"
#include "voice/zandrel_whisper.h"
#include "platform/clock.h"
#include "platform/fs_util.h"
#include "platform/os_layer.h"
#include "platform/text.h"
#include "zandrel_version.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

namespace zandrel_app {

// The full-text store as the session-search tool and the recall step reach it.
class FtsService : public zandrel_memory_api::FtsSearchService {
public:
    explicit FtsService(zandrel_memory::ZandrelFTS& store) : store_(store) {}
    std::vector<Json> search(const std::string& query, int limit) override {
        std::vector<Json> out;
        for (const auto& h : store_.search(query, limit)) out.push_back(h.to_json());
        return out;
    }

private:
    zandrel_memory::ZandrelFTS& store_;
};

namespace {

// Follows links and accepts a path whose last parts do not exist; if that fails, the absolute path
// is used as it is.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? fs::absolute(p) : r;
}

// The first-run copy of the install configuration, with its modification time. It goes
// through a temporary sibling, so a run killed while copying leaves no empty user copy.
// False, with the reason in why, when it fails.
bool copy_install_config(const fs::path& from, const fs::path& to, std::string& why) {
    // Reading the time, reading the file and writing all sit in one try, so a failure in one of
    // them comes back as a reason instead of ending start-up.
    try {
        fs_util::AtomicWriteOptions o;
        o.last_write_time = fs::last_write_time(from);
        fs_util::atomic_write(to, fs_util::read_file(from), o);
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

// symlink_status looks at the link itself, so a link that leads nowhere still counts, where
// fs::exists would say there is nothing.
bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// The whole line must be the word, in upper or lower case: "Bye" leaves the prompt, "bye for now"
// goes to the conversation.
bool is_exit_word(const std::string& s) {
    std::string l = text::lower(s);
    return l == "exit" || l == "quit" || l == "bye" || l == "goodbye";
}

}  // namespace

App::App(std::vector<std::string> argv) : argv_(std::move(argv)) {}

App::~App() = default;

// --- log functions -----------------------------------------------------------

void App::log(const std::string& msg) {
    // The logger is null until stage_logging has run. The echo to the console is for a run with
    // neither DEBUG nor a window.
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
    // The function holds this App, so whoever keeps it must be gone before the App is; the
    // detached model probe gets its own loggers for that reason.
    return [this](const std::string& m) { log(m); };
}

std::function<void(const std::string&)> App::logd_fn() {
    return [this](const std::string& m) { logd(m); };
}

void App::print(const std::string& s) {
    if (gui_mode) {
        // The window's standard output goes nowhere: what a command prints shows in its log pane.
        std::string_view rest(s);
        // One closing newline is dropped so that the split does not add an empty entry: two lines
        // that each end in a newline push two entries, not three.
        if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
        for (const std::string& line : text::split(rest, "\n")) gui_mode->window().push_log(line);
        return;
    }
    std::fwrite(s.data(), 1, s.size(), stdout);
    // Flushed at once because prompts such as the one in prompt_loop end without a newline and
    // could otherwise stay in the buffer.
    std::fflush(stdout);
}

// --- stages -------------------------------------------------------------------

void App::stage_windowless_launch() {
    // Asked before the null sinks go in, since they would stand in for a missing standard output
    // and hide that there was none.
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
    // args.gui wins over args.no_gui. Without either, a window is tried only when standard output
    // was not usable at launch.
    bool try_window = args.gui || (!args.no_gui && _LAUNCH_WINDOWED);
    if (!try_window) return;
    gui_mode = zandrel_gui_mode::open_window(*this);
    // A window that could not be opened leaves a console run, so GUI_ENABLED follows the result
    // and not the wish.
    GUI_ENABLED = gui_mode != nullptr;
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
    // The folder of the started program comes first, then the program folder, then the
    // RESOURCE_DIR set so far; the first two count only if they hold a config.yaml.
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
    // The system's own answer covers a Documents folder that was moved; it is dropped for the
    // plain path under the home folder when it is not an existing directory.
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
    CONFIG_FALLBACK.reset();
    // Kept apart from ec, which the install check reuses, so that the reason the user's file could
    // not be seen is still there for the last warning.
    std::error_code user_ec;
    // Three outcomes: the user's file is used, also when it was just copied; the install file is
    // read with CONFIG_PATH empty; or neither exists and the defaults hold, again with CONFIG_PATH
    // empty.
    if (fs::exists(USER_CONFIG, user_ec)) {
        CONFIG_PATH = USER_CONFIG;
    } else if (fs::exists(INSTALL_CONFIG, ec)) {
        std::string why;
        if (copy_install_config(INSTALL_CONFIG, USER_CONFIG, why)) {
            CONFIG_PATH = USER_CONFIG;
        } else {
            // The user's config.yaml cannot be made (a link that leads nowhere, a full
            // Documents): the install copy is read but never written, since it is
            // shared by every user and keeps the comments it ships with.
            CONFIG_PATH.reset();
            CONFIG_FALLBACK = INSTALL_CONFIG;
            logger->warning("config.yaml cannot be read or created: " + USER_CONFIG.string() + " (" + why +
                            "). Running on the settings of " + INSTALL_CONFIG.string() +
                            "; changes are kept for this run only.");
        }
    } else {
        CONFIG_PATH.reset();
        // A file that is simply absent needs no warning. A link at that place does, because
        // fs::exists reports a broken one as absent.
        if (is_link(USER_CONFIG))
            logger->warning("config.yaml cannot be read: " + USER_CONFIG.string() + " (" +
                            (user_ec ? user_ec.message() : std::string("its link leads to no file")) +
                            "). Running on the default settings; changes are kept for this run only.");
    }
}

void App::stage_load_config() {
    config.set_path(CONFIG_PATH);
    // Given by position, so the order has to match what set_placeholders expects.
    config.set_placeholders({APPDATA, PROGRAMDATA, USERPROFILE, DOCUMENTS_DIR.string(), SCRIPT_DIR.string(),
                             RESOURCE_DIR.string()});
    config.set_debug_log(logd_fn());
    config.set_warning_log([this](const std::string& m) { logger->warning(m); });
    // A bad config.yaml ends start-up (see run()).
    if (CONFIG_FALLBACK) config.load_from(*CONFIG_FALLBACK);
    else config.load();
}

void App::stage_portal_client() {
    try {
        // Not fatal: with a null manager the themes are still set up and stage_services tries once
        // more.
        morvane_manager = &zandrel_morvane::get_device_manager();
    } catch (const std::exception& e) {
        morvane_manager = nullptr;
        logd(std::string("Portal client unavailable: ") + e.what());
    }
    theme_manager = zandrel_theme_morvane::setup_morvane_themes(morvane_manager);
}

namespace {

// Order of precedence: the command line, then config.yaml, then def. An empty command-line value
// counts as not given.
std::string given_or(const std::string& cli, const zandrel_config::ConfigRecord& config, const std::string& key,
                     const std::string& def, const std::function<void(const std::string&)>& warn) {
    if (!cli.empty()) return cli;
    return zandrel_startup::cfg_text_or_default(config, key, def, warn);
}

}  // namespace

long long App::search_results_limit() const { return zandrel_settings_handlers::search_results_limit(*this); }

void App::apply_search_results_limit() { zandrel_settings_handlers::apply_search_results_limit(*this); }

void App::stage_services() {
    auto warn = [this](const std::string& m) { logger->warning(m); };
    // Legacy model folder.
    zandrel_startup::_migrate_models_dir(config, log_fn());
    zandrel_startup::_warn_stranded_models(log_fn(), logd_fn());
    // Stands before WAKE_WORD is read further down, so that a word changed here is the one the run
    // uses.
    zandrel_startup::reset_or_sync_wake_word(config, CONFIG_PATH, morvane_manager, log_fn(), logd_fn());

    LLM_PRIMARY = given_or(args.llm_url, config, "llm_primary_url", "http://127.0.0.1:8080", warn);

    // Backup manager.
    try {
        // Second try after stage_portal_client. If it throws again, the backup manager is skipped
        // and start-up goes on.
        if (!morvane_manager) morvane_manager = &zandrel_morvane::get_device_manager();
        backup_mgr = std::make_unique<zandrel_backup::BackupManager>(USER_ZANDROOT, config, morvane_manager);
        backup_mgr->set_stop_token(stop_source.get_token());
        log("Backup module loaded");
        std::string nag = backup_mgr->nag_message();
        if (!nag.empty()) log("Backup: " + nag);
    } catch (const std::exception& e) {
        logd(std::string("Backup module unavailable: ") + e.what());
    }

    LLM_SECONDARY = given_or(args.llm_url, config, "llm_secondary_url", "http://127.0.0.1:8081", warn);
    LLM_SMALL = args.llm_url_small;
    WHISPER_URL = given_or(args.whisper_url, config, "whisper_url", "http://127.0.0.1:8082", warn);
    {
        std::string a = args.asr_language.empty() ? zandrel_tools::py_str(config.cfg("asr_language", "auto"))
                                                  : args.asr_language;
        // Trimmed and in lower case, so " EN " becomes en, and a blank setting means auto.
        a = text::lower(text::strip(a));
        ASR_LANGUAGE = a.empty() ? "auto" : a;
    }
    {
        // A beam below 1 is raised to 1, so 0 and -3 both give 1; a missing key gives 2.
        ASR_BEAM_SIZE = std::max<long long>(1, config.cfg_int("asr_beam_size", 2));
    }
    SEARXNG_URL = given_or(args.searxng_url, config, "searxng_url", "http://127.0.0.1:8888", warn);
    MODEL_NAME = given_or(args.model, config, "model_name", "local-model", warn);
    MODEL_TIER = args.model_tier.empty() ? "large" : text::lower(args.model_tier);
    if (MODEL_TIER == "small") log("Small CPU model active \u2014 web search / tool-calling may be limited.");
    WAKE_WORD = text::strip(zandrel_startup::cfg_text_or_default(config, "wake_word", "hey tavio", warn));
    AI_NAME = zandrel_startup::derive_ai_name(zandrel_startup::cfg_text_or_default(config, "ai_name", "", warn),
                                              WAKE_WORD, zandrel_branding::app_name());
    log("Assistant name: " + AI_NAME + " (wake word '" + WAKE_WORD + "')");
    MAX_CONTEXT_CHARS = zandrel_startup::cfg_number_or_default(config, "max_context_chars", 24000, warn);
    CONVERSATIONS_DIR = zandrel_startup::cfg_text_or_default(config, "conversations_dir",
                                                             (USER_ZANDROOT / "conversations").string(), warn);
    fs::create_directories(CONVERSATIONS_DIR);
    log("Documents folder: " + DOCUMENTS_DIR.string());
    // A plain text search in the engine argument: a value containing 8081 makes the secondary
    // endpoint the primary one. It has to run before the client and the probe targets are built
    // from LLM_PRIMARY.
    if (!args.engine.empty() && text::contains(args.engine, "8081")) LLM_PRIMARY = LLM_SECONDARY;

    net = std::make_unique<zandrel_net::NetworkState>(log_fn(), logd_fn());
    net->verify_network();

    log("Loading modules...");
    log("Core modules loaded");
    log("Initializing TTS...");
    {
        zandrel_tts::TTSOptions o;
        o.engine = zandrel_startup::cfg_text_or_default(config, "tts_engine", "auto", warn);
        o.rate = zandrel_startup::cfg_int_or_default(config, "tts_rate", 150, warn);
        o.volume = zandrel_startup::cfg_number_or_default(config, "tts_volume", 0.9, warn);
        o.voice_en = zandrel_tools::py_str(config.cfg("tts_voice_en", ""));
        o.voice_es = zandrel_tools::py_str(config.cfg("tts_voice_es", ""));
        // A missing or null voice must end as the empty text, whatever py_str writes for null.
        if (!config.has("tts_voice_en") || config.cfg("tts_voice_en").is_null()) o.voice_en = "";
        if (!config.has("tts_voice_es") || config.cfg("tts_voice_es").is_null()) o.voice_es = "";
        o.stop = stop_source.get_token();
        tts = std::make_unique<zandrel_tts::ZandrelTTS>(o);
    }
    log("Initializing LLM client...");
    llm = std::make_unique<zandrel_llm::ZandrelLLM>(
        LLM_PRIMARY, LLM_SECONDARY, LLM_SMALL, MODEL_NAME,
        zandrel_startup::cfg_number_or_default(config, "temperature", 0.65, warn),
        zandrel_startup::cfg_int_or_default(config, "max_tokens", 1024, warn));
    whisper = std::make_unique<zandrel_whisper::ZandrelWhisper>(WHISPER_URL, 12, ASR_LANGUAGE, ASR_BEAM_SIZE);
    search = std::make_unique<zandrel_search::ZandrelSearch>(SEARXNG_URL);
    search->set_stop_token(stop_source.get_token());
    // A chain of borrowed objects: the limited search is given search, and the tool executor gets
    // a plain pointer to the limited search, so each must live as long as the next one uses it.
    search_service = std::make_unique<zandrel_search::TierLimitedSearch>(*search);
    tools = std::make_unique<zandrel_tools::ToolExecutor>(search_service.get());
    tools->record_web_search = zandrel_search::web_search_recorder();
    log("LLM endpoint: " + LLM_PRIMARY + " | Whisper: " + WHISPER_URL + " | ASR lang: " + ASR_LANGUAGE + " (beam " +
        std::to_string(ASR_BEAM_SIZE) + ") | SearXNG: " + SEARXNG_URL);

    // Start-up model probe: logs only, never waited for.
    {
        auto targets = zandrel_startup::probe_targets(LLM_PRIMARY, LLM_SMALL);
        // The thread outlives nothing it uses: it logs through the logger tree (not this
        // object) and only while the gate is open.
        auto gate = probe_gate_;
        logging::Logger* lgr = logger;
        const bool echo = !DEBUG && !GUI_ENABLED, echo_dbg = DEBUG && !GUI_ENABLED;
        auto lg = [gate, lgr, echo](const std::string& m) {
            // The lock is held while the line is written, not just for the test. close_probe_gate
            // therefore waits for a line in progress, and afterwards nothing from the probe
            // reaches the logger any more.
            std::lock_guard<std::mutex> lk(gate->mu);
            if (!gate->open) return;
            lgr->info(m);
            if (echo) {
                std::string line = m + "\n";
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            }
        };
        auto lgd = [gate, lgr, echo_dbg](const std::string& m) {
            std::lock_guard<std::mutex> lk(gate->mu);
            if (!gate->open) return;
            lgr->debug(m);
            if (echo_dbg) {
                std::string line = "[DBG] " + m + "\n";
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            }
        };
        // Detached because a model server may be slow to answer and nothing below needs the
        // result.
        std::thread([targets, lg, lgd] { zandrel_startup::_log_active_llm_model(targets, lg, lgd); }).detach();
    }
    if (morvane_manager) {
        if (auto c = morvane_manager->credential()) home_api_credential = *c;
    }
    // A default model matters only with two endpoints; large is not passed on, other names go to
    // set_model.
    if (llm->is_dual) {
        DEFAULT_MODEL = text::lower(args.default_model.empty() ? std::string("large") : args.default_model);
        if (DEFAULT_MODEL != "large") llm->set_model(DEFAULT_MODEL);
        log("Dual model active \u2014 small endpoint: " + LLM_SMALL + " | default: " + DEFAULT_MODEL);
    }
    apply_search_results_limit();
    THEMES_DIR = USER_ZANDROOT / "themes";
    themes = std::make_unique<zandrel_theme_services::ThemeServices>(*this, [this] {
        if (gui_mode) gui_mode->window().push_theme_refresh();
    });
    // The Theme dropdown over the library, the configured theme painted, the periodic check.
    if (gui_mode) zandrel_settings_handlers::wire_themes(*this);

    {
        Json ih = config.cfg("update_check_interval_hours", 24);
        if (!zandrel_config::truthy(ih)) ih = 24;
        _update_checker = std::make_unique<zandrel_update::UpdateChecker>(
            config._cfg_bool("update_check_enabled", false),
            zandrel_startup::cfg_text_or_default(config, "update_check_url", zandrel_update::DEFAULT_UPDATE_URL, warn),
            ih, BUILD_TAG, zandrel_startup::cfg_text_or_default(config, "update_check_last_check", "", warn));
    }
}

// The second half of start-up: speech probe, memory, past messages, audio and finally the
// conversation, which takes the pointers made before it. stop_point between the steps lets Ctrl+C
// end it early.
void App::stage_late() {
    if (morvane_manager) themes->start_initial_sync();
    // Speech-to-text probe: it logs the server's state itself.
    try {
        // Waited for on this thread, unlike the model probe; the stop token is there to cut the
        // wait short, and the stop_point after it ends the start.
        whisper->is_ready(3, stop_source.get_token());
    } catch (const std::exception& e) {
        logd(std::string("Whisper startup probe failed: ") + e.what());
    }
    // Outside the try blocks, so that their handlers cannot take an Interrupted for a failed
    // module.
    stop_point();
    // Memory.
    try {
        zandrel_memory::ZandrelMemoryOptions o;
        o.db_dir = config.cfg_str("vector_db_dir", (DOCUMENTS_DIR / zandrel_branding::docs_dir() / "vector_db").string());
        o.models_dir = config.cfg_str("models_dir", (ZANDROOT / "models").string());
        o.embedding_model_path = config.cfg_str("embedding_model_path", "");
        o.embedding_tokenizer_path = config.cfg_str("embedding_tokenizer_path", "");
        // If construction throws, memory stays null, the bio_context hook is left unset and the
        // conversation is built without it.
        memory = std::make_unique<zandrel_memory::ZandrelMemory>(o);
        memory->trigger_reindex_if_needed();
        log("Memory module loaded");
    } catch (const std::exception& e) {
        logd(std::string("Memory module unavailable: ") + e.what());
    }
    // Full-text store of past messages.
    try {
        fts = std::make_unique<zandrel_memory::ZandrelFTS>(USER_ZANDROOT / "memory" / "state.db");
        fts->ingest_conversations(CONVERSATIONS_DIR, log_fn());
        log("FTS module loaded");
    } catch (const std::exception& e) {
        logd(std::string("FTS module unavailable: ") + e.what());
    }
    if (fts) {
        fts_service = std::make_unique<FtsService>(*fts);
        tools->fts = fts_service.get();
    }
    speaker = zandrel_voice_startup::make_speaker(config, ZANDROOT, log_fn(), logd_fn());
    stop_point();
    // Typed mode does not open audio. Without a window, a null audio here makes main_branch fall
    // back to the text prompt.
    if (!INTERACTIVE) audio = zandrel_voice_startup::make_audio(config, log_fn(), vad_state, stop_source.get_token());
    // The self-test leaves by exception: WakeTestExit carries the exit code past the rest of
    // start-up to start_up_and_run, so no conversation is built. In interactive mode audio is null
    // and the result is 1.
    if (WAKE_TEST_SECS != 0.0) {
        if (!audio) {
            log("Wake word self-test requested but audio is unavailable \u2014 check the microphone.");
            throw WakeTestExit{1};
        }
        // Debug records (the score lines) show on the console during the test.
        if (!GUI_ENABLED && _ch) _ch->set_level(logging::DEBUG);
        throw WakeTestExit{zandrel_voice_startup::run_wake_test(*audio, WAKE_TEST_SECS, log_path.parent_path(), log_fn())};
    }

    AMBIENCE_PATH = USER_ZANDROOT / "ambience.yaml";
    ambience = std::make_unique<zandrel_ambience::Ambience>(AMBIENCE_PATH, &config);
    zandrel_conversation::Settings st;
    st.ai_name = AI_NAME;
    st.model_tier = MODEL_TIER;
    st.asr_language = ASR_LANGUAGE;
    st.max_context_chars = MAX_CONTEXT_CHARS;
    st.conversations_dir = CONVERSATIONS_DIR;
    st.gui_enabled = GUI_ENABLED;
    st.speak_shows_text = INTERACTIVE;  // `speak` prints instead of speaking
    st.stop = stop_source.get_token();
    zandrel_conversation::Hooks h;
    h.log = log_fn();
    h.logd = logd_fn();
    h.timing = [this](const std::string& label, double t0) { _timing(label, t0); };
    h.speak = [this](const std::string& t, const std::string& lang) { speak(t, lang); };
    h.speak_chunks = [this](const std::vector<std::string>& c, const std::string& lang) {
        if (tts) tts->speak_chunks(c, lang);
    };
    // Only called without a window: both prompts print every reply.
    h.show_reply = [this](const std::string& t) { print(t + "\n"); };
    if (memory) {
        h.bio_context = [this](const std::string& q, int top_k, double floor) {
            return memory->get_relevant_context(q, top_k, 1500, std::nullopt, floor);
        };
    }
    h.fts = fts_service.get();
    // After the console hooks are set and before the conversation takes them, so what the window
    // changes in h counts.
    if (gui_mode) gui_mode->wire_conversation(h);
    h.record_web_search = zandrel_search::web_search_recorder();
    conversation = std::make_unique<zandrel_conversation::Conversation>(config, net.get(), llm.get(), tools.get(),
                                                                        ambience.get(), st, h);
    conversation->init_history();

    STATE_FILE = ZANDROOT / "state.json";
    fs::create_directories(STATE_FILE.parent_path());
    fs_util::remove_stale_temp_siblings(STATE_FILE);  // left by a save that was killed
    state = load_state();
    jobs = std::make_unique<zandrel_jobs::BackgroundJobs>(*this);
}

// --- assistant state -----------------------------------------------------------

Json App::load_state() {
    // A missing file is an ordinary first start and gives the defaults silently. A file that is
    // unreadable, starts with a byte-order mark or holds no JSON object is moved aside first, then
    // the defaults are used.
    std::error_code ec;
    if (!fs::exists(STATE_FILE, ec)) return default_state();
    std::string why;
    if (auto data = fs_util::try_read_file(STATE_FILE)) {
        // A leading byte-order mark is no JSON text, whatever follows it.
        if (data->rfind("\xef\xbb\xbf", 0) != 0) {
            if (auto parsed = json_text::try_parse(*data); parsed && parsed->is_object()) return *parsed;
        }
        why = "not a JSON object";
    } else {
        why = "unreadable";
    }
    // Has to happen before the defaults are returned, because the next save would replace the
    // damaged file.
    keep_state_aside(why);
    return default_state();
}

Json App::default_state() {
    return Json{{"wake_word", "hey tavio"}, {"volume", 75}, {"known_speakers", Json::array({"Unknown"})}};
}

// A damaged state.json is moved aside under a time-stamped name, never overwritten, so the
// user's speakers can be recovered by hand. A linked state.json has its target moved aside
// beside it, and the link stays for the next save to write through.
void App::keep_state_aside(const std::string& why) {
    // replacement_target follows a link to the file a save would replace; if that cannot be found
    // out, state.json itself is moved.
    fs::path damaged = STATE_FILE;
    try {
        damaged = fs_util::replacement_target(STATE_FILE);
    } catch (const fs_util::FileError&) {
    }
    const std::string base = damaged.string() + ".bad-" + clock_util::strftime_local("%Y%m%d-%H%M%S");
    fs::path aside = base;
    std::error_code ec;
    // Two damaged files in the same second must not collide: the first free name is taken, ending
    // in -2, then -3.
    for (int n = 2; fs::exists(aside, ec); ++n) aside = base + "-" + std::to_string(n);
    fs::rename(damaged, aside, ec);
    if (ec) {
        if (logger) logger->warning("state.json is " + why + " and could not be kept aside (" + ec.message() +
                                    "); starting from the defaults");
        return;
    }
    // The file name is enough when it lies beside state.json; a link's target may be elsewhere, so
    // then the full path is logged.
    const std::string kept = damaged == STATE_FILE ? aside.filename().string() : aside.string();
    if (logger) logger->warning("state.json is " + why + "; kept as " + kept + ", starting from the defaults");
}

// Through a temporary sibling: a crash mid-write leaves the previous state.json whole.
void App::save_state(const Json& s) const {
    json_text::DumpOptions pure_ascii;
    pure_ascii.indent = 2;
    fs_util::atomic_write(STATE_FILE, json_text::dumps(s, pure_ascii));
}

bool App::save_state_or_warn() {
    try {
        save_state(state);
        return true;
    } catch (const std::exception& e) {
        if (logger) logger->warning(std::string("State write failed: ") + e.what() + "; the change holds for this run only.");
        return false;
    }
}

// --- conversation stand-ins ----------------------------------------------------

void App::process_text(const std::string& text_in, const std::string& speaker_name) {
    if (!conversation) throw std::runtime_error("the conversation core is not ready");
    conversation->process_text(text_in, speaker_name);
}

std::optional<std::string> App::run_agent_command(const std::string& command) {
    Json configured = config.cfg("agentic_connectors_config", (ZANDROOT / "agentic_connectors.json").string());
    fs::path config_path = configured.is_string() ? fs::path(configured.get<std::string>())
                                                  : ZANDROOT / "agentic_connectors.json";
    // Off unless the configuration enables it. The empty factory selects the real runtime, and the
    // stop token ends running requests, after which no reply comes back.
    return agentic::run_command(command, ZANDROOT, config_path, config._cfg_bool("agentic_connectors_enabled", false),
                                agentic::connector_access(), {}, stop_source.get_token());
}

// Agent replies are shown, never spoken.
void App::_agentic_reply(const std::optional<std::string>& reply) {
    // No reply means that the text was no agent command or that a stop came; a blank reply is not
    // shown either.
    if (!reply) return;
    std::string t = text::strip(*reply);
    if (t.empty()) return;
    if (gui_mode) gui_mode->window().push_transcript("Agentic: " + t);
    else print(t + "\n");
}

void App::speak(const std::string& text_in, const std::string& language) {
    std::string t;
    // Asterisks, underscores and double quotes are dropped everywhere, also inside words, so
    // max_size is spoken as maxsize. Text made only of these ends as empty and is not spoken.
    for (char c : text_in)
        if (c != '*' && c != '_' && c != '"') t += c;
    t = text::strip(t);
    if (t.empty()) return;
    if (INTERACTIVE) {
        print("[Speak] " + t + "\n");
        return;
    }
    // The caller's language, else the one the user last used, else empty, which leaves the choice
    // to the speech engine.
    std::string lang = !language.empty() ? language
                       : conversation && !conversation->LAST_USER_LANGUAGE.empty() ? conversation->LAST_USER_LANGUAGE
                                                                                  : std::string();
    log("[TTS] (" + (lang.empty() ? std::string("auto") : lang) + ") " + text::head(t, 120));
    if (tts) {
        if (lang.empty()) tts->speak(t);
        else tts->speak(t, lang);
    }
}

void App::kick_off_indexer() {
    zandrel_shutdown_indexing::kick_off_indexer({.config = config,
                                                 .user_root = USER_ZANDROOT,
                                                 .documents_dir = DOCUMENTS_DIR,
                                                 .conversations_dir = CONVERSATIONS_DIR,
                                                 .script_dir = SCRIPT_DIR,
                                                 .llm_primary = LLM_PRIMARY,
                                                 .log = log_fn(),
                                                 .logd = logd_fn(),
                                                 .logger = logger,
                                                 .speak = [this](const std::string& t) { speak(t); },
                                                 .stop = stop_source.get_token()});
}

// --- main branch -----------------------------------------------------------------

std::optional<std::string> App::read_line(const std::string& prompt_text) {
    print(prompt_text);
    std::string line;
    // Waits in steps of 100 ms, so a stop is noticed within about a tenth of a second even when
    // nobody types. No value means a stop, a failed wait or the end of input with nothing typed.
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
        // One byte at a time from the descriptor itself: a buffered read could take input beyond
        // the newline, where the next poll would not see it.
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Input that ends without a newline still yields its last line; the call after that
        // returns no value.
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
        // A line that starts with a slash but is not taken by handle_command goes on as ordinary
        // text.
        if (text::starts_with(prompt, "/") && handle_command(prompt)) {
            // A stop that came during the command leaves by the same road as one during a reply.
            if (interrupted.load()) throw Interrupted();
            continue;
        }
        if (is_exit_word(prompt)) {
            save_state_or_warn();
            if (announcing) speak("Catch you later!", "en");
            return;
        }
        // The two control exceptions are caught ahead of std::exception: one ends the loop
        // quietly, the other goes on to main_branch. Other failures are shown and logged, and the
        // prompt returns.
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

// Runs exactly one of the forms, in this order of choice: window, typed prompt, text prompt for
// want of audio, voice loop. A stop gives exit code 0, an unexpected exception 1, and
// shutdown_sequence follows in each of these cases.
int App::main_branch() {
    exit_code_ = 0;
    home_api_server = start_home_api(*this);
    try {
        if (GUI_ENABLED) {
            log("Zandrel online.");
            gui_mode->run();
        } else if (INTERACTIVE) {
            prompt_loop(true);
        } else if (!audio) {
            prompt_loop(false);
        } else {
            console_voice_loop();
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

void App::console_voice_loop() {
    auto host = zandrel_voice_loop::make_app_voice_host(*this);
    log("Zandrel online. Say '" + host->wake_word() + "' to chat.");
    zandrel_voice_loop::voice_loop(*host);
}

void App::shutdown_sequence() {
    // The indexer goes first, while the services it may speak and log through are still up; its
    // failure must not keep the rest from closing.
    try {
        kick_off_indexer();
    } catch (const std::exception& e) {
        logd(std::string("Shutdown indexer kickoff failed: ") + e.what());
    }
    // Stopped ahead of audio and speech, so that no request arrives for a service already closed.
    stop_home_api(home_api_server, *this);
    if (audio) audio->shutdown();
    if (tts) tts->shutdown();
    log("Zandrel shutdown complete.");
    if (WAIT_ON_EXIT && !GUI_ENABLED) {
        // After Ctrl+C the flag is still set and read_line would return without waiting.
        interrupted.store(false);
        read_line("\nPress Enter to exit...");
    }
}

// --- whole program -----------------------------------------------------------------

int App::run() {
    auto parsed = zandrel_cli::parse(argv_);
    // No args means that the parser has already decided the outcome; its texts and exit status are
    // passed on before logging or folders are touched.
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

    // First, so that Ctrl+C during start-up (a server probe that waits) takes the shutdown road
    // too. Removed (waiting for a call in flight) before run() returns and App can go.
    os_layer::ConsoleCtrlHandler on_close([this](int) {
        // The flag is set before the stop is requested, so a wait that the stop wakes finds it set
        // at the next stop_point.
        interrupted.store(true);
        stop_source.request_stop();
    });
    int code = start_up_and_run();
    // The probe thread may still be running; closing its gate before the loggers go keeps it from
    // using them afterwards.
    close_probe_gate();
    logging::shutdown();
    return code;
}

// The order is fixed by what each stage reads: the launch check decides the window, the window
// decides the echo, the folder roots decide where the configuration is sought, and the
// configuration feeds the services. The value returned becomes the result of run.
int App::start_up_and_run() {
    stage_windowless_launch();
    stage_logging();
    stage_window_decision();
    stage_log_handlers();
    stage_build_line();
    stage_folder_roots();
    stage_documents_and_config();
    stage_portal_client();
    try {
        stage_load_config();
    } catch (const zandrel_config::ConfigError& e) {
        std::string msg = std::string("Cannot read configuration file: ") + e.what();
        logger->error(msg);
        // Printed only without a console handler, which could otherwise show the message a second
        // time.
        if (!_ch) std::fprintf(stderr, "%s\n", msg.c_str());
        return 1;
    }
    try {
        stage_services();
        stop_point();
        stage_late();
        stop_point();
    } catch (const WakeTestExit& e) {
        return e.code;
    } catch (const Interrupted&) {
        // Stopped while starting: the same way out as a stop in the main branch.
        log("Shutdown requested");
        shutdown_sequence();
        return 0;
    }
    return main_branch();
}

void App::stop_point() const {
    if (interrupted.load()) throw Interrupted();
}

// A probe that has not finished keeps running, but its lines are dropped from here on.
void App::close_probe_gate() {
    std::lock_guard<std::mutex> lk(probe_gate_->mu);
    probe_gate_->open = false;
}

}  // namespace zandrel_app
