// Loopback names reach this machine without a lookup. The resolver is watched where libcurl
// calls it: getaddrinfo is interposed for this test program (recording every name and
// passing the call on), and it answers one made-up name itself, to show that the lookups
// libcurl makes are seen here.
#include "platform/http_client.h"
#include "platform/text.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <dlfcn.h>
#include <netdb.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kProbeName = "resolver-probe.invalid";

std::mutex asked_mu;
std::vector<std::string> asked_names;

std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(asked_mu);
    return asked_names;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node) {
        std::lock_guard<std::mutex> lock(asked_mu);
        asked_names.emplace_back(node);
    }
    if (node && std::string(node) == kProbeName) return real("127.0.0.1", service, hints, res);
    return real(node, service, hints, res);
}

namespace {

using namespace std::chrono_literals;

TEST(HttpLoopbackNames, ALoopbackNameIsConnectedWithoutALookupAndKeepsItsHostHeader) {
    httplib::Server srv;
    srv.set_keep_alive_max_count(1);  // no idle connection to hold stop()
    srv.Get("/host", [](const httplib::Request& q, httplib::Response& r) {
        r.set_content(q.get_header_value("Host"), "text/plain");
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread loop([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
    const std::string p = std::to_string(port);

    http::HttpSession s;
    http::Request probe;
    probe.url = std::string("http://") + kProbeName + ":" + p + "/host";
    probe.use_proxy = false;
    auto seen = s.request(probe);
    EXPECT_EQ(seen.status, 200) << seen.error;
    bool probe_asked = false;
    for (const auto& n : asked()) probe_asked = probe_asked || n == kProbeName;
    EXPECT_TRUE(probe_asked) << "the resolver's calls are not seen here";

    for (const std::string host : {"localhost.", "LocalHost.", "localhost"}) {
        auto r = http::get("http://" + host + ":" + p + "/host", 10s);
        EXPECT_EQ(r.status, 200) << host << ": " << r.error;
        EXPECT_EQ(text::lower(r.body), text::lower(host) + ":" + p) << host;
    }
    for (const auto& n : asked()) EXPECT_FALSE(text::starts_with(text::lower(n), "localhost")) << n;
    srv.stop();
    loop.join();
}

}  // namespace
