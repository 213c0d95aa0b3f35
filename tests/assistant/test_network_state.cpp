/*
 * Drives the network state against real loopback sockets, so a probe succeeds or fails by an
 * actual connection attempt. Log callbacks collect messages into vectors, and the second test also
 * injects a clock, which lets it age a probe result without sleeping. The resulting state then
 * decides which tools stay in the offered list.
 */
#include "assistant/network_state.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback listener (online) or a port with nothing behind it (offline).
struct Listener {
    // Stays -1 while no socket is owned, which is what the destructor tests.
    int fd = -1;
    int port = 0;
    explicit Listener(bool listen_on) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port is left at zero, so the kernel picks a free one at bind and getsockname reads
        // it back.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // No accept is needed: the kernel completes handshakes for connections waiting in the
        // backlog.
        if (listen_on) ::listen(fd, 8);
        else {
            ::close(fd);
            // Keeps the destructor from closing the same descriptor number again.
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

Json tools() {
    Json t = Json::array();
    for (const char* n : {"web_search", "set_volume", "session_search", "calculate"})
        t.push_back({{"type", "function"}, {"function", {{"name", n}}}});
    return t;
}

std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["function"]["name"]);
    return out;
}

}  // namespace

TEST(NetworkState, OfflineStartLogsOnlyAtDebugAndWithholdsSearch) {
    Listener closed(false);
    std::vector<std::string> info, debug;
    zandrel_net::NetworkState net([&](auto& m) { info.push_back(m); }, [&](auto& m) { debug.push_back(m); },
                                  closed.addr());
    net.verify_network();
    EXPECT_FALSE(net.is_online());
    EXPECT_TRUE(info.empty());
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0], "Network check failed \u2014 air-gapped mode");
    EXPECT_EQ(names(net.active_tools(tools(), true)),
              (std::vector<std::string>{"set_volume", "session_search", "calculate"}));
    // Passing false also drops calculate, independently of the offline filter that removes
    // web_search.
    EXPECT_EQ(names(net.active_tools(tools(), false)), (std::vector<std::string>{"set_volume", "session_search"}));
}

TEST(NetworkState, TransitionsAndTtl) {
    // Held by pointer so that the test can close the socket midway; the address is copied out
    // first because it must outlive the listener.
    auto up = std::make_unique<Listener>(true);
    std::string addr = up->addr();
    double now = 1000.0;
    std::vector<std::string> info, debug;
    zandrel_net::NetworkState net([&](auto& m) { info.push_back(m); }, [&](auto& m) { debug.push_back(m); }, addr,
                                  [&] { return now; });
    EXPECT_TRUE(net.ensure_network_state());  // first call always probes
    EXPECT_EQ(info, std::vector<std::string>{"Internet connection confirmed"});
    EXPECT_EQ(names(net.active_tools(tools(), true)).size(), 4u);

    now += 30;
    up.reset();  // network gone, but the last probe is fresh
    EXPECT_TRUE(net.ensure_network_state());
    EXPECT_EQ(info.size(), 1u);

    // The clock is now 1060, 60 s after the probe at 1000, so the result has expired. The cached
    // answer at 1030 must not have renewed it, or its age would be only 30 s and the state would
    // still read online.
    now += 30;
    EXPECT_FALSE(net.ensure_network_state());
    // Losing a confirmed connection is reported at info, whereas the same message on an offline
    // start goes to debug.
    EXPECT_EQ(info.back(), "Network check failed \u2014 air-gapped mode");
    EXPECT_DOUBLE_EQ(net.last_check(), now);
}
