// The way round a model server that nothing listens at: requests meant for the secondary
// server go to the primary while the secondary refuses connections, and the log says so once
// each time it stops listening. The secondary is tried again by every new request, so one
// started later is used as soon as it listens. Thread-safe.
#pragma once

#include "platform/logging.h"

#include <atomic>
#include <optional>
#include <string>

namespace server_detour {

class Detour {
public:
    // Full request URLs of the two servers; equal URLs (or an empty secondary) make no detour.
    // `whose` names the requests in the log line ("its requests", "the phone's requests").
    Detour(std::string secondary_url, std::string primary_url, logging::Logger& log, std::string whose);
    Detour(const Detour&) = delete;
    Detour& operator=(const Detour&) = delete;

    // Whether a refusal at `url` leads to another server (the caller then logs it quietly).
    bool leads_away(const std::string& url) const;
    // The URL to ask instead of `url` after its server refused the connection, or no value.
    // The first refusal since the secondary last answered logs it at INFO with both addresses.
    std::optional<std::string> instead_of(const std::string& url);
    // A request to `url` got through to its server (whatever it answered): a later refusal
    // is told again.
    void reached(const std::string& url);

private:
    const std::string secondary_, primary_, whose_;
    logging::Logger& log_;
    std::atomic<bool> refusing_{false};
};

}  // namespace server_detour
