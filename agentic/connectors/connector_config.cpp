/*
 * Turns a JSON file into a ConnectorConfig, or throws at the first rule it breaks. The text is
 * read and judged through one descriptor, parsed, searched as a whole for credential-like names,
 * and only then read section by section. The section readers share small helpers that fetch one
 * member, check its type and supply the default when it is absent; the location passed along
 * becomes the "$." path in their messages. A disabled connector's section is still read, but
 * members needed only for running it may then be missing.
 */
#include "agentic/connectors/connector_config.h"

#include "platform/fs_util.h"
#include "platform/regex.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agentic::connectors {

namespace fs = std::filesystem;

namespace {

// Used with search, so a match anywhere in a name counts, in any letter case: "userPassword",
// "tokens" and "apiKey" all match.
const regex::Regex& secret_key_re() {
    static const regex::Regex re("(?i)(token|secret|password|authorization|credential|api_?key)");
    return re;
}
const regex::Regex& env_name_re() {
    static const regex::Regex re("^[A-Z][A-Z0-9_]*$");
    return re;
}
const regex::Regex& executable_re() {
    static const regex::Regex re("^[A-Za-z0-9._-]+$");
    return re;
}
// Tab (09), line feed (0a) and carriage return (0d) are left out of the class, so they do not
// count as control characters here.
const regex::Regex& control_re() {
    static const regex::Regex re("[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]");
    return re;
}

// Being [[noreturn]], it lets callers go on as if the check had passed, without a return after it.
[[noreturn]] void refuse(const std::string& message) { throw ConnectorConfigError(message); }

std::string at(const std::string& location, const std::string& key) { return location + "." + key; }

// ---- reading ----------------------------------------------------------------------------

fs::path expand_home(const fs::path& path) {
    // Only "~" alone or "~/..." is expanded; "~name/x" comes back unchanged. For "~/a.json" the
    // cut at 2 drops the slash too: joining "/a.json" would give an absolute path that replaces
    // the home folder.
    std::string s = path.string();
    if (s.empty() || s[0] != '~' || (s.size() > 1 && s[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / s.substr(s.size() > 1 ? 2 : 1);
}

// No value: the file (or a folder on its path) does not exist.
std::optional<std::string> read_config_text(const fs::path& path) {
    // Opened once: the checks judge the very file that is then read, so a name swapped in
    // between cannot bring another one in. Opened before it is judged, so without waiting
    // (a planted FIFO would hold the open).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing path means "no file". Another failure, such as a denied permission, is
        // refused below, so that an existing configuration is not silently taken for a disabled
        // one.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        refuse("cannot read connector config: " + std::string(std::strerror(errno)) + ": '" + path.string() + "'");
    }
    // Closes the descriptor on every way out, including the exceptions thrown by refuse.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) refuse("cannot read connector config: " + std::string(std::strerror(errno)));
    // Opening a directory read-only succeeds, so it has to be caught here.
    if (S_ISDIR(st.st_mode)) refuse("cannot read connector config: [Errno 21] Is a directory: '" + path.string() + "'");
    // Its commands run as this user: a file someone else can change is not obeyed.
    if (auto why = fs_util::writable_by_others(fd, path))
        refuse("cannot read connector config: " + *why + "; its commands would run as you, so it is not obeyed");
    // Read in full: a pipe's writer may still be sending.
    std::string data;
    // The descriptor was opened non-blocking; left so, a read from a pipe with nothing to deliver
    // yet would fail instead of waiting.
    if (int err = fs_util::set_blocking(fd)) refuse("cannot read connector config: " + std::string(std::strerror(err)));
    if (int err = fs_util::read_all(fd, data)) refuse("cannot read connector config: " + std::string(std::strerror(err)));
    // Drops a leading UTF-8 byte-order mark, so that the parser starts at the JSON itself.
    if (data.rfind("\xEF\xBB\xBF", 0) == 0) data.erase(0, 3);
    if (!text::is_valid_utf8(data)) refuse("cannot read connector config: the file is not valid UTF-8 text");
    return data;
}

Json parse_document(const std::string& data) {
    try {
        return json_text::parse(data);
    } catch (const std::exception& e) {
        try {
            throw;
        } catch (...) {
            // Callers can catch a ConnectorConfigError like any other refusal, while the parser's
            // own exception stays attached as the nested one.
            std::throw_with_nested(ConnectorConfigError(std::string("cannot read connector config: ") + e.what()));
        }
    }
}

// ---- rules ------------------------------------------------------------------------------

void _reject_secret_keys(const Json& value, const std::string& location) {
    // Walks the whole tree, so members that no section reader knows are judged as well. Names are
    // checked, not values.
    if (value.is_object()) {
        for (const auto& [name, child] : value.items()) {
            std::string where = location + "." + name;
            // "token_env" contains "token" and would match, so this exact name is exempt; its own
            // content is still searched.
            if (name != "token_env" && secret_key_re().search(name))
                refuse("secret-like key is not allowed in connector config: " + where);
            _reject_secret_keys(child, where);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) _reject_secret_keys(value[i], location + "[" + std::to_string(i) + "]");
    }
}

// An absent section reads as an empty object, which lets the helpers supply their defaults. A
// present null is not an object and is refused.
Json _object(const Json& mapping, const std::string& key, const std::string& location) {
    auto it = mapping.find(key);
    if (it == mapping.end()) return Json::object();
    if (!it->is_object()) refuse(at(location, key) + " must be an object");
    return *it;
}

// Only JSON true and false are accepted: 1, "true" and null are refused, and the fallback stands
// in for an absent member alone.
bool _bool(const Json& mapping, const std::string& key, const std::string& location, bool fallback = false) {
    auto it = mapping.find(key);
    if (it == mapping.end()) return fallback;
    if (!it->is_boolean()) refuse(at(location, key) + " must be a boolean");
    return it->get<bool>();
}

// Returns the entries stripped, in file order and with duplicates kept. An absent member and an
// empty list both give an empty result, which is refused only when `required` is set.
std::vector<std::string> _strings(const Json& mapping, const std::string& key, const std::string& location,
                                  bool required = false) {
    const std::string where = at(location, key);
    std::vector<std::string> out;
    auto it = mapping.find(key);
    if (it != mapping.end()) {
        // A lone string counts as a list of one: "INBOX" reads as ["INBOX"].
        Json items = it->is_string() ? Json::array({*it}) : *it;
        if (!items.is_array()) refuse(where + " must be a list of strings");
        for (const auto& entry : items) {
            if (!entry.is_string() || text::strip(entry.get<std::string>()).empty())
                refuse(where + " contains an empty or non-string entry");
            const std::string raw = entry.get<std::string>();
            // Checked before stripping, so a control character at either end of an entry is
            // refused too.
            if (control_re().search(raw)) refuse(where + " contains control characters");
            out.push_back(text::strip(raw));
        }
    }
    if (required && out.empty()) refuse(where + " is required");
    return out;
}

bool has_separator(const std::string& s) { return s.find_first_of("/\\") != std::string::npos; }

std::vector<std::string> _command(const Json& mapping, const std::string& location, bool require_path_arg) {
    std::vector<std::string> command = _strings(mapping, "command", location, true);
    // Exists in every case: _strings was called with `required`, so an empty list has already been
    // refused.
    const std::string& exe = command[0];
    // Every accepted program is an absolute path; the branches differ in the message. "bin/node"
    // and "node" are told to use an absolute path, while "node;x" is reported as an unsafe name.
    if (has_separator(exe)) {
        if (!is_absolute_config_path(exe)) refuse(location + ".command must use an absolute executable path");
    } else if (!executable_re().fullmatch(exe)) {
        refuse(location + ".command has an unsafe executable name");
    } else {
        // A bare name would run whatever the search path offers.
        refuse(location + ".command must use an absolute executable path");
    }
    if (require_path_arg && std::none_of(command.begin() + 1, command.end(), has_separator))
        refuse(location + ".command must include an absolute script/book path");
    return command;
}

// Reads one path, given as a string or as a list of one. Without `required`, an absent path gives
// "", but a path that is present must still be absolute.
std::string _absolute(const Json& mapping, const std::string& key, const std::string& location, bool required = true) {
    std::vector<std::string> entries = _strings(mapping, key, location);
    const std::string where = at(location, key);
    if (entries.empty()) {
        if (required) refuse(where + " is required");
        return "";
    }
    if (entries.size() > 1) refuse(where + " must be a single path");
    if (!is_absolute_config_path(entries[0])) refuse(where + " must be an absolute path");
    return entries[0];
}

// Absent, null, false, 0, "", [] and {} all mean "not given".
bool given(const Json& mapping, const std::string& key) {
    auto it = mapping.find(key);
    return it != mapping.end() && json_text::is_set(*it);
}

// A list of names (the default when empty); with `allowed`, a name outside it is refused with
// `refusal` and the first such name in code-point order.
std::vector<std::string> _names(const Json& mapping, const std::string& key, const std::string& location,
                                const std::vector<std::string>& fallback, const std::vector<std::string>* allowed = nullptr,
                                const std::string& refusal = "") {
    std::vector<std::string> names = _strings(mapping, key, location);
    // An empty list selects the defaults; it does not mean "no names".
    if (names.empty()) names = fallback;
    if (!allowed) return names;
    std::vector<std::string> bad;
    for (const auto& n : names)
        if (std::find(allowed->begin(), allowed->end(), n) == allowed->end()) bad.push_back(n);
    if (!bad.empty()) refuse(refusal + *std::min_element(bad.begin(), bad.end()));
    return names;
}

// ---- sections ---------------------------------------------------------------------------

ThunderbirdConnectorConfig read_thunderbird(const Json& connectors) {
    const std::string loc = "$.connectors.thunderbird";
    Json s = _object(connectors, "thunderbird", "$.connectors");
    ThunderbirdConnectorConfig c;
    c.allowed_tools = _names(s, "allowed_tools", loc, _DEFAULT_THUNDERBIRD_TOOLS, &_DEFAULT_THUNDERBIRD_TOOLS,
                             "thunderbird tool is not allowed: ");
    c.enabled = _bool(s, "enabled", loc);
    c.all_folders = _bool(s, "all_folders", loc);
    // Folders are read only for an enabled connector, and must then be named unless all_folders is
    // set. In a disabled section the member is neither checked nor kept.
    if (c.enabled) c.folders = _strings(s, "folders", loc, !c.all_folders);
    if (given(s, "command")) c.command = _command(s, loc, true);
    // A present null is refused as a non-integer; only an absent member gives 20.
    c.max_results = s.contains("max_results") ? _bounded_int(s["max_results"], 1, 200, loc + ".max_results") : 20;
    c.read_only = _bool(s, "read_only", loc, true);
    // read_only defaults to true, so this stops only an explicit false, and only when the
    // connector is enabled.
    if (c.enabled && !c.read_only) refuse("thunderbird read_only must remain true");
    return c;
}

GnuCashConnectorConfig read_gnucash(const Json& connectors) {
    const std::string loc = "$.connectors.gnucash";
    Json s = _object(connectors, "gnucash", "$.connectors");
    GnuCashConnectorConfig c;
    c.allowed_tools = _names(s, "allowed_tools", loc, _ALLOWED_GNUCASH_TOOLS);
    c.enabled = _bool(s, "enabled", loc);
    if (given(s, "command")) c.command = _command(s, loc, false);
    // Enabling the connector makes the book mandatory; a disabled section may omit it, though a
    // path given there is still checked.
    c.book_path = _absolute(s, "book_path", loc, c.enabled);
    c.receipt_root = _absolute(s, "receipt_root", loc, false);
    return c;
}

VadezConnectorConfig read_vadez(const Json& connectors) {
    const std::string loc = "$.connectors.vadez";
    Json s = _object(connectors, "vadez", "$.connectors");
    VadezConnectorConfig c;
    c.scopes = _names(s, "scopes", loc, _ALLOWED_VADEZ_SCOPES, &_ALLOWED_VADEZ_SCOPES, "vadez scope is not allowed: ");
    std::vector<std::string> token_env = _strings(s, "token_env", loc);
    // Checked even when the connector is disabled. Any lowercase letter or dash fails the match,
    // and the message does not repeat the value, which might be a token pasted in by mistake.
    if (!token_env.empty() && !env_name_re().fullmatch(token_env[0]))
        refuse("vadez.token_env must be an uppercase environment variable name");
    c.enabled = _bool(s, "enabled", loc);
    if (given(s, "base_url")) {
        // given() has ruled out an empty list, and _strings refuses blank entries, so a first
        // entry exists.
        c.base_url = _strings(s, "base_url", loc).at(0);
    } else if (c.enabled) {
        refuse(loc + ".base_url is required");
    }
    c.token_env = token_env.empty() ? "" : token_env[0];
    c.receipt_root = _absolute(s, "receipt_root", loc, false);
    c.receipt_inbox = _absolute(s, "receipt_inbox", loc, false);
    if (c.enabled && c.token_env.empty()) refuse("vadez.token_env is required when the connector is enabled");
    return c;
}

bool windows_absolute(std::string_view p) {
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    // The separator after the colon is required: "C:/x" passes, while "C:x", which is relative to
    // the drive's current folder, does not. The cast is needed because isalpha is undefined for
    // negative char values.
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && sep(p[2])) return true;
    // UNC: \\server\share\...
    if (p.size() >= 5 && sep(p[0]) && sep(p[1]) && !sep(p[2])) {
        // Finds the end of the server name, which must be followed by a share name: in
        // "//srv/share" server_end is 5 and the share starts at 6. "//srv", "//srv/" and
        // "//srv//x" all fail here.
        auto server_end = p.find_first_of("/\\", 2);
        if (server_end == std::string_view::npos || server_end + 1 >= p.size() || sep(p[server_end + 1])) return false;
        return true;
    }
    return false;
}

// Reads an optional sign and decimal digits, ignoring surrounding space: " -7 " gives -7, while
// "", "+" and "1.5" return false. A number too large for long long still returns true, with
// `overflow` set and `out` 0, so the caller can report a range fault instead of a malformed
// integer.
bool integral_text(const std::string& s, long long& out, bool& overflow) {
    std::string t = text::strip(s);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i >= t.size()) return false;
    unsigned long long v = 0;
    overflow = false;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        // Tested before multiplying, so v cannot wrap around. Once set, the loop goes on only to
        // check that the remaining characters are digits.
        if (v > (std::numeric_limits<unsigned long long>::max() - 9) / 10) overflow = true;
        else v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) overflow = true;
    out = overflow ? 0 : (negative ? -static_cast<long long>(v) : static_cast<long long>(v));
    return true;
}

}  // namespace

