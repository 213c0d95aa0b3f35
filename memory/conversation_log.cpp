#include "memory/conversation_log.h"

#include "platform/json_text.h"

#include <algorithm>
#include <cctype>

namespace zandrel_memory {

namespace {

bool is_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

}  // namespace

std::optional<LogTurn> parse_log_line(std::string_view line) {
    auto doc = json_text::try_parse(line);
    if (!doc || !doc->is_object()) return std::nullopt;
    LogTurn turn;
    if (doc->contains("timestamp") && (*doc)["timestamp"].is_string()) turn.timestamp = (*doc)["timestamp"];
    if (!doc->contains("context") || !(*doc)["context"].is_array()) return turn;
    const Json& ctx = (*doc)["context"];
    std::size_t start = ctx.size();
    for (std::size_t i = ctx.size(); i-- > 0;) {
        const Json& m = ctx[i];
        if (m.is_object() && m.value("role", Json()).is_string() && m["role"] == "user") {
            start = i;
            break;
        }
    }
    for (std::size_t i = start; i < ctx.size(); ++i) {
        const Json& m = ctx[i];
        if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) continue;
        std::string role = m["role"];
        if (role != "user" && role != "assistant") continue;
        if (!m.contains("content") || !m["content"].is_string()) continue;
        std::string content = m["content"];
        if (content.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        turn.messages.push_back({std::move(role), std::move(content)});
    }
    return turn;
}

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

std::vector<std::filesystem::path> list_conversation_logs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        const std::string suffix = "_training.jsonl";
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            entry.is_regular_file(ec))
            out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return out;
}

std::string session_date_of(const std::filesystem::path& file, const std::string& timestamp) {
    std::string name = file.filename().string();
    if (name.size() >= 10 && is_date(std::string_view(name).substr(0, 10))) return name.substr(0, 10);
    if (timestamp.size() >= 8 && std::all_of(timestamp.begin(), timestamp.begin() + 8,
                                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return timestamp.substr(0, 4) + "-" + timestamp.substr(4, 2) + "-" + timestamp.substr(6, 2);
    return "";
}

}  // namespace zandrel_memory
