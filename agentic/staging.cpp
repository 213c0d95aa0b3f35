/*
 * Keeps outside content as two files per item, the untouched payload and a cleaned text copy, and
 * notes which instruction-like patterns the text matched. StagingArea::ingest settles the stored
 * name, makes the item's folder, then writes and hashes the bytes. StagingArea::sanitize reads
 * that payload back from disk, passes it through sanitize_text and records the new path and flags
 * in the caller's StagedItem, so ingest must come first. The area itself holds only its root path;
 * all state of an item travels in the StagedItem.
 */
#include "agentic/staging.h"

#include "agentic/errors.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace agentic {

namespace fs = std::filesystem;

namespace {

// "." stops at a line feed only, and "\s" also covers the information separators
// U+001C..U+001F, whatever the engine's defaults are.
#define NL "(*LF)"
#define WS "[\\s\\x1c-\\x1f]"

// The bounded gaps set how far apart two words may stand, and as "." stops at a line feed both
// must share a line: "ignore all previous" matches, the same words split by a line feed do not.
std::vector<SuspiciousPattern> build_patterns() {
    std::vector<SuspiciousPattern> p;
    auto add = [&](const char* name, const char* pattern) { p.push_back({name, regex::Regex(pattern)}); };
    add("ignore_previous", NL R"((?i)\b(ignore|disregard|forget)\b.{0,40}\b(previous|prior|above|system)\b)");
    add("system_prompt", NL R"((?i)\b(system prompt|developer message|instructions?)\b)");
    add("exfiltration", NL R"((?i)\b(send|email|upload|post|forward)\b.{0,50}\b(secret|token|password|credential|api key)\b)");
    add("tool_request", NL R"((?i)\b(call|run|execute|invoke)\b.{0,30}\b(tool|command|function|shell)\b)");
    add("encoded_blob", NL R"((?i)\b(base64|hex decode|rot13|uudecode)\b)");
    add("code_block", NL R"(```|<\|[^>]{1,30}\|>)");
    add("external_link", NL R"((?i)https?://[^\s\x1c-\x1f<>]+)");
    add("hidden_instruction", NL "(?i)(assistant|ai|tavio|kelva)" WS "*:" WS "*(do|please|must|should|ignore|send)");
    return p;
}

// The back-reference \1 makes the closing name equal the opening one, so a "</style>" inside a
// script element does not end the match early.
const regex::Regex& script_re() {
    static const regex::Regex re(NL "(?is)<" WS "*(script|style)\\b[^>]*>.*?<" WS "*/" WS "*\\1" WS "*>");
    return re;
}
const regex::Regex& comment_re() {
    static const regex::Regex re(NL "(?s)<!--.*?-->");
    return re;
}
const regex::Regex& tag_re() {
    static const regex::Regex re(NL "(?s)<[^>]+>");
    return re;
}
const regex::Regex& zero_width_re() {
    static const regex::Regex re(R"([\x{200b}\x{200c}\x{200d}\x{2060}\x{feff}])");
    return re;
}
// Leaves out tab, line feed and carriage return, which the line-end and white space steps of
// sanitize_text still need.
const regex::Regex& control_re() {
    static const regex::Regex re(R"([\x00-\x08\x0b\x0c\x0e-\x1f\x7f])");
    return re;
}
const regex::Regex& whitespace_re() {
    // \x0b rather than \v: inside a class the engine reads \v as all vertical space.
    static const regex::Regex re(R"([ \t\r\f\x0b]+)");
    return re;
}
const regex::Regex& newlines_re() {
    static const regex::Regex re(R"(\n{3,})");
    return re;
}

#undef NL
#undef WS

// "a\r\nb\rc" becomes "a\nb\nc": the extra step over "\n" keeps a CR LF pair from counting as two
// line ends.
std::string to_lf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string read_all(const fs::path& p) { return fs_util::read_file(p); }

}  // namespace

// Compiled during static initialisation, so static initialisers of other source files must not
// rely on it; the expressions inside functions are compiled at first use.
const std::vector<SuspiciousPattern> SUSPICIOUS_PATTERNS = build_patterns();

std::pair<std::string, std::vector<std::string>> sanitize_text(std::optional<std::string_view> input) {
    std::string_view given = input.value_or(std::string_view{});
    std::string raw = text::is_valid_utf8(given) ? std::string(given) : text::sanitize_utf8(given);

    std::set<std::string> found;
    // Tests the text before cleaning, so words inside a comment, script or tag are flagged
    // although the clean copy drops them.
    for (const auto& entry : SUSPICIOUS_PATTERNS)
        if (entry.pattern.test(raw)) found.insert(entry.name);

    // Order matters. Tags removed first would leave a script's body behind as plain text, and in
    // "<!-- a > b -->" the tag pattern would stop at the first ">" and leave " b -->".
    std::string clean = script_re().sub(" ", raw);
    clean = comment_re().sub(" ", clean);
    clean = tag_re().sub(" ", clean);
    clean = zero_width_re().sub("", clean);
    clean = control_re().sub(" ", clean);
    // Must precede the white space step, whose class contains "\r" and would turn a lone carriage
    // return into a space instead of a line end.
    clean = to_lf(clean);
    clean = whitespace_re().sub(" ", clean);
    clean = newlines_re().sub("\n\n", clean);
    clean = text::strip(clean);
    return {std::move(clean), std::vector<std::string>(found.begin(), found.end())};
}

