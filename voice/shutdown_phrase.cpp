/*
 * Searches two patterns, each compiled once, in a fixed order and returns the normalised hit, so
 * "bye, shut down" gives "shut down" although bye stands first.
 */
#include "voice/shutdown_phrase.h"

#include "platform/regex.h"
#include "platform/text.h"

namespace zandrel_shutdown {

namespace {

const regex::Regex& multiword() {
    static const regex::Regex re(R"(\bshut\s+down\b)", regex::IGNORECASE);
    return re;
}

const regex::Regex& words() {
    static const regex::Regex re(R"(\b(?:bye|goodbye|exit)\b)", regex::IGNORECASE);
    return re;
}

std::string normalise(const std::string& matched) { return text::join(text::split_ws(text::lower(matched)), " "); }

}  // namespace

std::optional<std::string> match_shutdown_phrase(std::optional<std::string_view> text_in) {
    // An absent value is searched as empty text, which neither pattern can match.
    std::string_view s = text_in.value_or(std::string_view());
    if (auto m = multiword().search(s)) return normalise(m->str());
    if (auto m = words().search(s)) return normalise(m->str());
    return std::nullopt;
}

}  // namespace zandrel_shutdown
