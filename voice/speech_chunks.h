// Which pieces of a reply are spoken, and when: whole replies cut at sentence boundaries
// under a length limit, streamed replies split into what can be spoken now and the tail that
// waits for more text, and recognition of tool-call text that must never be spoken.
// Lengths count code points. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_tts {

inline constexpr int DEFAULT_CHUNK_CHARS = 220;

// Speakable chunks of a whole reply, in reading order; empty only for blank input.
std::vector<std::string> split_speech_chunks(std::optional<std::string_view> text,
                                             int max_chars = DEFAULT_CHUNK_CHARS);

struct SpeechTake {
    std::vector<std::string> speak_now;
    // What the caller keeps and appends the next delta to. When the reply is unfinished it
    // is the raw tail of `pending` from the start of the held-back piece, trailing blanks and
    // line breaks included, so that the next delta is never glued onto its last word.
    std::string keep_for_next;
};

SpeechTake take_speech_chunks(std::string_view pending, bool force = false,
                              int max_chars = DEFAULT_CHUNK_CHARS);

// True for tool-call markup or tool-call JSON.
bool looks_like_tool_call_text(std::optional<std::string_view> text);

}  // namespace zandrel_tts
