// The live GnuCash ledger: reads and receipt links through a gnucash-mcp child process (an
// MCP client), never through the book's own storage.
//
// The server is no trust boundary: only four fixed tools with bounded arguments are called,
// each must be on the configured allow-list, and the two values the one write carries (the
// transaction guid and the link) are checked first. A link is either a stable copy inside the
// receipt folder (resolved, links followed, by whole components, with a linkable extension)
// or a Vadez download URL on a loopback host. Answers are untrusted data handed back as
// parsed JSON (or {"text": answer}); an answer object that reports an error ("error",
// "errors", "success"/"ok" false) is a failed call, so a refused write never looks booked.
//
// Thread safety: immutable after construction; calls run on the caller's thread and the
// client serialises them. Errors: ValueError for refused input or configuration,
// RuntimeError "gnucash-mcp <tool> failed: <reason>" for a failed call.
#pragma once

#include "agentic/connectors/mcp.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agentic::connectors::gnucash {

struct GnuCashMcpConfigFields {
    std::string book_path = "";
    std::string book_uri = "";
    std::vector<std::string> modules = {"core", "bookkeeper"};
    std::vector<std::string> allowed_tools = {"get_book_summary", "list_transactions", "search_transactions",
                                              "get_transaction", "update_transactions"};
    std::optional<std::filesystem::path> receipt_root = std::nullopt;
};

class GnuCashMcpConfig {
public:
    explicit GnuCashMcpConfig(GnuCashMcpConfigFields fields = {});
    const GnuCashMcpConfigFields& fields() const { return f_; }

private:
    GnuCashMcpConfigFields f_;
};

// GNUCASH_MCP_MODULES and one of GNUCASH_BOOK_PATH / GNUCASH_BOOK_URI.
std::vector<std::pair<std::string, std::string>> gnucash_mcp_environment(const GnuCashMcpConfig& config);

inline const std::vector<std::string> SEARCH_FIELDS = {"description", "memo", "notes", "num", "amount"};

class GnuCashMcpLedger {
public:
    GnuCashMcpLedger(std::shared_ptr<mcp::McpClient> client, GnuCashMcpConfig config);

    const GnuCashMcpConfig& config() const { return config_; }
    const std::filesystem::path& receipt_root() const { return receipt_root_; }

    Json get_book_summary();
    Json search_transactions(const std::string& query, const std::string& field = "description", long long limit = 50);
    Json get_transaction(const std::string& guid);
    std::string validate_uri(const std::string& uri) const;
    Json attach_receipt(const std::string& guid, const std::string& uri, const std::string& receipt_id = "",
                        const std::string& source = "vadez");

    Json _call(const std::string& tool, const Json& arguments);
    static void _validate_guid(const std::string& guid);

private:
    std::string validate_url(const std::string& text) const;
    std::string validate_local_path(const std::string& text) const;

    std::shared_ptr<mcp::McpClient> client_;
    GnuCashMcpConfig config_;
    std::filesystem::path receipt_root_;
};

}  // namespace agentic::connectors::gnucash
