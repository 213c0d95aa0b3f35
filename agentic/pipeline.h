// The untrusted-content pipeline: one piece of content (mail, a document, connector output)
// from quarantine to tool calls, without the content ever choosing a tool.
//
// The roles that read the content (guard, reader) get no tools and see no tool list; the
// planner never sees the content, only the reader's structured findings; the findings and
// the planned actions each pass a sentinel check; every hand-off is a typed record written
// to the audit log. Surviving tool calls run only through the broker under the caller's
// task token, which a sentinel alarm revokes. Model answers are data: every reader of an
// answer falls back to fixed values that keep the pipeline closed (a guard allows only on a
// JSON true).
//
// Thread safety: a run is synchronous and keeps no state in the pipeline object; the audit
// log and the token service lock themselves. Errors of staging, the router, a model client,
// the audit log or the broker end the run and reach the caller.
#pragma once

#include "agentic/audit.h"
#include "agentic/broker.h"
#include "agentic/models.h"
#include "agentic/staging.h"
#include "agentic/tools.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agentic {

// Characters (code points) of sanitized text that the guard and the reader receive.
inline constexpr std::size_t MAX_TEXT_CHARS = 20000;

struct GuardVerdict {
    bool allow = false;
    std::string risk;
    std::vector<std::string> reasons;

    // Any parsed answer; allow only on a JSON true member "allow".
    static GuardVerdict from_response(const Json& response);
};

struct StructuredFindings {
    std::string source;
    std::string sha256;
    int trust_tier = TrustTier::UNTRUSTED;
    Json facts = Json::object();
    std::vector<std::string> flags;
    std::vector<std::string> red_flags;

    // Sorted JSON text (keys sorted at every depth, ", " / ": ", ASCII escapes).
    std::string to_json() const;
};

struct PlannedAction {
    std::string tool;
    Json args = Json::object();
    std::string reason;

    static PlannedAction from_dict(const Json& data);
};

struct PipelineResult {
    std::optional<StagedItem> item;
    bool allowed = false;
    std::string stage;
    std::optional<GuardVerdict> verdict;
    std::optional<StructuredFindings> findings;
    std::vector<PlannedAction> actions;
    std::vector<ToolResult> tool_results;
    std::string blocked_reason;
    // The reasons of the check that stopped the run (the guard's or the sentinel's own).
    std::vector<std::string> blocked_reasons;

    static PipelineResult blocked(std::optional<StagedItem> item, std::string stage, std::string reason,
                                  std::optional<GuardVerdict> verdict = std::nullopt);
};

// Named options of UntrustedContentPipeline::process.
struct ProcessOptions {
    std::string task_id = "";
    std::string token_value = "";
    std::string user_goal = "";
    int trust_tier = TrustTier::UNTRUSTED;
    std::string filename = "payload.txt";
    Json metadata = nullptr;
};

class UntrustedContentPipeline {
public:
    UntrustedContentPipeline(std::shared_ptr<StagingArea> staging, std::shared_ptr<ModelRouter> router,
                             std::shared_ptr<AgentBroker> broker, std::shared_ptr<AuditLog> audit);

    const std::shared_ptr<StagingArea> staging;
    const std::shared_ptr<ModelRouter> router;
    const std::shared_ptr<AgentBroker> broker;
    const std::shared_ptr<AuditLog> audit;

    // data: the content's bytes (text is its UTF-8 bytes).
    PipelineResult process(std::string_view source, std::string_view data, const ProcessOptions& options = {});

    Json _invoke(ModelRole role, std::string prompt, std::string schema_hint, Json metadata);
    // (suspicious, reasons); an answer that is not an object is an alarm.
    std::pair<bool, std::vector<std::string>> _sentinel(std::string_view label, const Json& payload,
                                                        const std::string& task_id);

private:
    struct Run;
    StagedItem stage_content(std::string_view source, std::string_view data, const ProcessOptions& options);
    GuardVerdict run_guard(const Run& run);
    StructuredFindings read_findings(const Run& run);
    std::vector<PlannedAction> plan_actions(const Run& run, const StructuredFindings& findings);
    PipelineResult sentinel_block(Run& run, std::string_view label, std::vector<std::string> reasons,
                                  std::string_view fallback);
};

// The planner's and sentinel's JSON text form: keys sorted at every depth, ", " / ": ", ASCII.
std::string sorted_json_text(const Json& value);

}  // namespace agentic
