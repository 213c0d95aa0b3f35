/*
 * Saves a session to memory by one of two routes: distilling and embedding on the calling thread,
 * or starting a separate indexer process. One short-lived object works out its paths first, then
 * runs the steps in order, as embedding reads the biography that distillation works on. The steps
 * return nothing; they leave outcome flags, which inline_run tests after each one to choose
 * between going on and handing over. An exception inside a step is logged there, so a failed
 * distillation does not by itself prevent embedding.
 */
#include "assistant/shutdown_indexing.h"

#include "branding/zandrel_branding.h"
#include "memory/biography_distiller.h"
#include "memory/biography_indexer.h"
#include "memory/minilm_embedder.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_data.h"
#include "platform/text.h"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace zandrel_shutdown_indexing {

namespace {

constexpr const char* INDEXER_PROGRAM = "tallowmere";
constexpr double DEADLINE_MARGIN_SECS = 0.1;

// The steps of one call, sharing its paths and outcome flags.
class ShutdownIndexing {
public:
    explicit ShutdownIndexing(const Context& ctx) : c_(ctx) {}

    // Distillation and embedding catch their own exceptions, so the catch here takes what escapes
    // around them, such as a throw while the distiller is being constructed.
    void run() {
        if (!zandrel_config::truthy(c_.config.cfg("index_on_shutdown", true))) {
            c_.logd("Memory indexing on shutdown disabled (index_on_shutdown=false)");
            return;
        }
        announce();
        work_out_paths();
        try {
            inline_run();
        } catch (const std::exception& e) {
            warn(text::format("Inline indexing unavailable (%s); falling back to detached indexer.", e.what()));
            fallback_detached();
        }
    }

private:
    void announce() {
        if (!zandrel_config::truthy(c_.config.cfg("announce_memory_save_on_shutdown", true))) return;
        c_.log("Saving this conversation to memory\u2026");
        c_.speak("Saving our chat to memory now.");
    }

    void work_out_paths() {
        fs::path memory = c_.user_root / "memory";
        archive_dir_ = c_.conversations_dir / "archive";
        bio_file_ = memory / "user_biography.md";
        state_file_ = memory / "processed_files.json";
        vector_db_dir_ = c_.config.cfg_str("vector_db_dir",
                                           (c_.documents_dir / zandrel_branding::docs_dir() / "vector_db").string());
        model_path_ = embedding_file("embedding_model_path", "model.onnx");
        tokenizer_path_ = embedding_file("embedding_tokenizer_path", "tokenizer.json");
    }

    // The configured file, else the install's own copy when there is one.
    std::string embedding_file(const char* key, const char* install_name) const {
        // A configured path is returned without a check that it exists. With no setting and no
        // installed copy the result is empty, which embed reports as an error. Because an error
        // code is passed, a file that cannot be examined counts as absent.
        std::string configured = c_.config.cfg_str(key, "");
        if (!configured.empty()) return configured;
        fs::path installed = c_.script_dir / "bin" / "embedding" / install_name;
        std::error_code ec;
        return fs::is_regular_file(installed, ec) ? installed.string() : std::string();
    }

    void inline_run() {
        c_.log("Shutting down: distilling + embedding this session's conversation (reusing the live LLM server)\u2026");
        zandrel_memory::BiographyDistiller distiller({.conversations_dir = c_.conversations_dir,
                                                      .archive_dir = archive_dir_,
                                                      .bio_file = bio_file_,
                                                      .state_file = state_file_,
                                                      .llama_base_url = c_.llm_primary,
                                                      .stop = c_.stop});
        distil(distiller);
        // Stop is tested before the budget only to pick the log line, since both cases skip
        // embedding and hand over.
        if (c_.stop.stop_requested()) {
            c_.log("Stop requested during the shutdown's distillation; handing off to the background indexer so the "
                   "app can exit.");
            fallback_detached();
            return;
        }
        if (distiller.aborted || over_budget_) {
            c_.log("Inline distillation too slow at shutdown; handing off to the background indexer so the app can "
                   "exit.");
            fallback_detached();
            return;
        }
        embed();
        if (embedding_stopped_) {
            c_.log("Stop requested while the shutdown's embedding waited for another writer of the vector store; "
                   "handing off to the background indexer so the app can exit.");
            fallback_detached();
            return;
        }
        // One success is enough to stay here. An embedding run with 0 chunks still counts as a
        // success, so this branch needs an unsuccessful distillation and an embedding that threw.
        if (!distilled_ && !embedded_) {
            c_.logd("Nothing to index at shutdown; falling back to detached indexer.");
            fallback_detached();
        }
    }

