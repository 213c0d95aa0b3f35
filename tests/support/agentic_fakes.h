// In-process stand-ins for the agent commands' tests: a connector runtime whose mail, receipt
// and ledger tools answer from a script (and behave as the connector tools' contracts say:
// sanitised rows, folder checks, numeric receipt ids, hexadecimal transaction guids), the
// connector file reader those tests need, and the accept-everything signature verifier,
// which exists only here.
//
// Every tool invocation is recorded in FakeConnectorScript::calls, so a test can prove which
// tools actually ran (the broker refuses before a tool runs).
#pragma once

#include "agentic/command_runtime.h"
#include "agentic/skills.h"
#include "agentic/staging.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// Never for production use: accepts every signature without looking at it.
class AllowAllVerifier : public agentic::SignatureVerifier {
public:
    bool verify(std::string_view, const std::string&, const std::string&) override { return true; }
};

// Shared by the test, the runtimes and their tools through one shared_ptr. Tools read it at each
// call, so answers and failures can be changed after a runtime exists. The three register flags
// are read only while a runtime is constructed, so they must be set before that.
struct FakeConnectorScript {
    // Mail bridge: folder rows as the bridge reports them (identifiers unsanitised), and per
    // folder identifier the search answer: {"messages": [...], "totalMatches": n} or a list.
    std::vector<Json> folder_rows;
    // Keyed by folder identifier without surrounding white space, as the search strips its
    // argument first. A folder with no entry answers with no messages, not with an error.
    std::map<std::string, Json> mail;
    // Looked at after the folder check and before mail, so a folder outside the allowed ones is
    // still refused for that reason.
    std::map<std::string, std::string> search_failures;  // folder -> error text
    bool register_search_mail = true;
    bool register_search_receipts = true;
    bool register_list_folders = true;
    // Receipt store: document id -> file bytes; copies go into receipt_root.
    std::map<std::string, std::string> receipts;
    std::filesystem::path receipt_root;
    // When set, a known document answers with its source but no uri, and no file is written. An
    // unknown document still fails first.
    bool copy_without_uri = false;
    // Ledger: every accepted document-link write.
    std::vector<Json> ledger_writes;
    // Every tool invocation, in order: {"tool": name, "args": args}.
    std::vector<Json> calls;
    // Runtimes built and close() calls made on them; close fails with this text when set.
    int runtimes_built = 0;
    int closes = 0;
    // The call is counted before the throw, so closes also grows for a close that fails.
    std::string close_error;

    // Names come in call order with repeats kept, and include calls whose tool answered with a
    // failure.
    std::vector<std::string> called_tools() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c["tool"].get<std::string>());
        return out;
    }
};

namespace agentic_fake_detail {

using agentic::ToolResult;

// Walks a value recursively and cleans its strings, gathering the flags of all levels into one
// set. Object keys are kept as they are, and numbers, booleans and null pass through unchanged.
inline Json sanitize_value(const Json& value, std::set<std::string>& flags) {
    if (value.is_string()) {
        // The text is cut before it is cleaned, so flags come only from the part that is kept.
        auto [clean, found] = agentic::sanitize_text(text::head(value.get<std::string>(), 1000));
        flags.insert(found.begin(), found.end());
        return clean;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sanitize_value(it.value(), flags);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        // The cap holds for each array on its own, nested ones too: 130 rows become the first 100,
        // and the rest add no flags.
        for (std::size_t i = 0; i < value.size() && i < 100; ++i) out.push_back(sanitize_value(value[i], flags));
        return out;
    }
    return value;
}

// The set makes the list sorted and free of duplicates. With no flags the result is an empty
// array, not null.
inline Json flag_list(const std::set<std::string>& flags) { return Json(std::vector<std::string>(flags.begin(), flags.end())); }

// Wraps a tool body so that each invocation is recorded first. The closure holds the script by
// shared_ptr, so the script lives as long as the tool does.
inline agentic::ToolPtr tool(agentic::ToolSpecFields spec, std::shared_ptr<FakeConnectorScript> script,
                             std::function<agentic::FunctionTool::Return(const Json&)> fn) {
    // Copied out before the spec is moved into the ToolSpec below; reading the name after that
    // move could give an empty string.
    std::string name = spec.name;
    return std::make_shared<agentic::FunctionTool>(
        agentic::ToolSpec(std::move(spec)), [script, name, fn](Json args, Json) -> agentic::FunctionTool::Return {
            // Recorded before the body runs, so a call the tool itself rejects is in the list,
            // while a call stopped before the tool is not.
            script->calls.push_back({{"tool", name}, {"args", args}});
            return fn(args);
        });
}

// A missing argument reads as an empty string, so the tools treat absent and empty alike. Other
// values go through text_form instead of throwing on a wrong type.
inline std::string arg_text(const Json& args, const char* key) {
    auto it = args.find(key);
    return it == args.end() ? std::string() : json_text::text_form(*it);
}

}  // namespace agentic_fake_detail