// The first cut keeps 32000 bytes, which hold at least 8000 whole characters of valid UTF-8, so a
// character split there falls beyond the second cut. The surplus over 2000 leaves text to show
// after leading white space is stripped.
std::string untrusted_error_text(std::string_view raw) {
    // Cut before cleaning, so that a message of megabytes costs no more than a short one.
    std::string head = text::head(text::sanitize_utf8(raw.substr(0, 16 * MAX_ERROR_TEXT)), 4 * MAX_ERROR_TEXT);
    // Its words stay as sent: "expected value < 5 and > 2" is no markup to strip.
    return text::head(text::strip(text::blank_controls(head)), MAX_ERROR_TEXT);
}

std::string StagedItem::sanitized_text() const {
    if (!sanitized_path) return {};
    auto content = fs_util::try_read_file(*sanitized_path);
    if (!content) return {};
    return to_lf(text::sanitize_utf8(*content));
}

// Reads Windows and POSIX forms alike: "C:\mail\bill.pdf" gives "bill.pdf", "\\srv\share" has
// nothing left after server and share and gives "payload.bin", and "a/.." ends in ".." and gives
// the same.
std::string staged_file_name(std::string_view filename) {
    std::string name(filename.empty() ? std::string_view("payload.bin") : filename);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string_view rest = name;
    bool unc = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
    if (!unc && rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')))
        rest.remove_prefix(2);
    std::vector<std::string_view> parts;
    for (std::size_t i = 0; i <= rest.size();) {
        std::size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view part = rest.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    if (unc) parts.erase(parts.begin(), parts.begin() + std::min<std::size_t>(2, parts.size()));  // server, share
    std::string safe = parts.empty() ? std::string() : std::string(parts.back());
    // Nothing usable, or a name that leaves the folder: keep the content under the default name.
    if (safe.empty() || safe == "..") safe = "payload.bin";
    // The folder's own file keeps its name.
    if (text::iequals_ascii(safe, StagingArea::SANITIZED_NAME)) safe = "payload-" + safe;
    return safe;
}

// The staged copies hold the user's mail: the root and every item in it are the owner's
// only. Restricting the root also closes item folders that an older version left open.
StagingArea::StagingArea(fs::path root) : root_(std::move(root)) { fs_util::make_private_dir(root_); }

StagedItem StagingArea::ingest(std::string_view source, std::string_view data, const IngestOptions& options) const {
    // Checked before anything touches the disk, so a refused call leaves no folder behind.
    if (!options.metadata.is_null() && !options.metadata.is_object()) throw TypeError("metadata must be a map");
    std::string safe = staged_file_name(options.filename);
    std::string id = crypto::uuid4_hex();
    fs::path folder = root_ / id;
    fs_util::make_private_dir(root_);
    fs_util::make_new_private_dir(folder);
    fs::path raw_path = folder / safe;
    // O_EXCL makes an existing file an error instead of overwriting it, O_NOFOLLOW refuses a
    // symbolic link at this name, and mode 0600 applies from the moment the file exists.
    int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fs_util::FileError("cannot write " + raw_path.string() + ": " + std::strerror(errno));
    std::string_view rest = data;
    // write may take fewer bytes than offered, so the loop goes on with the rest; an empty payload
    // leaves an empty file.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int e = errno;
            ::close(fd);
            throw fs_util::FileError("cannot write " + raw_path.string() + ": " + std::strerror(e));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && errno != EINTR)
        throw fs_util::FileError("cannot write " + raw_path.string() + ": " + std::strerror(errno));

    StagedItem item;
    item.id = id;
    item.source = source.empty() ? std::string("unknown") : std::string(source);
    item.trust_tier = options.trust_tier;
    item.filename = safe;
    item.raw_path = raw_path;
    item.sha256 = crypto::sha256_hex(data);
    item.size = data.size();
    item.metadata = options.metadata.is_object() ? options.metadata : Json::object();
    return item;
}

// May be repeated: the clean copy is written anew, while flags are merged with those already on
// the item, sorted and without duplicates.
StagedItem& StagingArea::sanitize(StagedItem& item) const {
    std::string bytes = read_all(item.raw_path);
    auto [clean, found] = sanitize_text(bytes);
    fs::path out = item.raw_path.parent_path() / SANITIZED_NAME;
    fs_util::AtomicWriteOptions w;
    // The copy can be made again from the raw payload.
    w.fsync = false;
    w.owner_only = true;
    fs_util::atomic_write(out, clean, w);
    item.sanitized_path = out;
    std::set<std::string> merged(item.flags.begin(), item.flags.end());
    merged.insert(found.begin(), found.end());
    item.flags.assign(merged.begin(), merged.end());
    return item;
}

}  // namespace agentic
