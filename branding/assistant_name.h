// The assistant's display name derived from a wake phrase, one rule for start-up and for the
// wake-word provisioning (the portal names assistants the same way). Pure functions.
#pragma once

#include <string>

namespace zandrel_names {

// Each run of letters begins upper-case and goes on lower-case ("max 2go" -> "Max 2Go").
std::string title_case(const std::string& s);

// The phrase trimmed and lower-cased, without a leading "hey ", "okay " or "ok " (each tried
// once, in that order), trimmed again and in title case; "" when nothing remains.
std::string name_from_wake_word(const std::string& wake_word);

}  // namespace zandrel_names
