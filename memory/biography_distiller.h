// Biography distiller: turns conversation logs not yet processed into bullet-point insights,
// appended to user_biography.md as one dated section ("## YYYY-MM-DD", local date), then
// moves those logs into the archive folder and records them in processed_files.json.
//
// Choices made here:
// - Server: available when GET /health or GET /v1/models answers 200 (5 s each); the first
//   model id of /v1/models, when there is one, is named in the requests.
// - Batches: the turns of the logs (oldest log first) as "User: ..." / "Assistant: ..." lines,
//   each message cut to 2,000 characters, packed into batches of at most 6,000 characters;
//   one chat request per batch (temperature 0.2, at most 400 reply tokens, not streamed).
// - Reply: every line starting with "-", "*", "•" or "1." style numbering is one insight;
//   repeated insights are kept once. "NONE" means nothing worth keeping.
// - Everything from the choice of the logs to the record (reading the logs, the requests,
//   the append, the moves, processed_files.json) happens under an exclusive flock on
//   LOCK_FILE beside the biography, so two programs distilling into one memory folder (the
//   nightly indexer, the assistant at shutdown) never distil the same turns: the second waits
//   and then finds the logs the first one took already processed. With a deadline the wait is
//   bounded by it (then `aborted`, nothing touched). Leftover temporary siblings of the
//   biography and of processed_files.json are swept once the lock is held.
// - A log is read under a shared flock on the log itself (the assistant appends under an
//   exclusive one), so a turn half-written is never read; at the end the log is locked again
//   and archived only when it is still what was read.
// - processed_files.json: {"processed": {"<file name>": {"md5": "<of what was distilled>",
//   "processed_at": "<UTC ISO time>"}}}. An archived log is listed with the MD5 of its whole
//   content. A log not archived (it grew meanwhile, or a batch holding its later turns failed)
//   is listed with the MD5 of its beginning that was distilled, up to a line end, and the next
//   run distils only what follows that beginning; a log that begins otherwise is new (so a
//   later log of the same day is distilled in full).
// - Once a batch holding a log's turns fails, its later turns are held back from the later
//   batches, so every turn reaches exactly one successful distillation. A batch the server
//   refuses for its size (a context smaller than the batch) is sent again in parts that fit,
//   sized from the token counts the refusal names; a single turn larger than that keeps only
//   its beginning. The warning of a
//   batch the server refused carries the first FAILURE_BODY_CHARS characters of its answer,
//   control characters and line breaks blanked.
// - The archive folder is made before anything is appended. A distilled log is recorded as
//   distilled also when it cannot leave the conversations folder, so it is never distilled
//   twice: one that can be copied into the archive but not removed (an append-only attribute,
//   a conversations folder the user may not write) is marked with its copy's name
//   ("archived_as"), one that cannot even be copied with "". Each later run tries again while
//   the log is unchanged (removing it once its copy is intact, or moving it) and says with a
//   warning that it stays and why.
// - An archived log never replaces an earlier one of the same name: it becomes
//   "<date>-2_training.jsonl" and so on.
// - The commit is crash-safe: under the lock, PENDING_FILE (beside the biography) is written
//   first, naming the dated section about to be appended (with the biography's MD5 before and
//   after) and each log's fate (archive it, or record how far it was distilled); then the
//   biography is appended, the logs moved, processed_files.json written and the record
//   removed. A run that finds the record (the last one was killed) completes it when the
//   section is in the biography, else drops it: no insight is written twice, no turn lost.
//   A record naming anything but logs directly in the conversations folder (plain names, no
//   link leading out) and the archive this run uses is dropped with a warning, as an
//   unreadable one is.
//   Every file is written through a temporary sibling.
// - A stop requested on `stop` before the commit abandons the run as a deadline does
//   (`aborted`, nothing appended or archived); once the commit has begun it is finished.
//   `commit_gate` is held across every commit, so a handler that ends the process takes it
//   first and the exit waits for a commit under way.
// Not thread-safe: one run at a time per object.
#pragma once

#include "platform/clock.h"
#include "platform/fs_util.h"
#include "platform/http_client.h"
#include "platform/json_text.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zandrel_memory {

