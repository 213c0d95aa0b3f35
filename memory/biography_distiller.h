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
// - A log is archived and recorded only when every batch holding its turns succeeded; logs
//   of a failed batch stay for the next run. Logs whose batches all succeeded are archived
//   also when they yielded no insight (the result is then false).
// - processed_files.json: {"processed": {"<file name>": {"md5": "<of its content>",
//   "processed_at": "<UTC ISO time>"}}}; a log counts as processed when its name is listed
//   with the same MD5, so a later log of the same day is distilled too.
// - An archived log never replaces an earlier one of the same name: it becomes
//   "<date>-2_training.jsonl" and so on.
// - The biography and processed_files.json are written through temporary siblings; the
//   biography first, so a crash between the two can repeat insights but never lose them.
// - Every program that distils into one memory folder (the nightly indexer, the assistant at
//   shutdown) re-reads and writes both files, and archives the logs, under an exclusive flock
//   on LOCK_FILE beside the biography, so runs finishing together lose no section or record.
// Not thread-safe: one run at a time per object.
#pragma once

#include "platform/clock.h"

#include <filesystem>
#include <optional>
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
};

class BiographyDistiller {
public:
    static constexpr std::size_t BATCH_CHARS = 6000;
    static constexpr std::size_t MESSAGE_CHARS = 2000;
    static constexpr double REQUEST_TIMEOUT_SECS = 60.0;
    static constexpr double PROBE_TIMEOUT_SECS = 5.0;
    static const char* const SYSTEM_PROMPT;
    static constexpr const char* LOCK_FILE = ".distill.lock";  // in the biography's folder

    explicit BiographyDistiller(const BiographyDistillerOptions& options);

    // max_seconds: no value or 0 sets no deadline. True only when insights were appended and
    // the logs archived.
    bool run(std::optional<double> max_seconds = std::nullopt);

    // True only after a run that stopped at its deadline.
    bool aborted = false;

    const std::string& chat_url() const { return chat_url_; }

    // The lock file that serialises the write step (its folder is created).
    std::filesystem::path lock_path() const;

private:
    struct LogFile;
    void append_section(const std::vector<std::string>& insights) const;
    void record_logs(const std::vector<LogFile>& logs, std::size_t& archived, std::size_t& kept) const;

    BiographyDistillerOptions o_;
    std::string base_url_;
    std::string chat_url_;
};

}  // namespace zandrel_memory
