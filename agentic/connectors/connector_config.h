// The connector configuration file "agentic_connectors.json" and its loader.
//
// load_connector_config reads the file afresh on every call, validates every value and returns
// an immutable ConnectorConfig; the first fault ends the load with a ConnectorConfigError whose
// message names its place in the file ("$.connectors.thunderbird.max_results must be between 1
// and 200"). The file never holds a secret: any credential-like member name is refused wherever
// it stands; the receipt store's token is named only by an environment variable (token_env).
// A missing file is a disabled configuration; bytes that are not UTF-8 are a read failure.
// Its commands run as this user, so a file that someone else could change (it, or a folder
// its name passes through, writable by others by mode or access list, or owned by another
// user; or a link on the way that another user owns in a folder open to all) is refused with
// a message naming it. The file is opened once and judged and read through that descriptor.
//
// Executables must be given by absolute path (this platform's form, "/usr/bin/node", or the
// drive-and-root form of the configuration's home platform); a bare program name is refused,
// so a connector never runs whatever a search path happens to offer.
//
// Thread safety: pure; the records never change after loading.
#pragma once

#include "agentic/connectors/errors.h"
#include "platform/json_text.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace agentic::connectors {

inline const std::vector<std::string> _DEFAULT_THUNDERBIRD_TOOLS = {"listAccounts", "listFolders", "searchMessages",
                                                                    "getMessage", "getMessages"};
inline const std::vector<std::string> _ALLOWED_GNUCASH_TOOLS = {"get_book_summary", "list_transactions",
                                                                "search_transactions", "get_transaction",
                                                                "update_transactions"};
inline const std::vector<std::string> _ALLOWED_VADEZ_SCOPES = {"documents:read", "documents:write"};

struct ThunderbirdConnectorConfig {
    bool enabled = false;
    std::vector<std::string> command;
    std::vector<std::string> allowed_tools = _DEFAULT_THUNDERBIRD_TOOLS;
    std::vector<std::string> folders;
    bool all_folders = false;
    long long max_results = 20;
    bool read_only = true;
};

struct GnuCashConnectorConfig {
    bool enabled = false;
    std::vector<std::string> command;
    std::string book_path;
    std::string receipt_root;
    std::vector<std::string> allowed_tools = _ALLOWED_GNUCASH_TOOLS;
};

struct VadezConnectorConfig {
    bool enabled = false;
    std::string base_url;
    std::string token_env;  // the variable's name, never its value
    std::vector<std::string> scopes = _ALLOWED_VADEZ_SCOPES;
    std::string receipt_root;
    std::string receipt_inbox;  // the only folder receipt_upload reads; empty: the default inbox
};

struct ConnectorConfig {
    bool enabled = false;
    ThunderbirdConnectorConfig thunderbird;
    GnuCashConnectorConfig gnucash;
    VadezConnectorConfig vadez;
};

// A leading "~" is the home folder. Throws ConnectorConfigError.
ConnectorConfig load_connector_config(const std::filesystem::path& path);

// Integer conversion and range check of one value (also the mail search's "limit").
// ConnectorConfigError "<where> must be an integer" / "<where> must be between <low> and <high>".
long long _bounded_int(const Json& value, long long low, long long high, std::string_view where);

// Absolute by this platform's rule or by the drive-and-root / UNC rule.
bool is_absolute_config_path(std::string_view path);

}  // namespace agentic::connectors
