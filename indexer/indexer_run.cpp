/*
 * Runs one indexing pass from command line to exit code. main_entry parses the arguments and hands
 * the options to run_indexer, which turns any standard exception from IndexerRun into exit code 1.
 * IndexerRun::run resolves folders, sets up logging, waits its turn, picks a model, distils
 * through a reused or own llama-server and then embeds the biography. The main thread and the
 * interruption handler share two things: OwnServer, which guards the child process, and the commit
 * gate, which keeps a distiller's writing whole. The handler takes the gate first and the server
 * second.
 */
#include "indexer/indexer_run.h"

#include "branding/zandrel_branding.h"
#include "indexer/llama_server_control.h"
#include "memory/biography_distiller.h"
#include "memory/biography_indexer.h"
#include "memory/minilm_embedder.h"
#include "platform/fs_util.h"
#include "platform/os_layer.h"
#include "platform/shared_data.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace tallowmere {

namespace {

constexpr const char* PROG = "tallowmere";
constexpr const char* DESCRIPTION = "Daily memory indexer (distill + embed).";
constexpr const char* RUN_LOCK_NAME = "memory_indexer.lock";  // in the logs folder

std::string name_of(const fs::path& p) { return p.filename().string(); }

// --- model choice ------------------------------------------------------------------------

std::vector<fs::path> large_models_first_preferred(const std::vector<fs::path>& candidates) {
    std::vector<fs::path> large;
    for (const auto& c : candidates)
        if (is_large_model_name(name_of(c))) large.push_back(c);
    // The key's first part is false for the preferred file, and false sorts before true, so that
    // file comes first and the others follow by name. With b.gguf preferred, a, b, c become b, a,
    // c.
    std::sort(large.begin(), large.end(), [](const fs::path& a, const fs::path& b) {
        auto key = [](const fs::path& p) { return std::make_pair(name_of(p) != _PREFERRED_LARGE, name_of(p)); };
        return key(a) < key(b);
    });
    return large;
}

std::optional<fs::path> pinned_small_model(const fs::path& models_dir, bool host_runs_large) {
    auto pinned = _active_small_stem(models_dir);
    if (!pinned) return std::nullopt;
    fs::path file = models_dir / (*pinned + ".gguf");
    std::error_code ec;
    // A pin whose file has been removed counts as no pin, so the caller goes on to the other small
    // models.
    if (!fs::exists(file, ec)) return std::nullopt;
    // A pin never brings a large model onto a host too small for it.
    if (is_large_model_name(name_of(file)) && !host_runs_large) {
        indexer_log().warning("Pinned model " + name_of(file) + " is a large model; ignoring the pin on this host.");
        return std::nullopt;
    }
    indexer_log().info("Using pinned small model: " + name_of(file));
    return file;
}

// --- command line ------------------------------------------------------------------------

std::string usage() { return std::string("usage: ") + PROG + " [-h] [--now] [--data-dir DATA_DIR]\n"; }

std::string help() {
    return usage() + "\n" + DESCRIPTION + "\n\noptions:\n" +
           "  -h, --help           show this help message and exit\n"
           "  --now                Skip the random 0-6h sleep\n"
           "  --data-dir DATA_DIR  " +
           "Override the shared data dir (default: " + zandrel_branding::programdata_dir().string() + ")" +
           "\n";
}

// A unique prefix of a long option names it.
std::optional<std::string> long_option(const std::string& given, std::string& error) {
    // An exact name returns at once; otherwise the names that begin with the given text are
    // collected. The three names differ in their first letter, so "--d" is enough for --data-dir.
    std::vector<std::string> hits;
    for (const char* o : {"--help", "--now", "--data-dir"}) {
        if (given == o) return given;
        if (std::string(o).rfind(given, 0) == 0) hits.push_back(o);
    }
    if (hits.size() == 1) return hits.front();
    if (hits.size() > 1) error = "ambiguous option: " + given + " could match " + text::join(hits, ", ");
    // No value with an empty error means an unknown option, which the parser collects rather than
    // reports at once.
    return std::nullopt;
}

// --- the run -----------------------------------------------------------------------------

const char* signal_name(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// The run's own llama-server, shared with the interruption handler's thread: every use of the
// process goes through here under one lock. Its process id is recorded in the logs folder
// while it runs.
class OwnServer {
public:
    explicit OwnServer(fs::path logs_dir) : logs_dir_(std::move(logs_dir)) {}
    // The lock covers both the spawn and the recording of the process id, so an interruption sees
    // either no server or one it can stop. A previous child must have been stopped before, as the
    // assignment replaces it.
    void start(const std::function<process::Child()>& spawn) {
        std::lock_guard lock(mu_);
        child_ = spawn();
        record_own_server(logs_dir_, child_->pid());
    }
    // Also true when no server was ever started or it has been stopped, so callers using a reused
    // server must not rely on it.
    bool exited() {
        std::lock_guard lock(mu_);
        return !child_ || !child_->running();
    }
    // May be called repeatedly: once the child is reset, further calls do nothing. distil and
    // OwnServerGuard both count on that.
    void stop() {
        std::lock_guard lock(mu_);
        if (!child_) return;
        stop_child();
        child_.reset();
    }
    // For an interrupted run: stops the server and keeps the lock, so that no start follows
    // before the program ends.
    void stop_for_good() {
        // Locked without a guard on purpose: start, stop and exited on the main thread block from
        // here on, so the caller has to end the process.
        mu_.lock();
        if (child_) stop_child();
    }

private:
    // The caller must hold mu_. The recorded process id is dropped only once the process is seen
    // to be gone, so a server that survives the kill can still be found by the next run.
    void stop_child() {
        kill_llama_server(&*child_);
        if (!child_->running()) forget_own_server(logs_dir_);
    }

    const fs::path logs_dir_;
    std::mutex mu_;
    std::optional<process::Child> child_;
};

class IndexerRun {
public:
    // Fills in the parts of the environment the caller left empty, so the rest of the class can
    // use sleep and warm_ports without checking.
    IndexerRun(const Options& options, RunEnvironment env) : opt_(options), env_(std::move(env)) {
        if (!env_.sleep)
            env_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
        if (env_.warm_ports.empty()) env_.warm_ports = default_warm_ports();
    }

    int run() {
        resolve_folders();
        // Checked before the log set-up, because creating the logs folder would also create a
        // mistyped data folder.
        if (!data_dir_exists()) return 2;
        _setup_logging(dirs_.logs_dir);
        own_ = std::make_shared<OwnServer>(dirs_.logs_dir);
        // own_ must be set before this call, since the handler copies the pointer when it is
        // installed.
        handle_interruptions();
        log_folders();
        // The sleep comes before the lock, so a run that is still waiting for its random start
        // does not hold up another one.
        if (!opt_.now) random_delay();
        // Declared before the guard: the lock is let go only once the own server is stopped.
        auto run_lock = wait_for_other_runs();
        model_ = find_installed_model(dirs_.models_dir, env_.ram_gib);
        OwnServerGuard guard{*this};
        if (!model_) {
            // A missing model is no failure: the biography is still embedded and the run can end
            // with 0.
            log().warning("No LLM model installed yet - skipping distillation, indexing bio only.");
        } else if (auto early_exit = distil()) {
            return *early_exit;
        }
        if (!embedding_files_present()) {
            log().error("Embedding model/tokenizer missing in " + dirs_.embedding_model.parent_path().string() +
                        " - aborting.");
            return 1;
        }
        int count = embed();
        log().info(text::format("===== Memory indexer complete (%d chunk(s) embedded) =====", count));
        // A failed distillation does not prevent the embedding; it only shows here, in the exit
        // code.
        return distillation_failed_ ? 1 : 0;
    }

private:
    // Stops the own server however the run leaves (a return or a failure).
    struct OwnServerGuard {
        IndexerRun& run;
        ~OwnServerGuard() { run.stop_own_server(); }
    };

    static logging::Logger& log() { return indexer_log(); }

    // A signal ends the run with 1; only the own server is stopped first. A distillation
    // writing its results is let finish (a few file writes), and none starts after the signal.
    void handle_interruptions() {
        if (!env_.install_interrupt_handler) return;
        // The handler keeps its own shared pointers instead of this, so the server and the gate
        // stay valid on its thread even after the IndexerRun is gone.
        env_.install_interrupt_handler([own = own_, gate = commit_gate_](int sig) {
            log().warning(text::format("Interrupted by %s; stopping the memory indexer.", signal_name(sig)));
            // Taking the gate before stopping the server lets a commit in progress complete, and
            // holding it keeps a later commit from starting.
            if (!gate->try_lock()) {
                log().info("Waiting for the distillation to finish writing the biography.");
                gate->lock();  // held until the exit
            }
            own->stop_for_good();
            log().error("Memory indexer interrupted before the end of its run.");
            // Ends the process without running destructors, so OwnServerGuard does not take part
            // and the server has to be stopped above.
            std::_Exit(1);
        });
    }

    void resolve_folders() {
        dirs_ = env_.resolve_dirs();
        // Has to happen before any folder is used, because the logs, models and llama folders all
        // move with the data folder.
        if (!opt_.data_dir.empty()) dirs_.override_data_dir(opt_.data_dir);
    }

    // A mistyped --data-dir is reported, not created: a scheduled run would else do nothing
    // night after night.
    bool data_dir_exists() const {
        std::error_code ec;
        if (opt_.data_dir.empty() || fs::is_directory(opt_.data_dir, ec)) return true;
        // Written straight to standard error, since the log has not been set up at this point.
        std::fprintf(stderr, "%s%s: error: argument --data-dir: no such folder: %s\n", usage().c_str(), PROG,
                     opt_.data_dir.c_str());
        return false;
    }

    void log_folders() {
        log().info("=== Biography Indexer starting ===");
        for (const char* key :
             {"app_dir", "data_dir", "llama_dir", "models_dir", "conversations_dir", "memory_dir", "vector_db_dir"}) {
            std::error_code ec;
            const fs::path& p = dirs_.at(key);
            log().info(text::format("  %s: %s (exists=%s)", key, p.string().c_str(),
                                    fs::exists(p, ec) ? "True" : "False"));
        }
    }

    void random_delay() {
        std::mt19937_64 rng(std::random_device{}());
        // MAX_DELAY_SECS is 21600, six hours; a draw of 5400 seconds is logged as 90 minutes.
        double delay = std::uniform_real_distribution<double>(0.0, MAX_DELAY_SECS)(rng);
        log().info(text::format("Sleeping %.0f minutes before running (random kick-off).", delay / 60));
        env_.sleep(delay);
    }

    // Reuse or own server, then the distiller. A value: the run ends with that code.
    std::optional<int> distil() {
        log().info("Using LLM model: " + name_of(*model_));
        // Must precede the search for a warm server, which could otherwise pick up a server left
        // behind by an earlier run.
        stop_left_over_server(dirs_.logs_dir, dirs_.llama_dir);
        if (reuse_allowed()) {
            if (auto url = find_warm_server(*model_, env_.warm_ports)) {
                // A reused server is never put into own_, so neither the guard nor an interruption
                // stops it.
                run_distiller(*url, false);
                return std::nullopt;
            }
        }
        auto port = find_free_port(WARM_FIRST_PORT);
        if (!port) {
            log().error("No free port found; aborting.");
            // Ends the whole run before the embedding, unlike a server that does not become ready,
            // which only marks the distillation as failed.
            return 1;
        }
        std::string base_url = base_url_for(*port);
        if (start_own_server(*port, base_url)) {
            run_distiller(base_url, true);
        } else {
            log().error("Distillation skipped: llama-server never became ready.");
            distillation_failed_ = true;
        }
        // Stops the server before the embedding begins instead of leaving it to the guard at the
        // end of the run.
        stop_own_server();
        return std::nullopt;
    }

    // One run of this data folder at a time, from the model choice to the own server's stop:
    // two runs together would both pick the same free port, a server of the other run would
    // answer for one that failed to bind, and both would write the one vector store.
    std::unique_ptr<fs_util::FileLock> wait_for_other_runs() const {
        const fs::path lock_file = dirs_.logs_dir / RUN_LOCK_NAME;
        // The first attempt does not wait; it exists so that the log can say why the run pauses
        // before the waiting lock is taken.
        if (auto lock = fs_util::FileLock::try_lock(lock_file)) return lock;
        log().info("Another memory indexer run is under way; waiting for it to finish.");
        return std::make_unique<fs_util::FileLock>(lock_file);
    }

    bool reuse_allowed() const {
        // Only the exact value "1" turns reuse off; an unset variable or any other text allows it.
        if (os_layer::getenv(shared_data::INDEXER_NO_REUSE_ENV).value_or("") != "1") return true;
        log().info("Started at assistant shutdown: not reusing a running llama-server.");
        return false;
    }

    // GPU first when the build has one, then the CPU, on the same port. True once ready.
    bool start_own_server(int port, const std::string& base_url) {
        std::vector<bool> attempts = {false};
        // Any backend other than Cpu gives two attempts, GPU then CPU; a CPU build gets one.
        if (shared_data::llama_build_backend(dirs_.llama_dir) != shared_data::LlamaBackend::Cpu) attempts = {true, false};
        fs::path llama_log = dirs_.logs_dir / LLAMA_LOG_NAME;
        for (bool gpu : attempts) {
            const char* tag = gpu ? "GPU" : "CPU";
            own_->start([&] { return start_llama_server(dirs_.llama_dir, *model_, port, dirs_.logs_dir, gpu); });
            // The callback lets the wait notice a process that has already ended. With 180 seconds
            // for each attempt and a 3 second pause after each failure, two failed attempts can
            // take about 366 seconds.
            if (wait_for_health(base_url, READY_TIMEOUT_SECS, [this] { return own_->exited(); })) {
                log().info(text::format("llama-server ready (%s backend).", tag));
                return true;
            }
            log().error(text::format("llama-server (%s) did not become ready in time.", tag));
            log_llama_tail(llama_log);
            // Empties own_ before the next attempt starts a new process on the same port.
            stop_own_server();
            env_.sleep(RETRY_PAUSE_SECS);
        }
        return false;
    }

    void run_distiller(const std::string& base_url, bool own_server) {
        zandrel_memory::BiographyDistiller distiller({.conversations_dir = dirs_.conversations_dir,
                                                      .archive_dir = dirs_.archive_dir,
                                                      .bio_file = dirs_.bio_file,
                                                      .state_file = dirs_.state_file,
                                                      .llama_base_url = base_url,
                                                      .commit_gate = commit_gate_});
        if (distiller.run() || distiller.nothing_to_do) return;
        // own_server is tested first because own_ holds no child when a server is reused, and
        // exited() would then report a healthy server as gone.
        if (!server_still_up(base_url, [&] { return own_server && own_->exited(); })) {
            log().error("llama-server stopped answering during the distillation; logs not distilled stay for the "
                        "next run.");
            // A dead server is looked for before failed batches are, so its loss is logged as the
            // cause rather than as a count of batches.
            distillation_failed_ = true;
        } else if (distiller.failed_batches > 0) {
            log().error(text::format("llama-server did not distil %zu batch(es); their logs stay undistilled for the "
                                     "next run. Last failure: %s",
                                     distiller.failed_batches, distiller.last_failure.c_str()));
            distillation_failed_ = true;
        }
    }

    void stop_own_server() { own_->stop(); }

    bool embedding_files_present() const {
        std::error_code ec;
        return fs::exists(dirs_.embedding_model, ec) && fs::exists(dirs_.embedding_tokenizer, ec);
    }

    int embed() {
        // The embedder is declared before the indexer that is given it, so it is destroyed after
        // it.
        zandrel_memory::MiniLMEmbedder embedder(dirs_.embedding_model, dirs_.embedding_tokenizer);
        zandrel_memory::BiographyIndexer indexer(
            {.bio_file = dirs_.bio_file, .vector_db_dir = dirs_.vector_db_dir, .embedder = embedder});
        return indexer.run();
    }

    Options opt_;
    RunEnvironment env_;
    IndexerDirs dirs_;
    std::optional<fs::path> model_;
    std::shared_ptr<OwnServer> own_;  // set once the logs folder is known
    std::shared_ptr<std::mutex> commit_gate_ = std::make_shared<std::mutex>();  // held by a distiller's commit
    bool distillation_failed_ = false;
};

}  // namespace

// Compares the whole file name, extension included and case-sensitive; a path with folders would
// not match.
bool is_large_model_name(const std::string& file_name) {
    return std::find(_LARGE_MODEL_NAMES.begin(), _LARGE_MODEL_NAMES.end(), file_name) != _LARGE_MODEL_NAMES.end();
}

double _physical_ram_gib() {
    auto bytes = os_layer::total_memory_bytes();
    // The divisor is 2^30, so 17179869184 bytes give 16.0. An unknown size gives 0.0, which lies
    // below any positive limit for large models.
    return bytes ? static_cast<double>(*bytes) / 1073741824.0 : 0.0;
}

std::optional<std::string> _active_small_stem(const fs::path& models_dir) {
    return shared_data::read_active_small(models_dir.parent_path() / "models");
}

// Tries in order: the best large model if the RAM suffices, the pinned model, the first small
// model in the listing. On a host with enough RAM an installed large model therefore wins over a
// pin. ram_gib is not called when no model is found.
std::optional<fs::path> find_installed_model(const fs::path& models_dir, const std::function<double()>& ram_gib) {
    auto candidates = shared_data::list_gguf_models(models_dir);
    if (candidates.empty()) return std::nullopt;
    auto large = large_models_first_preferred(candidates);
    double ram = ram_gib();
    bool host_runs_large = ram >= _LARGE_RAM_GIB_MIN;
    if (!large.empty() && host_runs_large) {
        indexer_log().info(text::format("Using LARGE model %s (%.1f GiB RAM >= %.0f).", name_of(large[0]).c_str(), ram,
                                        _LARGE_RAM_GIB_MIN));
        return large[0];
    }
    if (!large.empty())
        indexer_log().warning(text::format("Large model present (%s) but host has %.1f GiB RAM (<%.0f). Using a small "
                                           "model for distillation to avoid iGPU OOM.",
                                           name_of(large[0]).c_str(), ram, _LARGE_RAM_GIB_MIN));
    if (auto pinned = pinned_small_model(models_dir, host_runs_large)) return pinned;
    for (const auto& c : candidates)
        if (!is_large_model_name(name_of(c))) {
            indexer_log().info("Using small model: " + name_of(c));
            return c;
        }
    // Reached only when every listed model is large and the RAM is below the limit.
    indexer_log().error("Only large model installed but host can't run it; skipping distillation.");
    return std::nullopt;
}

ParseResult parse_command_line(const std::vector<std::string>& argv) {
    ParseResult r;
    Options o;
    // Leaves options without a value, which is how the caller recognises that it must exit, here
    // with status 2.
    auto fail = [&](const std::string& msg) {
        r.exit_status = 2;
        r.err = usage() + PROG + ": error: " + msg + "\n";
        return r;
    };
    // Unknown arguments are gathered so that one message can name them all. A later --help or a
    // faulty known option returns first.
    std::vector<std::string> unknown;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string tok = argv[i];
        std::optional<std::string> value;
        // Splits at the first equals sign only, so --data-dir=/a=b gives the value /a=b. Arguments
        // without two leading dashes are left whole.
        if (auto eq = tok.find('='); tok.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = tok.substr(eq + 1);
            tok = tok.substr(0, eq);
        }
        std::string error;
        // A bare "--" is too short for prefix matching, where it would fit every option, and ends
        // up among the unknown arguments.
        auto name = tok == "-h" ? std::optional<std::string>("--help")
                    : tok.rfind("--", 0) == 0 && tok.size() > 2 ? long_option(tok, error)
                                                                : std::nullopt;
        if (!error.empty()) return fail(error);
        if (!name) {
            unknown.push_back(argv[i]);
            continue;
        }
        if (*name == "--help") {
            r.out = help();
            return r;
        }
        if (*name == "--now") {
            if (value) return fail("argument --now: ignored explicit argument '" + *value + "'");
            o.now = true;
            continue;
        }
        if (!value) {
            // A following argument that starts with a dash is taken for an option, unless it is a
            // single "-". A folder with such a name can be given as --data-dir=-name.
            if (i + 1 >= argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-'))
                return fail("argument --data-dir: expected one argument");
            // Advances the index as well, so the value is not parsed again as an argument.
            value = argv[++i];
        }
        // An empty value (a script's unset variable) would else mean the default data folder.
        if (value->empty()) return fail("argument --data-dir: no folder given (empty value)");
        // When the option is repeated, the last folder counts.
        o.data_dir = *value;
    }
    if (!unknown.empty()) return fail("unrecognized arguments: " + text::join(unknown, " "));
    r.options = o;
    return r;
}

int run_indexer(const Options& options, RunEnvironment env) {
    try {
        return IndexerRun(options, std::move(env)).run();
    } catch (const std::exception& e) {
        // By now unwinding has destroyed the IndexerRun and its guard has stopped the own server.
        // The message also goes straight to standard error, because the failure may come before
        // the log is set up.
        indexer_log().error(std::string("Memory indexer failed: ") + e.what());
        std::fprintf(stderr, "%s: error: %s\n", PROG, e.what());
        return 1;
    }
}

int main_entry(const std::vector<std::string>& argv) {
    auto parsed = parse_command_line(argv);
    // Covers help, with text in out and status 0, as well as errors, with text in err and status
    // 2.
    if (!parsed.options) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        std::fflush(stdout);
        return parsed.exit_status;
    }
    RunEnvironment env;
    // Set here and not as a default, so a direct caller of run_indexer keeps its own signal
    // handling.
    env.install_interrupt_handler = os_layer::install_console_ctrl_handler;
    int code = run_indexer(*parsed.options, std::move(env));
    // Comes after run_indexer has returned, so that the closing lines and a caught failure are
    // logged before the logging ends.
    logging::shutdown();
    return code;
}

}  // namespace tallowmere
