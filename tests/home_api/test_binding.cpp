// Where the server listens: mesh addresses (100.64.0.0/10), loopback, refused public hosts,
// and the loopback fallback when an address cannot be bound.
#include "home_api/zandrel_home_api.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace hapi = zandrel_home_api;

namespace {

// Options shared by the tests: a data folder that does not exist yet, and port 0 so that the
// system picks a free one.
hapi::CreateHomeApiOptions base(const testsupport::TempDir& dir) {
    hapi::CreateHomeApiOptions o;
    o.data_dir = dir / "data";
    o.port = 0;
    o.route_probe_target = "127.0.0.1";
    return o;
}

// Searches all the warnings the capture holds and removes none, so a match may come from an
// earlier step of the same test.
bool logged(const testsupport::LogCapture& logs, const std::string& part) {
    for (const auto& m : logs.messages(logging::WARNING))
        if (m.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(HomeApiBinding, MeshAddressesAreRecognisedNumerically) {
    for (std::string ip : {"100.64.0.1", "100.101.102.103", "100.127.255.255"}) EXPECT_TRUE(hapi::is_mesh_address(ip)) << ip;
    for (std::string ip : {"100.63.255.255", "100.128.0.1", "100.1.2.3", "100.64.0", "1000.64.0.1", "::1", "10.0.0.1"})
        EXPECT_FALSE(hapi::is_mesh_address(ip)) << ip;
    // Mesh addresses move to the front; within each group the given order stays.
    EXPECT_EQ(hapi::mesh_looking_ips(std::vector<std::string>{"10.0.0.2", "100.64.0.7", "192.168.1.5", "100.101.1.2"}),
              (std::vector<std::string>{"100.64.0.7", "100.101.1.2", "10.0.0.2", "192.168.1.5"}));
    EXPECT_TRUE(hapi::mesh_looking_ips(std::vector<std::string>{}).empty());
    for (const auto& ip : hapi::local_ips("127.0.0.1")) {
        EXPECT_EQ(ip.rfind("127.", 0), std::string::npos);
        EXPECT_EQ(ip.find(':'), std::string::npos);
    }
}

TEST(HomeApiBinding, ChoiceOfHost) {
    testsupport::TempDir dir;
    testsupport::LogCapture logs("Zandrel.HomeAPI");
    auto o = base(dir);
    // Given addresses make the choice independent of the machine's own interfaces.
    o.local_addresses = std::vector<std::string>{"192.168.1.20", "100.101.102.103"};
    EXPECT_EQ(hapi::choose_bind_host(o), "100.101.102.103");
    // Even with a mesh address at hand, the automatic choice is now loopback.
    o.bind_mesh_only = false;
    EXPECT_EQ(hapi::choose_bind_host(o), "127.0.0.1");
    o.bind_mesh_only = true;
    o.local_addresses = std::vector<std::string>{"192.168.1.20", "100.1.2.3"};
    EXPECT_EQ(hapi::choose_bind_host(o), "127.0.0.1");

    o.bind_host = "0.0.0.0";
    EXPECT_EQ(hapi::choose_bind_host(o), "127.0.0.1");
    EXPECT_TRUE(logged(logs, "refusing to bind 0.0.0.0"));
    // The switch lets the refused host through, but a warning is still logged.
    o.allow_any_bind_host = true;
    EXPECT_EQ(hapi::choose_bind_host(o), "0.0.0.0");
    EXPECT_TRUE(logged(logs, "binding 0.0.0.0, which is neither loopback nor a mesh address"));
    // Switched off again so that the hosts below pass on their own merit; each comes back exactly
    // as written, the trailing dot included.
    o.allow_any_bind_host = false;
    for (std::string host : {"127.0.0.1", "127.0.0.2", "localhost", "localhost.", "100.64.1.1"}) {
        o.bind_host = host;
        EXPECT_EQ(hapi::choose_bind_host(o), host);
    }
}

TEST(HomeApiBinding, DisabledBuildsNothing) {
    testsupport::TempDir dir;
    auto o = base(dir);
    o.enabled = false;
    EXPECT_EQ(hapi::create_home_api(o), nullptr);
    // The temporary folder itself exists; only the data folder inside it must not have been
    // created.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(HomeApiBinding, UnboundAddressFallsBackToLoopback) {
    testsupport::TempDir dir;
    testsupport::LogCapture logs("Zandrel.HomeAPI");
    auto o = base(dir);
    o.bind_host = "100.101.102.103";  // carried by no interface here
    auto server = hapi::create_home_api(o);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->server_address().first, "127.0.0.1");
    // The message names the port that was asked for, 0, not the one bound in the end.
    EXPECT_TRUE(logged(logs, "Home API: could not bind 100.101.102.103:0 ("));
    EXPECT_TRUE(logged(logs, "falling back to loopback"));

    // Loopback itself taken: the failure reaches the caller, without the warning.
    auto taken = base(dir);
    taken.bind_host = "127.0.0.1";
    // The first server still holds this port, so binding it again must fail; that server is
    // therefore closed only at the end.
    taken.port = server->server_address().second;
    // A new capture is needed because the first one already holds a fallback warning.
    testsupport::LogCapture quiet("Zandrel.HomeAPI");
    EXPECT_THROW(hapi::create_home_api(taken), std::system_error);
    EXPECT_FALSE(logged(quiet, "falling back"));
    // The name differs from the fallback address, so the fallback is tried and logged, but it
    // meets the same taken port and the error still reaches the caller.
    taken.bind_host = "localhost";
    EXPECT_THROW(hapi::create_home_api(taken), std::system_error);
    EXPECT_TRUE(logged(quiet, "falling back to loopback"));
    server->server_close();
}

// A configured host that is refused, or IPv6 loopback, ends on IPv4 loopback, never on the
// mesh address the automatic choice would take.
TEST(HomeApiBinding, RefusedAndIpv6HostsGetLoopbackNeverAWiderNetwork) {
    for (std::string host : {"::1", "[::1]", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "localhost."})
        EXPECT_TRUE(hapi::is_loopback_address(host)) << host;
    // Not loopback does not mean refused: the mesh address in this list is one the server may
    // bind.
    for (std::string host : {"::", "::2", "fe80::1", "[::]", "::ffff:10.0.0.1", "100.64.0.1", "0.0.0.0"})
        EXPECT_FALSE(hapi::is_loopback_address(host)) << host;

    testsupport::TempDir dir;
    testsupport::LogCapture logs("Zandrel.HomeAPI");
    auto o = base(dir);
    // A mesh address is on offer, so a refused host that fell through to the automatic choice
    // would show up as 100.101.102.103.
    o.local_addresses = std::vector<std::string>{"192.168.1.20", "100.101.102.103"};
    for (std::string host : {"0.0.0.0", "192.168.1.20", "::", "example.org"}) {
        o.bind_host = host;
        EXPECT_EQ(hapi::choose_bind_host(o), "127.0.0.1") << host;
        EXPECT_TRUE(logged(logs, "refusing to bind " + host)) << host;
    }

    // ::1 is loopback, but the IPv4 server cannot bind it: the warning, then 127.0.0.1.
    o.bind_host = "::1";
    EXPECT_EQ(hapi::choose_bind_host(o), "::1");
    auto server = hapi::create_home_api(o);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->server_address().first, "127.0.0.1");
    EXPECT_TRUE(logged(logs, "Home API: could not bind ::1:0 ("));
    server->server_close();
}