bool is_absolute_config_path(std::string_view path) {
    return (!path.empty() && path[0] == '/') || windows_absolute(path);
}

// Converts before it checks the range: true counts as 1, 20.9 is cut to 20 and "20" is parsed, so
// 200.9 passes an upper limit of 200. Null, lists and objects are refused as non-integers.
long long _bounded_int(const Json& value, long long low, long long high, std::string_view where) {
    const std::string w(where);
    std::optional<long long> number;
    bool overflow = false;
    if (value.is_boolean()) {
        number = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer()) {
        number = value.get<long long>();
    } else if (value.is_number_unsigned()) {
        overflow = true;
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isnan(d) || std::isinf(d)) refuse(w + " must be an integer");
        // Casting a double outside the range of long long is undefined. The bound of 9e18 lies
        // just below the type's maximum of about 9.22e18, so such values are reported as out of
        // range without a cast.
        if (std::fabs(d) >= 9e18) overflow = true;
        else number = static_cast<long long>(std::trunc(d));
    } else if (value.is_string()) {
        long long parsed = 0;
        if (!integral_text(value.get<std::string>(), parsed, overflow)) refuse(w + " must be an integer");
        if (!overflow) number = parsed;
    } else {
        refuse(w + " must be an integer");
    }
    // `overflow` must be tested first: `number` may then be empty, and the short circuit keeps it
    // from being dereferenced.
    if (overflow || *number < low || *number > high)
        refuse(w + " must be between " + std::to_string(low) + " and " + std::to_string(high));
    return *number;
}

ConnectorConfig load_connector_config(const fs::path& path) {
    std::optional<std::string> data = read_config_text(expand_home(path));
    // The default record has every connector disabled.
    if (!data) return {};
    Json doc = parse_document(*data);
    if (!doc.is_object()) refuse("connector config must be a JSON object");
    // Runs before any section is read, so a credential-like name is reported ahead of other faults
    // in the document.
    _reject_secret_keys(doc, "$");
    ConnectorConfig config;
    config.enabled = _bool(doc, "enabled", "$");
    Json connectors = _object(doc, "connectors", "$");
    // The sections are read whatever the top-level `enabled` says, so a fault in one refuses the
    // file even while connectors are switched off.
    config.thunderbird = read_thunderbird(connectors);
    config.gnucash = read_gnucash(connectors);
    config.vadez = read_vadez(connectors);
    return config;
}

}  // namespace agentic::connectors
