// A home API server on a free loopback port over a fresh data folder, with the scripted LLM
// fake and the portal fake as its peers, a loopback HTTP client, and a raw-socket client for
// wire checks.
#pragma once

#include "fakes/fake_llm_server.h"
#include "fakes/fake_portal.h"
#include "home_api/zandrel_home_api.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace hometest {

namespace hapi = zandrel_home_api;

// The server's device_token. A caller with it sees the conversations of all devices, while a token
// from pair sees only its own phone's.
inline const std::string MASTER = "master-token-for-tests";
inline const std::string PORTAL_CREDENTIAL = "portal-credential-for-tests";

struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;
    Json json() const { return json_text::parse(body); }
};

// Owns the fakes, the server and the thread that runs its loop. After stop, the methods that need
// the port or the server must not be called, because server_ is then empty.
class ApiFixture {
public:
    // `tweak` adjusts the server's options before it is built.
    explicit ApiFixture(const std::function<void(hapi::HomeAPIServerOptions&)>& tweak = {},
                        std::string portal_credential = PORTAL_CREDENTIAL)
        : portal_(std::make_unique<fakes::FakePortal>()) {
        hapi::HomeAPIServerOptions o;
        o.device_token = MASTER;
        o.data_dir = dir_.path() / "home_api";
        hapi::LLMClientOptions lo;
        // Retries follow each other without a pause, so tests of a failing model stay quick.
        lo.load_retries = 2;
        lo.load_retry_delay_s = 0.0;
        lo.timeout_s = 5.0;
        o.llm = std::make_shared<hapi::LLMClient>(llm_.base_url(), std::nullopt, lo);
        // Both proxies talk to the one portal fake, which the initializer list has already built,
        // so its port is known here.
        const std::string site = "http://127.0.0.1:" + std::to_string(portal_->port());
        o.pairing = std::make_shared<hapi::PairingProxy>(site, portal_credential);
        o.shopping = std::make_shared<hapi::ShoppingProxy>(site, portal_credential);
        o.node_name = "test-node";
        o.route_probe_target = "127.0.0.1";
        o.health_cache_s = 0;
        // Runs after the defaults are set, so a test can replace any of them, the LLM client
        // included.
        if (tweak) tweak(o);
        // Port 0 lets the system pick a free port; port() reads back the one it got.
        server_ = std::make_unique<hapi::HomeAPIServer>(std::make_pair(std::string("127.0.0.1"), 0), o);
        // The thread holds a plain pointer, so the server must outlive it: stop joins the thread
        // before it resets server_.
        loop_ = std::thread([s = server_.get()] { s->serve_forever(); });
    }
    ~ApiFixture() { stop(); }

    // May be called again: after a test has stopped the server itself, the destructor's call finds
    // server_ empty and returns.
    void stop() {
        if (!server_) return;
        // The order matters: shutdown ends serve_forever, join waits for the thread to leave it,
        // and only then is the server closed and destroyed. Joining first would wait for a loop
        // nobody has told to end.
        server_->shutdown();
        loop_.join();
        server_->server_close();
        server_.reset();
    }

    int port() const { return server_->server_address().second; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    std::filesystem::path data_dir() const { return dir_.path() / "home_api"; }
    hapi::HomeAPIServer& server() { return *server_; }
    fakes::FakeLlmServer& llm() { return llm_; }
    fakes::FakePortal& portal() { return *portal_; }
    const testsupport::TempDir& dir() const { return dir_; }

    Answer call(const std::string& method, const std::string& path, const std::optional<std::string>& token = std::nullopt,
                const std::optional<std::string>& body = std::nullopt) const {
        http::Request r;
        r.method = method;
        r.url = url(path);
        if (token) r.headers.set("Authorization", "Bearer " + *token);
        if (body) {
            r.body = *body;
            r.headers.set("Content-Type", "application/json");
        }
        // Longer than the 5 s the default LLM client is given for its own requests.
        r.read_timeout = std::chrono::milliseconds(20000);
        http::HttpSession s;
        auto resp = s.request(r);
        return Answer{resp.status, resp.headers, resp.body};
    }
    Answer call_json(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                     const Json& body) const {
        return call(method, path, token, json_text::dumps_unicode(body));
    }

    // Pairs a phone through the portal fake; returns the pairing answer.
    Json pair(const std::string& phone_guid, const std::string& phone_name = "", const std::string& device_name = "") {
        // The phone's identity comes from the portal's scripted answer, not from the request,
        // which carries only a ticket and perhaps a device name. The answer is scripted before the
        // POST because the server needs it while handling that request.
        Json data = Json::object({{"phoneGUID", phone_guid}});
        if (!phone_name.empty()) data["phoneName"] = phone_name;
        portal_->script("POST", "/api/v1/pair-verify.php",
                        {200, json_text::dumps_unicode(Json::object({{"success", true}, {"data", data}})), {}});
        Json body = Json::object({{"ticket", "ticket-" + phone_guid}});
        if (!device_name.empty()) body["device_name"] = device_name;
        auto a = call_json("POST", "/v1/pair", std::nullopt, body);
        if (a.status != 200) throw std::runtime_error("pairing failed: " + a.body);
        return a.json();
    }

    // Sends raw bytes on a new connection and reads until the server closes it.
    std::string raw(const std::string& bytes, int linger_ms = 0) const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connection gives the same empty text as a server that closes without answering.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return "";
        }
        // Limits each recv to 10 s, so a connection the server keeps open ends the loop with the
        // bytes received so far instead of hanging the test.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // With MSG_NOSIGNAL a connection already closed by the server gives an error here, not a
        // SIGPIPE that would end the test program.
        [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (linger_ms) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return out;
    }

private:
    // Members are destroyed in reverse order, after the destructor body has run stop, so the fakes
    // outlive the server that uses them.
    testsupport::TempDir dir_;
    fakes::FakeLlmServer llm_;
    std::unique_ptr<fakes::FakePortal> portal_;
    std::unique_ptr<hapi::HomeAPIServer> server_;
    std::thread loop_;
};

using testsupport::eventually;

// The JSON payloads of an event-stream body, in order ("[DONE]" kept as text).
inline std::vector<std::string> sse_payloads(const std::string& body) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
        auto end = body.find("\n\n", pos);
        // The 6 is the length of "data: ". For "data: A\n\n" at 0, end is 7, one character is
        // taken and the search goes on at 9. Without a closing blank line, substr takes the rest
        // and the loop ends.
        out.push_back(body.substr(pos + 6, end - pos - 6));
        pos = end == std::string::npos ? body.size() : end + 2;
    }
    return out;
}

}  // namespace hometest
