/*
 * Cuts raw log bytes into complete lines and reduces a line to the messages of its last turn.
 * parse_log_line runs the JSON parser over one line, and LineReader's callbacks keep just the time
 * stamp and the roles and texts of the context list. Those callbacks share a depth counter, the
 * latest key and a flag for being inside the list, so every bracket has to update them. The
 * remaining functions pick log files by name and derive a session date.
 */
#include "memory/conversation_log.h"

#include "platform/json_text.h"

#include <algorithm>
#include <cctype>

namespace zandrel_memory {

namespace {

// Checks the shape alone, digits and two hyphens: "2024-99-99" passes.
bool is_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Collects the time stamp and the role/content texts of the context without building the
// whole document (ingestion reads every line of every log).
class LineReader {
public:
    using string_t = Json::string_t;
    // An empty optional means the key was absent or its value was no text; parse_log_line drops
    // such a message.
    struct Message {
        std::optional<std::string> role, content;
    };

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t) { return scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
    bool number_float(Json::number_float_t, const string_t&) { return scalar(); }
    bool binary(Json::binary_t&) { return scalar(); }
    // Depth 1 is the top object, 2 the context list, 3 a message in it. In {"role": "user",
    // "content": [{"text": "x"}]} the inner string arrives at depth 5, so it is ignored and
    // content stays without a value.
    bool string(string_t& v) {
        if (depth_ == 1 && key_ == "timestamp") timestamp = v;
        if (depth_ == 3 && in_context_ && (key_ == "role" || key_ == "content")) {
            (key_ == "role" ? messages.back().role : messages.back().content) = std::move(v);
        }
        return scalar();
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) top_is_object = true;
        ++depth_;
        if (depth_ == 3 && in_context_) messages.push_back({});
        key_.clear();
        return true;
    }
    bool key(string_t& k) {
        key_ = std::move(k);
        if (depth_ == 3 && in_context_ && (key_ == "role" || key_ == "content")) {
            // A repeated key replaces the earlier value, also with a value that is no text.
            (key_ == "role" ? messages.back().role : messages.back().content).reset();
        }
        return true;
    }
    bool end_object() {
        --depth_;
        key_.clear();
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 1 && key_ == "context") {
            in_context_ = true;
            has_context = true;
            // A repeated "context" list starts over, so the messages of two lists never mix.
            messages.clear();
        }
        ++depth_;
        // With the key cleared, a string in a list placed directly inside the context, also at
        // depth 3, matches neither role nor content; messages.back() is then not reached while
        // messages may be empty.
        key_.clear();
        return true;
    }
    bool end_array() {
        --depth_;
        // Lists nested in the context close to depth 2 or more, so the flag survives them.
        if (depth_ == 1) in_context_ = false;
        key_.clear();
        return true;
    }
    // Returning false makes sax_parse fail, which parse_log_line turns into no value.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool top_is_object = false;
    bool has_context = false;
    std::string timestamp;
    std::vector<Message> messages;

private:
    bool scalar() {
        if (depth_ == 1 && key_ == "context") {  // "context" that is not a list
            has_context = false;
            messages.clear();
        }
        if (depth_ == 1 && key_ == "timestamp") key_.clear();
        return true;
    }
    int depth_ = 0;
    bool in_context_ = false;
    std::string key_;
};

}  // namespace

std::optional<LogTurn> parse_log_line(std::string_view line) {
    LineReader r;
    if (!Json::sax_parse(line.begin(), line.end(), &r) || !r.top_is_object) return std::nullopt;
    LogTurn turn;
    turn.timestamp = r.timestamp;
    if (!r.has_context) return turn;
    // Without a user message, start stays at the end and the turn has no messages. For the roles
    // system, user, assistant, user, assistant the search stops at index 3 and the last two are
    // kept.
    std::size_t start = r.messages.size();
    for (std::size_t i = r.messages.size(); i-- > 0;) {
        if (r.messages[i].role == "user") {
            start = i;
            break;
        }
    }
    for (std::size_t i = start; i < r.messages.size(); ++i) {
        auto& m = r.messages[i];
        if (!m.role || (*m.role != "user" && *m.role != "assistant") || !m.content) continue;
        if (m.content->find_first_not_of(" \t\r\n") == std::string::npos) continue;
        turn.messages.push_back({std::move(*m.role), std::move(*m.content)});
    }
    return turn;
}

// The texts are views into data, which must outlive them. "a\r\nb\nc" gives "a" with end 3 and "b"
// with end 5; passing 5 as the next offset resumes at "c" once its line feed has arrived. Blank
// lines are returned and counted too.
std::vector<LogLine> complete_lines(std::string_view data, std::size_t offset) {
    std::vector<LogLine> lines;
    std::size_t pos = std::min(offset, data.size());
    std::size_t n = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos) break;
        std::string_view text = data.substr(pos, nl - pos);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        lines.push_back({text, nl + 1, ++n});
        pos = nl + 1;
    }
    return lines;
}

bool is_conversation_log_name(std::string_view name) {
    constexpr std::string_view suffix = "_training.jsonl";
    return name.size() > suffix.size() && name.ends_with(suffix);
}

std::vector<std::filesystem::path> list_conversation_logs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (is_conversation_log_name(entry.path().filename().string()) && entry.is_regular_file(ec))
            out.push_back(entry.path());
    }
    // Directory iteration has no defined order; names that begin with a date come out oldest
    // first.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return out;
}

std::string session_date_of(const std::filesystem::path& file, const std::string& timestamp) {
    std::string name = file.filename().string();
    if (name.size() >= 10 && is_date(std::string_view(name).substr(0, 10))) return name.substr(0, 10);
    // "20240305_101500" gives "2024-03-05"; the digits are not checked to be a real date.
    if (timestamp.size() >= 8 && std::all_of(timestamp.begin(), timestamp.begin() + 8,
                                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return timestamp.substr(0, 4) + "-" + timestamp.substr(4, 2) + "-" + timestamp.substr(6, 2);
    return "";
}

}  // namespace zandrel_memory
