/*
 * Redirects requests from a refusing secondary server to the primary. instead_of() sets refusing_
 * and reached() clears it; the flag governs logging alone, not the URL returned.
 */
#include "platform/server_detour.h"

#include "platform/chat_context.h"

namespace server_detour {

Detour::Detour(std::string secondary_url, std::string primary_url, logging::Logger& log, std::string whose)
    : secondary_(std::move(secondary_url)), primary_(std::move(primary_url)), whose_(std::move(whose)), log_(log) {}

bool Detour::leads_away(const std::string& url) const {
    return !secondary_.empty() && secondary_ != primary_ && url == secondary_;
}

std::optional<std::string> Detour::instead_of(const std::string& url) {
    if (!leads_away(url)) return std::nullopt;
    // exchange() returns the old value, so of several threads refused at once just one logs.
    if (!refusing_.exchange(true))
        log_.info("The secondary LLM server at " + chat_context::server_address(secondary_) + " cannot be reached: " + whose_ +
                  " go to the primary at " + chat_context::server_address(primary_) + " until it answers");
    return primary_;
}

void Detour::reached(const std::string& url) {
    if (leads_away(url)) refusing_.store(false);
}

}  // namespace server_detour