// The set of tools is decided once, in the constructor, from the connector settings and the
// script's register flags. Later changes to those flags do not add or remove tools.
class FakeConnectorRuntime : public agentic::CommandRuntime {
public:
    FakeConnectorRuntime(agentic::ConnectorSettings config, std::shared_ptr<FakeConnectorScript> script)
        : config_(std::move(config)), script_(std::move(script)), registry_(std::make_shared<agentic::ToolRegistry>()) {
        // Counted before the enabled check, so a runtime made from disabled settings counts as
        // built although it has no tools.
        ++script_->runtimes_built;
        // The main switch wins: with enabled false no tool is registered, even if mail, receipts
        // and ledger are each switched on.
        if (!config_.enabled) return;
        if (config_.thunderbird.enabled) wire_mail();
        if (config_.vadez_enabled) wire_receipts();
        if (config_.gnucash_enabled) wire_ledger();
    }

    const agentic::ConnectorSettings& config() const override { return config_; }
    std::shared_ptr<agentic::ToolRegistry> tools() const override { return registry_; }
    // Derived from the tools really registered, not from the settings. The set merges repeats: the
    // folder list and both searches give one mail.read. With all connectors on and all tools
    // registered, the result is mail.read, receipts.link and ledger.attach.
    std::set<std::string> capabilities() const override {
        std::set<std::string> out;
        for (const auto& name : registry_->names()) out.insert(registry_->get(name)->spec().capability());
        return out;
    }
    void close() override {
        ++script_->closes;
        if (!script_->close_error.empty()) throw std::runtime_error(script_->close_error);
    }

private:
    void wire_mail() {
        using namespace agentic_fake_detail;
        // Script and settings are copied into locals so the tools capture those and not this. The
        // registry is handed out as a shared_ptr and can outlive the runtime.
        auto script = script_;
        auto cfg = config_.thunderbird;
        // The match is exact: case and white space count. The search strips its argument before
        // asking, while the folder list compares the identifier as reported.
        auto allowed = [cfg](const std::string& f) {
            return std::find(cfg.folders.begin(), cfg.folders.end(), f) != cfg.folders.end();
        };
        if (script->register_list_folders) {
            registry_->register_tool(tool({.name = "thunderbird_list_folders", .description = "List mail folders.",
                                           .capability = "mail.read"},
                                          script, [script, cfg, allowed](const Json&) -> agentic::FunctionTool::Return {
                                              std::set<std::string> flags;
                                              Json kept = Json::array();
                                              for (const auto& row : script->folder_rows) {
                                                  // The path is preferred over the uri. A row with
                                                  // neither gets an empty identifier and so is listed
                                                  // under all_folders, but otherwise only if the
                                                  // allow-list holds an empty entry.
                                                  std::string id = row.contains("path") ? json_text::text_form(row["path"])
                                                                   : row.contains("uri") ? json_text::text_form(row["uri"])
                                                                                         : "";
                                                  // The filter uses the raw identifier; the cleaning
                                                  // comes afterwards, so a changed identifier cannot
                                                  // spoil the match with the allow-list.
                                                  if (cfg.all_folders || allowed(id)) kept.push_back(row);
                                              }
                                              // The order inside the braces matters: initialisers
                                              // run left to right, so the rows are cleaned and the
                                              // flags collected before flag_list reads them.
                                              return Json{{"folders", sanitize_value(kept, flags)}, {"flags", flag_list(flags)}};
                                          }));
        }
        auto search = [script, cfg, allowed](const Json& args) -> agentic::FunctionTool::Return {
            std::string folder = text::strip(arg_text(args, "folder_path"));
            if (cfg.all_folders) {
                // With all folders allowed, the accepted names are the configured ones plus each
                // identifier found in the rows. All three keys count, so a row with both a path
                // and a uri can be searched by either.
                std::set<std::string> known(cfg.folders.begin(), cfg.folders.end());
                for (const auto& row : script->folder_rows)
                    for (const char* k : {"path", "uri", "folderPath"})
                        if (row.contains(k)) known.insert(text::strip(json_text::text_form(row[k])));
                // Having no folder at all is told apart from naming a wrong one, because the
                // advice to the user differs.
                if (known.empty()) return ToolResult::fail("Thunderbird returned no folders; reopen Thunderbird and retry");
                if (!known.count(folder)) return ToolResult::fail("folder_path is not a Thunderbird folder visible to Brevakin");
            } else if (!allowed(folder)) {
                return ToolResult::fail("folder_path is not in the connector allow-list");
            }
            if (auto f = script->search_failures.find(folder); f != script->search_failures.end())
                return ToolResult::fail(f->second);
            // Only a JSON integer is taken as a limit. A limit given as the string "5" is ignored
            // and the configured maximum is used.
            long long limit = args.contains("limit") && args["limit"].is_number_integer() ? args["limit"].get<long long>()
                                                                                         : cfg.max_results;
            // The count check comes first because operator[] on the map would add an empty entry
            // to the script for an unknown folder.
            Json answer = script->mail.count(folder) ? script->mail[folder] : Json::array();
            Json rows = answer.is_array() ? answer : answer.value("messages", Json::array());
            Json first = Json::array();
            // The index is compared as a signed number, so a limit of zero or below gives no rows
            // instead of turning into a huge unsigned bound.
            for (std::size_t i = 0; i < rows.size() && static_cast<long long>(i) < limit; ++i) first.push_back(rows[i]);
            std::set<std::string> flags;
            Json messages = sanitize_value(first, flags);
            // An object answer can state a total larger than what is returned: 30 matches with
            // limit 5 give 5 messages and a total of 30. A plain list has no such number, so the
            // total is the count of returned messages, 5 in the same case.
            Json total = answer.is_object() && answer.contains("totalMatches") ? answer["totalMatches"] : Json(messages.size());
            return Json{{"folder_path", folder}, {"messages", messages}, {"total_matches", total}, {"flags", flag_list(flags)}};
        };
        // Both names share one search body and differ only in the name that is recorded, so a test
        // can leave out one of them and see which one was called.
        for (const char* name : {"thunderbird_search_mail", "thunderbird_search_receipts"}) {
            bool wanted = std::string(name) == "thunderbird_search_mail" ? script->register_search_mail
                                                                         : script->register_search_receipts;
            if (!wanted) continue;
            registry_->register_tool(tool({.name = name,
                                           .description = "Search mail in one folder.",
                                           .capability = "mail.read",
                                           .parameters = {{"type", "object"}}},
                                          script, search));
        }
    }

