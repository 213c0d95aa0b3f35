// Reply guardrails: the prompt blocks that steer the model (the capability-and-evidence block
// and the explicit-search hint) and the screen of a finished reply, which flags unsupported
// specifics, weather sources for another place, event details the sources do not state and
// tax or legal matters, and appends at most one caveat note. The model's words are never
// rewritten; only the end of the reply is tidied.
//
// Pure functions over constants (patterns compiled once); safe on any thread. The caller
// decides whether the guardrails are on; nothing here reads configuration.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel_guards {

extern const std::string CAPABILITY_EVIDENCE_GUARD;
extern const std::string EXPLICIT_SEARCH_HINT;
extern const std::vector<std::string> EXPLICIT_SEARCH_PATTERNS;

extern const std::string UNVERIFIED_WARNING;
extern const std::string SOURCE_HONESTY_WARNING;
extern const std::string WARM_PROFESSIONAL_WARNING;

// Claim kind and its pattern, in flag order.
extern const std::vector<std::pair<std::string, std::string>> UNSUPPORTED_CLAIM_PATTERNS;
extern const std::vector<std::string> TAX_LEGAL_PATTERNS;

// True when the user's text directly asks for a live lookup.
bool explicit_search_request(std::string_view text);
// EXPLICIT_SEARCH_HINT for such a request, "" otherwise; a recall request never gets it.
std::string build_explicit_search_hint(std::string_view text, bool is_recall = false);

// Flag names found in the reply, in table order.
std::vector<std::string> scan_reply(std::string_view reply, std::string_view evidence_text = {},
                                    std::string_view user_text = {});
// The reply to use and the flags. evidence_text: the tool results of the turn joined by line
// feeds ("" when no tool ran).
std::pair<std::string, std::vector<std::string>> screen_reply(std::string_view reply,
                                                              std::string_view evidence_text = {},
                                                              std::string_view user_text = {});

// Internals, exposed for tests.
bool _location_mismatch(std::string_view user_text, std::string_view evidence_text);
bool _unsupported_event_claim(std::string_view reply, std::string_view evidence_text);
bool _has_tax_legal_signal(std::string_view text);
bool _has_professional_referral(std::string_view text);
std::string _normalise_state(std::string_view value);
// Lower-case postal code -> lower-case state name (50 states and DC), alphabetical by code.
extern const std::vector<std::pair<std::string, std::string>> _STATE_ABBREVIATIONS;
// The assembled place pattern (for tests).
const std::string& _place_pattern();

}  // namespace zandrel_guards