struct BiographyDistillerOptions {
    std::filesystem::path conversations_dir;
    std::filesystem::path archive_dir;
    std::filesystem::path bio_file;
    std::filesystem::path state_file;
    std::string llama_base_url = "http://127.0.0.1:8080";
    clock_util::MonotonicFn clock = clock_util::default_monotonic();  // for the budget
    std::stop_token stop{};                     // never stops by default
    std::shared_ptr<std::mutex> commit_gate{};  // none: nothing waits for a commit
};

class BiographyDistiller {
public:
    static constexpr std::size_t BATCH_CHARS = 6000;
    static constexpr std::size_t MESSAGE_CHARS = 2000;
    static constexpr double REQUEST_TIMEOUT_SECS = 60.0;
    static constexpr double PROBE_TIMEOUT_SECS = 5.0;
    // How much of a refused batch's answer its failure line shows (on one line).
    static constexpr std::size_t FAILURE_BODY_CHARS = 300;
    static const char* const SYSTEM_PROMPT;
    static constexpr const char* LOCK_FILE = ".distill.lock";  // in the biography's folder
    static constexpr const char* PENDING_FILE = ".distill.pending.json";  // there too
    // Crash and signal tests name a commit step here ("<step>:kill", "<step>:pause:<file>").
    static constexpr const char* TEST_HOOK_ENV = "ZANDREL_DISTILL_TEST_HOOK";

    explicit BiographyDistiller(const BiographyDistillerOptions& options);

    // max_seconds: no value or 0 sets no deadline. True only when insights were appended and
    // the logs archived.
    bool run(std::optional<double> max_seconds = std::nullopt);

    // True only after a run that stopped at its deadline.
    bool aborted = false;
    // After a run: whether it found no log with turns to distil (nothing was asked).
    bool nothing_to_do = false;
    // After a run: the batches the server refused or failed (their logs wait for a later
    // run), and the last one's reason.
    std::size_t failed_batches = 0;
    std::string last_failure;

    const std::string& chat_url() const { return chat_url_; }

    // The lock file that serialises the write step (its folder is created).
    std::filesystem::path lock_path() const;
    std::filesystem::path pending_path() const;

private:
    struct LogFile;
    struct Batch;
    struct Chosen;
    struct Commit;
    struct Pending;
    struct PendingLog;
    std::optional<std::string> probe_server() const;
    std::unique_ptr<fs_util::FileLock> lock_memory(const std::optional<double>& deadline);
    // True (and the run abandoned) once a stop was requested.
    bool abandon_if_stopped();
    Chosen choose_logs() const;
    // The insights of every batch that succeeded; no value when the deadline ran out or a
    // stop came.
    std::optional<std::vector<std::string>> distil_batches(Chosen& chosen, const std::string& model_id,
                                                           const std::optional<double>& deadline);
    std::optional<double> request_timeout(const std::optional<double>& deadline, std::size_t done, std::size_t total);
    static void hold_back_failed(const Chosen& c, Batch& batch);
    static void split_batch(Chosen& c, std::size_t i, std::size_t budget);
    http::Request chat_request(const Batch& batch, const std::string& model_id, double timeout) const;
    std::unique_lock<std::mutex> hold_commit_gate() const;
    void commit(Chosen& chosen, const std::vector<std::string>& insights, std::size_t& archived,
                std::size_t& kept) const;
    Commit hold_logs(Chosen& chosen) const;
    Pending plan_commit(const Commit& commit, const std::vector<std::string>& insights) const;
    void write_pending(const Pending& pending) const;
    void remove_pending() const;
    void append_section(const Pending& pending) const;
    void record_logs(const Pending& pending, std::size_t& archived, std::size_t& kept) const;
    void write_state(const Json& processed) const;
    // Completes or drops the commit a killed run left behind.
    void resume_pending_commit() const;
    // Finishes the moves of logs an earlier run distilled but could not move out of the
    // conversations folder; warns of those that stay.
    void remove_logs_left_behind() const;
    bool names_own_files(const Pending& pending) const;
    void finish_log(const PendingLog& log, const Pending& pending, Json& processed, std::size_t& archived) const;

    BiographyDistillerOptions o_;
    std::string base_url_;
    std::string chat_url_;
};

}  // namespace zandrel_memory