    void wire_receipts() {
        using namespace agentic_fake_detail;
        auto script = script_;
        registry_->register_tool(tool(
            {.name = "receipt_stable_uri",
             .description = "Create or resolve a stable local copy of a receipt for GnuCash attachment.",
             .capability = "receipts.link",
             .parameters = {{"type", "object"},
                            {"properties", {{"document_id", {{"type", "string"}}}}},
                            {"required", {"document_id"}}},
             .resource_argument = "document_id"},
            script, [script](const Json& args) -> agentic::FunctionTool::Return {
                std::string id = arg_text(args, "document_id");
                // Only digits pass, so an empty id, a sign or a path is refused before the lookup.
                if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
                    return ToolResult::fail("Vadez document ids must be numeric");
                auto found = script->receipts.find(id);
                if (found == script->receipts.end()) return ToolResult::fail("Vadez document not found: " + id);
                if (script->copy_without_uri) return Json{{"source", "vadez-stable-copy"}};
                // The file name comes from the content, so two documents with the same bytes share
                // one copy and a repeated request gives the same path. That is what makes the uri
                // stable.
                std::filesystem::path copy = script->receipt_root / (crypto::sha256_hex(found->second) + ".pdf");
                // An existing copy is left alone, since its name already stands for the same
                // content.
                if (!std::filesystem::exists(copy)) fs_util::atomic_write(copy, found->second);
                return Json{{"uri", copy.string()}, {"source", "vadez-stable-copy"}};
            }));
    }

