// Process-wide online flag: one cheap TCP probe at start and again at most once a minute when
// a caller needs a fresh answer, and the tool list offered to the model for a turn.
// Thread-safe: the flag and the probe time are atomics; overlapping probes are harmless.
#pragma once

#include "platform/clock.h"
#include "platform/json_text.h"

#include <atomic>
#include <functional>
#include <string>

namespace zandrel_net {

// Socket time-out of the probe, also used by servers that rely on a default time-out.
inline constexpr double DEFAULT_SOCKET_TIMEOUT = 2.0;
inline constexpr double NET_CHECK_TTL = 60.0;
// Public DNS resolver probed on port 53; KELVA_NET_PROBE_ADDR ("host:port") replaces it.
inline constexpr const char* DEFAULT_PROBE_ADDR = "1.1.1.1:53";

class NetworkState {
public:
    using LogFn = std::function<void(const std::string&)>;
    NetworkState(LogFn log, LogFn logd, std::string probe_addr = "",
                 clock_util::MonotonicFn clock = clock_util::default_monotonic());

    void verify_network();
    bool ensure_network_state();
    bool is_online() const { return online_.load(); }
    // Monotonic time of the last probe (meaningless before the first).
    double last_check() const { return last_check_.load(); }

    // Tools to offer this turn: without a network no "web_search", without the calculator
    // no "calculate"; order kept.
    Json active_tools(const Json& tools, bool calculator_enabled) const;

private:
    bool probe();
    LogFn log_, logd_;
    std::string host_;
    int port_ = 53;
    clock_util::MonotonicFn clock_;
    std::atomic<bool> probed_{false};
    std::atomic<bool> online_{false};
    std::atomic<double> last_check_{0.0};
};

}  // namespace zandrel_net
