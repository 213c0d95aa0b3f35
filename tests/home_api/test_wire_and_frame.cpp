// The HTTP layer's wire contract and the request frame: headers, one request per
// connection, refused methods, body limits, slow clients, the token gates and error answers.
#include "home_api_fixture.h"
#include "platform/process.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <poll.h>

using hometest::ApiFixture;
using hometest::eventually;
using hometest::MASTER;

namespace {

std::string get_request(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A client socket on loopback, from a chosen loopback address, driven step by step.
class RawClient {
public:
    explicit RawClient(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &me.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    void stop_sending() { ::shutdown(fd_, SHUT_WR); }
    // Reads until `pred` holds for what was read, the server closes, or the deadline passes.
    // `ended` tells how the reading ended: 0 at an orderly close, an errno after a failure.
    std::string read_until(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        char buf[8192];
        while (!pred(got)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                ended = n == 0 ? 0 : errno;
                closed = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    std::string read_all(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return read_until([](const std::string&) { return false; }, deadline);
    }
    std::string got;
    bool closed = false;
    int ended = -1;

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace

TEST(HomeApiWire, EveryAnswerNamesTheServerAndClosesAfterOneRequest) {
    ApiFixture api;
    // Two requests on one connection: only the first is answered, then the server closes.
    std::string out = api.raw(get_request("/v1/health") + get_request("/v1/health"));
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nServer: KELVA-AI-HomeAPI/ \r\n"), std::string::npos);
    EXPECT_NE(out.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(out.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(out.find("HTTP/1.1", 5), std::string::npos) << "a second answer was sent";

    // curl sees the same contract.
    auto r = process::run({"curl", "-sS", "-i", api.url("/v1/nowhere")}, std::chrono::seconds(20));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("HTTP/1.1 404 Not Found"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Server: KELVA-AI-HomeAPI/ \r\n"), std::string::npos);
    EXPECT_NE(r.out.find("{\"error\": \"not found\"}"), std::string::npos);
}

TEST(HomeApiWire, MethodsOutsideTheFiveAreRefusedByTheLayer) {
    ApiFixture api;
    for (std::string m : {"HEAD", "OPTIONS", "TRACE", "FOO"}) {
        std::string out = api.raw(m + " /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(out.rfind("HTTP/1.1 501 ", 0), 0u) << m << ": " << out;
        EXPECT_NE(out.find("Server: KELVA-AI-HomeAPI/ \r\n"), std::string::npos);
    }
    EXPECT_EQ(api.raw("garbage\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
}

TEST(HomeApiWire, BodiesAreCappedAndSlowClientsTimedOut) {
    ApiFixture api([](zandrel_home_api::HomeAPIServerOptions& o) {
        o.layer.max_body_bytes = 1024;
        o.layer.io_timeout = std::chrono::milliseconds(300);
        o.layer.request_deadline = std::chrono::milliseconds(2000);
    });
    // Over the cap: 413 at once, before the bytes are sent.
    std::string big = "POST /v1/chat HTTP/1.1\r\nAuthorization: Bearer " + MASTER + "\r\nContent-Length: 5000\r\n\r\n";
    std::string out = api.raw(big);
    EXPECT_EQ(out.rfind("HTTP/1.1 413 ", 0), 0u) << out;
    EXPECT_NE(out.find("{\"error\": \"request body too large\"}"), std::string::npos);

    // A negative length is refused without waiting for bytes.
    out = api.raw("POST /v1/pair HTTP/1.1\r\nContent-Length: -5\r\n\r\n");
    EXPECT_NE(out.find("400 Bad Request"), std::string::npos) << out;

    // A body that never arrives: 408 after the read time-out.
    out = api.raw("POST /v1/pair HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"tic");
    EXPECT_EQ(out.rfind("HTTP/1.1 408 ", 0), 0u) << out;
    // A head that never ends: the connection is closed, and the server still serves others.
    out = api.raw("GET /v1/health HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(out.find("200 OK"), std::string::npos);
    EXPECT_EQ(api.call("GET", "/v1/health").status, 200);
}

TEST(HomeApiWire, ConnectionThreadsAreBounded) {
    ApiFixture api([](zandrel_home_api::HomeAPIServerOptions& o) {
        o.layer.max_connections = 2;
        o.layer.io_timeout = std::chrono::milliseconds(1500);
    });
    // Two clients hold both threads with unfinished heads; a third is served once one of
    // them has timed out, and never more than two threads run at once.
    std::vector<std::thread> slow;
    for (int i = 0; i < 2; ++i) slow.emplace_back([&] { api.raw("GET /v1/health HTTP/1.1\r\n"); });
    ASSERT_TRUE(eventually([&] { return api.server().active_connections() == 2; }));
    std::size_t most = 0;
    std::thread watcher([&] {
        for (int i = 0; i < 100; ++i) {
            most = std::max(most, api.server().active_connections());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto a = api.call("GET", "/v1/health");
    EXPECT_EQ(a.status, 200);
    watcher.join();
    EXPECT_LE(most, 2u);
    for (auto& t : slow) t.join();
}

struct GateCase {
    std::string header;  // Authorization value; empty: none
    int status;
    std::string error;
};

TEST(HomeApiFrame, BearerGateAnswers) {
    ApiFixture api;
    const std::vector<GateCase> cases = {
        {"", 401, "missing bearer token"},
        {"Basic abc", 401, "missing bearer token"},
        {"Bearer" + MASTER, 401, "missing bearer token"},
        {"Bearer wrong", 401, "invalid device token"},
        {"bearer " + MASTER, 200, ""},
        {"BEARER    " + MASTER + "   ", 200, ""},
        {"Bearer " + MASTER + "x", 401, "invalid device token"},
    };
    for (const auto& c : cases) {
        http::Request r;
        r.url = api.url("/v1/whoami");
        if (!c.header.empty()) r.headers.set("Authorization", c.header);
        http::HttpSession s;
        auto resp = s.request(r);
        EXPECT_EQ(resp.status, c.status) << c.header;
        if (!c.error.empty()) {
            EXPECT_EQ(resp.body, "{\"error\": \"" + c.error + "\"}") << c.header;
        }
    }
    auto who = api.call("GET", "/v1/whoami", MASTER).json();
    EXPECT_EQ(who["node_name"], "test-node");
    EXPECT_EQ(who["app"], "kelva-ai-home-api");
    EXPECT_EQ(who["api_version"], "0.4.0");
    EXPECT_TRUE(who["mesh_ips"].is_array());
}

TEST(HomeApiFrame, MasterOnlyRoutesAndMissingMasterToken) {
    ApiFixture api;
    auto issued = api.call_json("POST", "/v1/admin/tokens", MASTER, Json::object({{"device_name", "tablet"}})).json();
    const std::string device = issued["token"];
    auto refused = api.call("GET", "/v1/admin/tokens", device);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "{\"error\": \"invalid device token\"}");

    ApiFixture no_master([](zandrel_home_api::HomeAPIServerOptions& o) { o.device_token = ""; });
    auto a = no_master.call("GET", "/v1/admin/tokens", "anything");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "{\"error\": \"server device token not configured\"}");
    // An empty master token never admits anybody, not even an empty bearer token.
    EXPECT_EQ(no_master.raw(get_request("/v1/whoami", "Authorization: Bearer \r\n")).find("200 OK"), std::string::npos);
}

TEST(HomeApiFrame, BodiesThatAreNotJsonObjectsAreBadRequests) {
    ApiFixture api;
    for (const std::string& body : std::vector<std::string>{"{", "[1, 2]", "42", "\"text\"", "{\"message\": \"\xff\"}"}) {
        auto a = api.call("POST", "/v1/chat", MASTER, body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.body, "{\"error\": \"bad request\"}") << body;
    }
    auto bad_length = api.raw("POST /v1/pair HTTP/1.1\r\nContent-Length: ten\r\n\r\n");
    EXPECT_NE(bad_length.find("{\"error\": \"bad request\"}"), std::string::npos);
    // No body at all reads as {}: every member absent.
    auto empty = api.call("POST", "/v1/chat", MASTER);
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "{\"error\": \"message must not be empty\"}");
}

TEST(HomeApiFrame, RoutePathsAndTheirMethods) {
    ApiFixture api;
    struct Row {
        std::string method, path;
        int status;
    };
    const std::vector<Row> rows = {
        {"GET", "/v1/health", 200},          {"GET", "/v1/health/", 200},
        {"GET", "/v1/health//", 200},        {"GET", "/v1/health?x=1", 200},
        {"GET", "/", 404},                   {"GET", "/?a", 404},
        {"POST", "/v1/health", 404},         {"GET", "/v1/pair", 404},
        {"GET", "/v1/chat", 404},            {"PUT", "/v1/conversations", 404},
        {"GET", "/v1/admin/tokens/x", 404},  {"GET", "/v1/shoppingX", 404},
        {"PUT", "/v1/admin/tokens", 405},    {"GET", "/v1/conversations/", 200},
    };
    for (const auto& r : rows) EXPECT_EQ(api.call(r.method, r.path, MASTER).status, r.status) << r.method << " " << r.path;
    EXPECT_EQ(api.call("PUT", "/v1/admin/tokens").body, "{\"error\": \"missing bearer token\"}");
}

TEST(HomeApiFrame, HealthShowsServerDetailsOnlyToTokenHolders) {
    ApiFixture api;
    auto open = api.call("GET", "/v1/health").json();
    EXPECT_EQ(open["status"], "ok");
    EXPECT_EQ(open["llm_ready"], true);
    EXPECT_EQ(open["role"], "home");
    EXPECT_EQ(json_text::dumps(open["llm"]), "{\"primary\": true, \"secondary\": false}");
    EXPECT_EQ(api.call("GET", "/v1/health").body.find("127.0.0.1"), std::string::npos);

    auto known = api.call("GET", "/v1/health", MASTER).json();
    EXPECT_EQ(known["llm"]["detail"]["primary"]["status_code"], 200);
    EXPECT_EQ(known["llm"]["detail"]["primary"]["url"], api.llm().base_url() + "/health");
    std::string t = known["server_time"];
    EXPECT_EQ(t.back(), 'Z');

    // With the LLM server down: degraded, still 200, still no detail without a token.
    ApiFixture down([](zandrel_home_api::HomeAPIServerOptions& o) {
        o.llm = std::make_shared<zandrel_home_api::LLMClient>(
            "http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port()));
    });
    auto d = down.call("GET", "/v1/health");
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.json()["status"], "degraded");
    EXPECT_EQ(d.json()["llm_ready"], false);
    EXPECT_FALSE(d.json()["llm"].contains("detail"));
    auto dk = down.call("GET", "/v1/health", MASTER).json();
    EXPECT_TRUE(dk["llm"]["detail"]["primary"].contains("error"));
}

TEST(HomeApiFrame, NonAsciiDetailsAreWrittenAsUtf8AndCountedInBytes) {
    ApiFixture api;
    auto a = api.call_json("POST", "/v1/chat", MASTER,
                           Json::object({{"message", "h\u00e9"}, {"conversation_id", "00000000-0000-4000-8000-000000000000"}}));
    EXPECT_EQ(a.status, 404);
    // The portal's message with non-ASCII text passes through unescaped.
    api.portal().script("GET", "/api/v1/shopping.php", {403, "{\"success\": false, \"error\": \"Zugriff verweigert \u2014 nein\"}", {}});
    auto s = api.call("GET", "/v1/shopping", MASTER);
    EXPECT_EQ(s.status, 403);
    EXPECT_EQ(s.body, "{\"error\": \"Zugriff verweigert \u2014 nein\"}");
    EXPECT_EQ(s.headers.get("Content-Length"), std::to_string(s.body.size()));
}

TEST(HomeApiFrame, UnexpectedFailuresAreLoggedAndAnsweredWithoutDetail) {
    testsupport::LogCapture logs("Zandrel.HomeAPI");
    ApiFixture api;
    const std::string device = api.call("POST", "/v1/admin/tokens", MASTER).json()["token"];
    // A token file that became unreadable is an error, never an empty list.
    testsupport::write_text(api.data_dir() / "device_tokens.json", "[{\"id\": broken");
    auto a = api.call("GET", "/v1/whoami", device);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "{\"error\": \"internal error\"}");
    auto issue = api.call("POST", "/v1/admin/tokens", MASTER);
    EXPECT_EQ(issue.status, 500);
    EXPECT_EQ(testsupport::read_text(api.data_dir() / "device_tokens.json"), "[{\"id\": broken");
    bool logged = false;
    for (const auto& m : logs.messages(logging::ERROR)) logged = logged || m == "home-api unhandled error";
    EXPECT_TRUE(logged);
    // The master token needs no file.
    EXPECT_EQ(api.call("GET", "/v1/whoami", MASTER).status, 200);
    // Access lines go to the debug log, never to standard error.
    bool access = false;
    for (const auto& m : logs.messages(logging::DEBUG))
        access = access || m.rfind("home-api \"GET /v1/whoami HTTP/1.1\" 200 -", 0) == 0;
    EXPECT_TRUE(access);
}

// Answers sent before the body was read (401, 404, 413) reach the client whole and end in an
// orderly close, not a reset, while the client is still sending its body.
TEST(HomeApiWire, EarlyAnswersEndInAnOrderlyClose) {
    ApiFixture api([](zandrel_home_api::HomeAPIServerOptions& o) {
        o.layer.max_body_bytes = 1024;
        o.layer.linger = std::chrono::seconds(20);  // the client's late bytes come within it
    });
    struct Case {
        std::string head;
        std::string status;
        std::string body;
    } cases[] = {
        {"POST /v1/chat HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 401 ", "{\"error\": \"missing bearer token\"}"},
        {"POST /v1/nowhere HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 404 ", "{\"error\": \"not found\"}"},
        {"POST /v1/chat HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + MASTER + "\r\n", "HTTP/1.1 413 ",
         "{\"error\": \"request body too large\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RawClient client(api.port());
        ASSERT_TRUE(client.connected());
        client.send(c.head + "Content-Type: application/json\r\nContent-Length: 300000\r\n\r\n" + std::string(100000, 'x'));
        const std::string out = client.read_all();
        EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.body.size())), c.body);
        EXPECT_TRUE(client.closed);
        EXPECT_EQ(client.ended, 0) << "the connection was reset: " << std::strerror(client.ended);
        // What the client still sends is taken, not refused.
        EXPECT_TRUE(client.send(std::string(100000, 'y')));
    }
}

// "Expect: 100-continue" is answered when the body is wanted, and not when the answer comes
// first.
TEST(HomeApiWire, ExpectContinueIsAnswered) {
    ApiFixture api;
    const std::string body = "{\"ticket\": \"x\"}";
    RawClient c(api.port());
    c.send("POST /v1/pair HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    const std::string interim = c.read_until([](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; },
                                             std::chrono::seconds(5));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send(body);
    const std::string out = c.read_all();
    EXPECT_NE(out.find("\r\n\r\nHTTP/1.1 400 Bad Request\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"error\": \"ticket must be 8-128 characters\"}"), std::string::npos) << out;

    RawClient early(api.port());
    early.send("POST /v1/chat HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n");
    const std::string refused = early.read_all();
    EXPECT_EQ(refused.rfind("HTTP/1.1 401 ", 0), 0u) << refused;
    EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
}

// The layer's 501 names the method inside valid JSON, whatever the method's bytes.
TEST(HomeApiWire, UnsupportedMethodAnswerIsValidJson) {
    ApiFixture api;
    for (std::string m : {std::string("FO\"O"), std::string("F\\O"), std::string("F\xff" "O")}) {
        const std::string out = api.raw(m + " /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(out.rfind("HTTP/1.1 501 ", 0), 0u) << out;
        const std::string body = out.substr(out.find("\r\n\r\n") + 4);
        auto parsed = json_text::try_parse(body);
        ASSERT_TRUE(parsed) << body;
        EXPECT_EQ((*parsed)["error"], "Unsupported method (" + text::sanitize_utf8(m) + ")");
    }
}

// What a client sends never reaches the log raw: a line break cannot forge a record and an
// escape sequence cannot reach the terminal.
TEST(HomeApiWire, RequestTextIsLoggedWithControlsEscaped) {
    ApiFixture api;
    testsupport::LogCapture logs("Zandrel.HomeAPI");
    api.raw("GET /v1/health\nINFO | Home Node Chat API listening on 0.0.0.0:8787 HTTP/1.1\r\n\r\n");
    api.raw("G\x1b[31mET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    api.raw("GET /v1/he\ralth\x07 HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto lines = logs.messages();
    bool forged_shown_escaped = false;
    for (const auto& m : lines) {
        EXPECT_EQ(m.find_first_of("\r\n\x1b\x07"), std::string::npos) << m;
        forged_shown_escaped = forged_shown_escaped || m.find("\\x0aINFO | Home Node Chat API") != std::string::npos;
    }
    EXPECT_TRUE(forged_shown_escaped) << testing::PrintToString(lines);
}

// One client address cannot take every connection thread: its connections past its share
// are answered 429 at once, and another address is served meanwhile.
TEST(HomeApiWire, ConnectionsAreCappedPerClientAddress) {
    ApiFixture api([](zandrel_home_api::HomeAPIServerOptions& o) { o.layer.max_connections_per_client = 2; });
    RawClient slow1(api.port()), slow2(api.port());
    slow1.send("GET /v1/health HTTP/1.1\r\n");
    slow2.send("GET /v1/health HTTP/1.1\r\n");
    ASSERT_TRUE(eventually([&] { return api.server().active_connections() == 2; }));

    RawClient third(api.port());
    third.send(get_request("/v1/health"));
    const std::string busy = third.read_all(std::chrono::seconds(5));
    EXPECT_EQ(busy.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << busy;
    EXPECT_NE(busy.find("{\"error\": \"Too many connections from this address\"}"), std::string::npos);

    RawClient other(api.port(), "127.0.0.2");
    ASSERT_TRUE(other.connected());
    other.send(get_request("/v1/health"));
    const std::string served = other.read_all(std::chrono::seconds(5));
    EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;
}

// A client that half-closes after its request (as `nc -N` does) still reads its streamed
// reply, and the reply is stored.
TEST(HomeApiWire, HalfClosedClientGetsItsStreamedReply) {
    ApiFixture api;
    fakes::FakeLlmReply slow = fakes::FakeLlmReply::stream_text({"first "});
    slow.end = fakes::FakeLlmReply::End::Stall;
    slow.flush_each = true;
    api.llm().push(slow);
    const std::string body = "{\"message\": \"tell me\", \"stream\": true}";
    RawClient c(api.port());
    c.send("POST /v1/chat HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + MASTER +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    c.stop_sending();
    // The server has seen the half-close (its probe arrived) and the stream goes on.
    c.read_until([](const std::string& got) { return got.find(": keep-alive") != std::string::npos && got.find("first ") != std::string::npos; },
                 std::chrono::seconds(5));
    EXPECT_NE(c.got.find(": keep-alive"), std::string::npos) << c.got;
    api.llm().release_stalls();
    const std::string out = c.read_all();
    const auto payloads = hometest::sse_payloads(out.substr(out.find("\r\n\r\n") + 4));
    ASSERT_GE(payloads.size(), 2u) << out;
    Json done;
    for (const auto& p : payloads)
        if (auto j = json_text::try_parse(p); j && j->is_object() && (*j)["type"] == "done") done = *j;
    ASSERT_TRUE(done.is_object()) << out;
    EXPECT_EQ(done["reply"], "first ");
    Json conv = api.call("GET", "/v1/conversations/" + done["conversation_id"].get<std::string>(), MASTER).json();
    EXPECT_EQ(conv["messages"].size(), 2u);
}
