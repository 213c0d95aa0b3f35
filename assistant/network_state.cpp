/*
 * Decides whether the machine is online by opening one TCP connection to a configured address, and
 * trims the tool list to match. ensure_network_state reuses the stored answer until it is 60
 * seconds old, then verify_network probes again and records the result. active_tools reads that
 * stored flag without probing, so a caller that wants a fresh answer calls ensure_network_state
 * first.
 */
#include "assistant/network_state.h"

#include "platform/os_layer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zandrel_net {

NetworkState::NetworkState(LogFn log, LogFn logd, std::string probe_addr, clock_util::MonotonicFn clock)
    : log_(std::move(log)), logd_(std::move(logd)), clock_(std::move(clock)) {
    if (probe_addr.empty()) probe_addr = os_layer::env_or("KELVA_NET_PROBE_ADDR", DEFAULT_PROBE_ADDR);
    auto colon = probe_addr.rfind(':');
    host_ = probe_addr.substr(0, colon);
    if (colon != std::string::npos) {
        try {
            port_ = std::stoi(probe_addr.substr(colon + 1));
        } catch (...) {
            port_ = 53;
        }
    }
}

bool NetworkState::probe() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = false;
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) == 1) {
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(DEFAULT_SOCKET_TIMEOUT * 1000)) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                // Writable means only that the attempt has ended; SO_ERROR tells a connection (0)
                // from a refusal.
                ok = err == 0;
            }
        }
    }
    ::close(fd);
    return ok;
}

void NetworkState::verify_network() {
    bool previous = online_.load();
    bool ok = probe();
    online_.store(ok);
    // A change of state goes to log_, a repeat to logd_; since online_ starts false, a failed
    // first probe goes to logd_.
    if (ok) {
        (previous ? logd_ : log_)("Internet connection confirmed");
    } else {
        (previous ? log_ : logd_)("Network check failed \u2014 air-gapped mode");
    }
    // Stored before probed_, so a thread that sees probed_ set does not read the initial 0.0 as a
    // probe time.
    last_check_.store(clock_());
    probed_.store(true);
}

bool NetworkState::ensure_network_state() {
    if (!probed_.load() || clock_() - last_check_.load() >= NET_CHECK_TTL) verify_network();
    return online_.load();
}

Json NetworkState::active_tools(const Json& tools, bool calculator_enabled) const {
    bool online = online_.load();
    Json out = Json::array();
    for (const auto& t : tools) {
        std::string name = t.value("/function/name"_json_pointer, std::string());
        if (!online && name == "web_search") continue;
        if (!calculator_enabled && name == "calculate") continue;
        out.push_back(t);
    }
    return out;
}

}  // namespace zandrel_net