    void wire_ledger() {
        using namespace agentic_fake_detail;
        auto script = script_;
        registry_->register_tool(tool(
            {.name = "gnucash_attach_receipt",
             .description = "Attach a stable local receipt copy or Vadez loopback URL to a GnuCash transaction by "
                            "writing its assoc_uri document link.",
             .capability = "ledger.attach",
             .parameters = {{"type", "object"}, {"required", {"transaction_guid", "uri"}}},
             .risk = "medium",
             .requires_confirmation = true,
             .resource_argument = "transaction_guid"},
            script, [script](const Json& args) -> agentic::FunctionTool::Return {
                std::string guid = arg_text(args, "transaction_guid");
                std::string uri = arg_text(args, "uri");
                // Accepts 8 to 32 hexadecimal digits in either case: "abc1234" fails with 7
                // characters, "abcd1234" passes with 8. Whether the transaction exists is not
                // checked.
                if (guid.size() < 8 || guid.size() > 32 || guid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return ToolResult::fail("transaction guid must be 8-32 hexadecimal characters");
                // Line breaks and tabs are refused because the uri is stored as a one-line
                // document link.
                if (uri.empty() || uri.find_first_of("\r\n\t") != std::string::npos)
                    return ToolResult::fail("receipt URI is empty or contains control characters");
                // The source is optional and falls back to "vadez"; the receipt id has no such
                // default and is stored empty when absent.
                std::string source = arg_text(args, "source");
                Json write = {{"transaction_guid", guid},
                              {"assoc_uri", uri},
                              {"receipt_id", arg_text(args, "receipt_id")},
                              {"source", source.empty() ? "vadez" : source},
                              {"result", {{"updated", 1}}}};
                // Reached only after both checks, so a refused write shows up in calls but not
                // here. The stored entry is the same value the caller gets back, which lets a test
                // compare the two.
                script->ledger_writes.push_back(write);
                return write;
            }));
    }

    agentic::ConnectorSettings config_;
    std::shared_ptr<FakeConnectorScript> script_;
    std::shared_ptr<agentic::ToolRegistry> registry_;
};

// Reads a connector file of the form {"enabled": b, "thunderbird": {"enabled", "folders",
// "all_folders", "max_results"}, "gnucash": {"enabled"}, "vadez": {"enabled"}}: a missing
// file is disabled, an unreadable or invalid one is refused as the real reader refuses it.
inline agentic::ConnectorSettings read_fake_connector_file(const std::filesystem::path& source) {
    // Starts from the default settings, which are returned untouched when there is no file.
    agentic::ConnectorSettings s;
    if (!std::filesystem::exists(source)) return s;
    auto text = fs_util::try_read_file(source);
    // A file that cannot be read and one that cannot be parsed both end as an empty optional, so
    // they share one error message.
    auto doc = text ? json_text::try_parse(*text) : std::nullopt;
    if (!doc) throw agentic::ConnectorFileRefused("cannot read connector config: invalid JSON");
    if (!doc->is_object()) throw agentic::ConnectorFileRefused("connector config must be a JSON object");
    s.enabled = doc->value("enabled", false);
    // A missing section is read as an empty object, so each setting in it takes its default. A
    // file with only "enabled" and "gnucash" switched on gives a runtime with the ledger tool
    // alone.
    Json tb = doc->value("thunderbird", Json::object());
    s.thunderbird.enabled = tb.value("enabled", false);
    s.thunderbird.folders = tb.value("folders", std::vector<std::string>{});
    s.thunderbird.all_folders = tb.value("all_folders", false);
    // This becomes the search limit when a call gives none, so without the setting a search
    // returns at most 20 messages.
    s.thunderbird.max_results = tb.value("max_results", 20);
    s.gnucash_enabled = doc->value("gnucash", Json::object()).value("enabled", false);
    s.vadez_enabled = doc->value("vadez", Json::object()).value("enabled", false);
    return s;
}

// Connector access over the fake runtime; every runtime it builds is kept for inspection.
struct FakeConnectors {
    // One script serves every runtime made here, so its call list and counters add up over several
    // commands.
    std::shared_ptr<FakeConnectorScript> script = std::make_shared<FakeConnectorScript>();
    // Gets one entry per runtime, in the order they are built. The path is only noted for the
    // test; the fake runtime does not receive it.
    std::vector<std::filesystem::path> staging_roots;

    // The returned functions hold a pointer to this object, so it must stay alive and in place for
    // as long as the access is used.
    agentic::ConnectorAccess access() {
        return {.load_config = read_fake_connector_file,
                .make_runtime = [this](const agentic::ConnectorSettings& config, const std::filesystem::path& staging,
                                       std::stop_token) {
                    staging_roots.push_back(staging);
                    // The settings are copied into each runtime, while the script is shared with
                    // it. The stop token is not looked at, so building a fake runtime cannot be
                    // cancelled.
                    return std::unique_ptr<agentic::CommandRuntime>(std::make_unique<FakeConnectorRuntime>(config, script));
                }};
    }
};

}  // namespace testsupport
