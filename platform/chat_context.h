// A chat history that outgrew a model server's context: the server's refusal of such a
// request, and the shortening that drops the oldest turns. A history is a list of
// chat-completions messages whose element 0 is the system message.
// Thread-safe: pure functions.
#pragma once

#include "platform/json_text.h"

#include <cstddef>
#include <string_view>

namespace chat_context {

// Whether an answer refuses the request for its size: status 400 with the error of a prompt
// longer than the server's context ("exceed_context_size_error", or the older wording
// "... exceeds the available context size ...").
bool refused_for_size(int status, std::string_view body);

// Removes the oldest turn before index `keep_from`: the entries from index 1 up to the next
// user message (or up to `keep_from`). The system message and everything from `keep_from`
// on stay. False when nothing before `keep_from` is left to remove.
bool drop_oldest_turn(Json& history, std::size_t keep_from);

}  // namespace chat_context