    void distil(zandrel_memory::BiographyDistiller& distiller) {
        try {
            // Read inside the try, so a budget that is not a number is logged as a failed
            // distillation and embedding still gets its turn.
            double budget = budget_seconds();
            double started = clock_util::monotonic();
            distilled_ = distiller.run(budget);
            // A last batch cut off by the deadline leaves its logs undistilled without the
            // aborted mark: that is over budget as well. Request time-outs end a little before
            // the deadline itself, hence the margin.
            double left = budget - (clock_util::monotonic() - started);
            // With a budget of 60, a run that returns false after 59.95 seconds has 0.05 left,
            // below the 0.1 margin, and counts as over budget; one that does so after 40 has 20
            // left and does not. A budget of zero or less never sets the flag.
            over_budget_ = !distilled_ && budget > 0 && left < DEADLINE_MARGIN_SECS;
        } catch (const std::exception& e) {
            error(text::format("Inline distillation failed: %s", e.what()));
        }
    }

    double budget_seconds() const {
        Json v = c_.config.cfg("shutdown_index_budget_secs", 60);
        auto secs = zandrel_config::to_float(v);
        if (!secs) throw std::runtime_error("shutdown_index_budget_secs is not a number: " + json_text::dumps(v));
        return *secs;
    }

    void embed() {
        try {
            if (model_path_.empty() || tokenizer_path_.empty())
                throw std::runtime_error("embedding model/tokenizer paths not configured");
            zandrel_memory::MiniLMEmbedder embedder(model_path_, tokenizer_path_);
            zandrel_memory::BiographyIndexer indexer(
                {.bio_file = bio_file_, .vector_db_dir = vector_db_dir_, .embedder = embedder, .stop = c_.stop});
            int count = indexer.run();
            // The assignment is intended: it keeps the flag for inline_run and tests it at once.
            // Returning here leaves embedded_ false and skips the completion message.
            if ((embedding_stopped_ = indexer.stopped)) return;
            c_.log("Memory index complete (" + std::to_string(count) + " chunk(s) embedded).");
            embedded_ = true;
        } catch (const std::exception& e) {
            error(text::format("Inline embedding failed: %s", e.what()));
        }
    }

    void fallback_detached() {
        try {
            auto program = find_indexer_program(c_.script_dir);
            if (!program) {
                c_.logd("Memory indexer binary not found; skipping shutdown index.");
                return;
            }
            process::SpawnOptions o;
            o.stdin_mode = o.stdout_mode = o.stderr_mode = "null";
            // A session of its own keeps the child out of the terminal signals sent to this
            // process's group, so it can go on after the assistant has ended.
            o.new_session = true;
            o.close_other_fds = true;
            o.env_overrides[shared_data::INDEXER_NO_REUSE_ENV] = "1";
            process::spawn({program->string(), "--now"}, o).detach();
            c_.log("Memory indexer started in the background \u2014 saving this conversation to memory (distilling + "
                   "embedding).");
        } catch (const std::exception& e) {
            warn(text::format("Failed to start memory indexer: %s", e.what()));
        }
    }

    void warn(const std::string& m) const {
        if (c_.logger) c_.logger->warning(m);
    }
    void error(const std::string& m) const {
        if (c_.logger) c_.logger->error(m);
    }

    const Context& c_;
    fs::path archive_dir_, bio_file_, state_file_;
    std::string vector_db_dir_, model_path_, tokenizer_path_;
    // All start false, so a step that throws before its assignment reads as not done.
    bool distilled_ = false, embedded_ = false, over_budget_ = false, embedding_stopped_ = false;
};

// Compares whole path components without touching the disk, so both paths must be resolved
// beforehand. Against /opt/app, /opt/app/indexer/tallowmere gives indexer/tallowmere and passes,
// while /opt/apple/tallowmere gives ../apple/tallowmere and fails. An empty result means no
// relative form exists and fails too.
bool inside(const fs::path& path, const fs::path& folder) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::optional<fs::path> find_indexer_program(const fs::path& script_dir) {
    // Each candidate with the folder its real path must stay inside: zandrel-core's own folder
    // for the first two, the install root (its parent) for the indexer folder beside it.
    const fs::path install_root = script_dir.parent_path();
    const std::pair<fs::path, fs::path> candidates[] = {
        {script_dir / "indexer" / INDEXER_PROGRAM, script_dir},
        {script_dir / INDEXER_PROGRAM, script_dir},
        {install_root / "indexer" / INDEXER_PROGRAM, install_root},
    };
    std::error_code ec;
    for (const auto& [candidate, folder] : candidates) {
        if (!fs::is_regular_file(candidate, ec)) continue;
        // The folder is resolved as well as the candidate; otherwise an install reached through a
        // symbolic link would seem to lie outside itself. An error on either side rejects just
        // this candidate and the search goes on.
        fs::path root = fs::weakly_canonical(folder, ec);
        if (ec) continue;
        fs::path real = fs::canonical(candidate, ec);
        if (!ec && inside(real, root)) return candidate;
    }
    return std::nullopt;
}

void kick_off_indexer(const Context& ctx) { ShutdownIndexing(ctx).run(); }

}  // namespace zandrel_shutdown_indexing
