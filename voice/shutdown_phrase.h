// Whether a user's text asks the assistant to stop: "shut down" (any white space between the
// words) first, then the single words bye, goodbye and exit, all as whole words and
// case-insensitive. Depends on nothing but the regex layer. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zandrel_shutdown {

// The matched phrase in lower case with white-space runs as single blanks, or no value.
std::optional<std::string> match_shutdown_phrase(std::optional<std::string_view> text);

}  // namespace zandrel_shutdown
