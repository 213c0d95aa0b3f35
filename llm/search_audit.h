// Web-search audit: one hash-chained record per web-search attempt (answered, failed or
// refused) in search_audit.jsonl, written through the agent audit log, which owns numbering,
// time stamps, the chain and redaction. The query is kept in the clear (cut) beside the digest
// of all of it; the text handed to the model is kept only as a digest.
//
// record_web_search is the entry for any code path: it never throws for an ordinary error, it
// logs "Could not record web search audit: ..." and returns no value. The process's one
// SearchAuditLog is made on first use (a failed creation is retried on the next call); the file
// is chosen then, from KELVA_SEARCH_AUDIT_PATH or the documents root.
//
// Thread safety: the first creation is serialised; appends are serialised by the audit log.
#pragma once

#include "agentic/audit.h"
#include "llm/search_types.h"
#include "platform/json_text.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_search {

// Named arguments of SearchAuditLog::record besides success.
struct SearchAuditOptions {
    std::string decision = "allow";
    std::string reason;
    long long result_count = 0;
    std::string error;
    std::optional<std::vector<std::string>> urls;
};

class SearchAuditLog {
public:
    // The file: KELVA_SEARCH_AUDIT_PATH when set and not empty, else `path` when given and not
    // empty (either may name a folder, which then holds search_audit.jsonl), else
    // search_audit.jsonl in the documents root. Throws what the audit log's constructor throws.
    explicit SearchAuditLog(std::optional<std::filesystem::path> path = std::nullopt);
    SearchAuditLog(const SearchAuditLog&) = delete;
    SearchAuditLog& operator=(const SearchAuditLog&) = delete;

    // Appends one web-search record and returns it. Throws on input/output errors.
    agentic::AuditRecord record(std::string_view query, std::string_view result_text, bool success,
                                const SearchAuditOptions& options = {});
    // The same with the named arguments as a mapping ("success" required; "decision",
    // "reason", "result_count", "error", "urls" optional). Throws std::invalid_argument for a
    // missing success, an unknown name or a result_count with no integer value; the file is
    // then left unchanged.
    agentic::AuditRecord record(const Json& query, const Json& result_text, const Json& named);

    const std::filesystem::path& path() const { return path_; }
    agentic::AuditLog& audit_log() { return *_log; }

    static std::filesystem::path _choose_path(const std::optional<std::filesystem::path>& path);

private:
    std::filesystem::path path_;
    std::unique_ptr<agentic::AuditLog> _log;
};

// Records through the process's SearchAuditLog; no value when recording failed.
std::optional<agentic::AuditRecord> record_web_search(std::string_view query, std::string_view result_text,
                                                      bool success, const SearchAuditOptions& options = {});
std::optional<agentic::AuditRecord> record_web_search(const Json& query, const Json& result_text, const Json& named);
std::optional<agentic::AuditRecord> record_web_search(const WebSearchRecord& r);

// The recorder hook for the tool executor (ToolExecutor::record_web_search).
WebSearchRecorder web_search_recorder();

// Tests only: forget the process's SearchAuditLog so the next record chooses the file again.
void _reset_search_audit();

}  // namespace zandrel_search
