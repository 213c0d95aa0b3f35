// Reading the daily conversation logs (<YYYY-MM-DD>_training.jsonl): one JSON object per
// turn, {"timestamp": "%Y%m%d_%H%M%S", "context": [the whole history so far]}.
//
// Each line repeats the history, so the messages of one turn are the last user message of its
// context and the assistant messages after it; system and tool messages and empty texts are
// left out. Lines end in LF or CRLF. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_memory {

struct LogMessage {
    std::string role;
    std::string content;
};

struct LogTurn {
    std::string timestamp;  // "%Y%m%d_%H%M%S" as logged, "" when missing
    std::vector<LogMessage> messages;
};

// The turn of one log line; no value when the line is not a JSON object.
std::optional<LogTurn> parse_log_line(std::string_view line);

// A complete line of a log buffer: its text without the line end, and the offset just past it.
struct LogLine {
    std::string_view text;
    std::size_t end = 0;
    std::size_t number = 0;  // 1-based, counted from the start offset
};
// The complete (line-feed terminated) lines from offset on; a trailing partial line is left out.
std::vector<LogLine> complete_lines(std::string_view data, std::size_t offset = 0);

// "*_training.jsonl" files directly in dir, sorted by name; empty when dir is missing.
std::vector<std::filesystem::path> list_conversation_logs(const std::filesystem::path& dir);
// Whether a file name is that of a conversation log ("<something>_training.jsonl").
bool is_conversation_log_name(std::string_view name);

// Session date of a log: "YYYY-MM-DD" from its file name, else from the turn's time stamp.
std::string session_date_of(const std::filesystem::path& file, const std::string& timestamp);

}  // namespace zandrel_memory
