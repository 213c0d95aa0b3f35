/*
 * Exercises the HTTP client against real sockets: a loopback server runs on its own thread, and
 * the tests compare the client's responses with what the server saw. Many routes report back in
 * the reply body, while others note their path or the client's port in mutex-guarded records that
 * tests read as copies. Covered are plain, streamed and multipart transfers, redirects,
 * cancellation, timeouts, size limits, proxy choice and the header and URL helpers. A test creates
 * its own server, whose constructor returns once it is running and whose destructor stops and
 * joins it.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server on a free port, serving the routes the tests need.
class Server {
public:
    Server() {
        srv_.Get("/echo", [this](const httplib::Request& q, httplib::Response& r) { echo(q, r); });
        srv_.Post("/echo", [this](const httplib::Request& q, httplib::Response& r) { echo(q, r); });
        srv_.Put("/echo", [this](const httplib::Request& q, httplib::Response& r) { echo(q, r); });
        srv_.Delete("/echo", [this](const httplib::Request& q, httplib::Response& r) { echo(q, r); });
        srv_.Get("/json", [this](const httplib::Request&, httplib::Response& r) {
            note("/json");
            r.set_content(R"({"ok": true})", "application/json");
        });
        srv_.Post("/upload", [](const httplib::Request& q, httplib::Response& r) {
            std::string out;
            // One line per part, with fields split by bars. A part without a file name or type
            // gives empty fields, as in "temperature|||0.0".
            for (const auto& [name, f] : q.files)
                out += name + "|" + f.filename + "|" + f.content_type + "|" + f.content + "\n";
            r.set_content(out, "text/plain");
        });
        srv_.Get("/stream", [](const httplib::Request&, httplib::Response& r) {
            r.set_header("X-Kind", "chunks");
            // All three pieces are written in a single provider call, and done() then ends the
            // chunked body. The pauses give the client a chance to receive them separately.
            r.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                for (const char* part : {"alpha,", "beta,", "gamma"}) {
                    sink.write(part, std::strlen(part));
                    std::this_thread::sleep_for(20ms);
                }
                sink.done();
                return true;
            });
        });
        // One chunk, then nothing until the test ends.
        srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& r) {
            note("/stall");
            r.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
                // The offset counts bytes already written. The first call sees 0 and sends five
                // bytes; the next sees 5 and waits until the test ends or the client disconnects.
                // Returning false then breaks off the body instead of completing it.
                if (offset == 0) {
                    sink.write("first", 5);
                    return true;
                }
                while (!stopping_ && sink.is_writable()) std::this_thread::sleep_for(10ms);
                return false;
            });
        });
        srv_.Get("/range", [](const httplib::Request& q, httplib::Response& r) {
            std::string data = "0123456789";
            std::string range = q.get_header_value("Range");
            // Echoes the request's Range header, so a test can check what the client sent apart
            // from how the library sliced the data.
            r.set_header("X-Got-Range", range.empty() ? "none" : range);
            // The server library answers the Range itself (206 and the slice).
            r.set_content(data, "application/octet-stream");
        });
        srv_.Get("/big", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string(100000, 'b'), "application/octet-stream");
        });
        // The chain is /hop/1 with a 301 to /hop/2, then a 302 to /hop/3, which answers 200. X-Hop
        // is set on all of them, so a test can tell which response a header came from.
        srv_.Get(R"(/hop/(\d+))", [this](const httplib::Request& q, httplib::Response& r) {
            int n = std::stoi(q.matches[1]);
            note("/hop/" + std::to_string(n));
            r.set_header("X-Hop", std::to_string(n));
            if (n < 3) r.set_redirect("/hop/" + std::to_string(n + 1), n == 1 ? 301 : 302);
            else r.set_content("arrived", "text/plain");
        });
        srv_.Get("/loop", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/loop"); });
        srv_.Post("/see-other", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/echo", 303); });
        srv_.Post("/keep", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/echo", 307); });
        srv_.Get("/offsite", [this](const httplib::Request&, httplib::Response& r) {
            // Same server under another host name: a different origin.
            r.set_redirect("http://localhost:" + std::to_string(port_) + "/echo", 302);
        });
        srv_.Get("/status/418", [](const httplib::Request&, httplib::Response& r) {
            r.status = 418;
            r.set_content("teapot", "text/plain");
        });
        // The port is chosen before the accept loop starts on the thread, because url() and the
        // /offsite redirect both build addresses from it.
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Server() {
        // Must come before the join: a /stall handler may still be waiting in its loop, and the
        // server thread cannot finish until its handlers return.
        stopping_ = true;
        srv_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    // Returns a copy taken under the lock, so a caller can compare it while handlers go on adding
    // entries.
    std::vector<std::string> visited() {
        std::lock_guard<std::mutex> lock(mu_);
        return visited_;
    }
    // Holds the source ports of clients that called /echo. A set is enough, since a reused
    // connection shows the same port again.
    std::set<int> client_ports() {
        std::lock_guard<std::mutex> lock(mu_);
        return client_ports_;
    }
    // Polled from a test thread to learn that a request has arrived. It knows just the routes that
    // call note(): /json, /stall and /hop.
    bool was_requested(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        return std::find(visited_.begin(), visited_.end(), path) != visited_.end();
    }

private:
    void note(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu_);
        visited_.push_back(what);
    }
    // Reports the request as text, one name=value line per item, so tests can search for whole
    // lines such as "method=POST\n". The body comes last, without a newline, because its content
    // is arbitrary.
    void echo(const httplib::Request& q, httplib::Response& r) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            client_ports_.insert(q.remote_port);
        }
        std::string out = "method=" + q.method + "\ntarget=" + q.target + "\n";
        // A header that is absent produces no line at all, so a test can tell a missing header
        // from an empty one.
        for (const char* h : {"X-A", "X-B", "Content-Type", "Authorization"})
            if (q.has_header(h)) out += std::string(h) + "=" + q.get_header_value(h) + "\n";
        out += "body=" + q.body;
        r.set_content(out, "text/plain");
    }

    httplib::Server srv_;
    std::thread thread_;
    int port_ = 0;
    // Written by the test thread in the destructor and polled by a server thread in /stall, hence
    // atomic.
    std::atomic<bool> stopping_{false};
    // Guards visited_ and client_ports_, which handlers on server threads fill while the test
    // thread reads them.
    std::mutex mu_;
    std::vector<std::string> visited_;
    std::set<int> client_ports_;
};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(HttpClient, GetAndPostJson) {
    Server s;
    auto r = http::get(s.url("/json"), 5s);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok": true})");
    // The lookup ignores case, so the lower-case name finds the header however the server spelled
    // it.
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.effective_url, s.url("/json"));

    r = http::post_json(s.url("/echo"), R"({"q": 1})", 5s);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(contains(r.body, "method=POST\n"));
    EXPECT_TRUE(contains(r.body, "Content-Type=application/json\n"));
    EXPECT_TRUE(contains(r.body, R"(body={"q": 1})"));

    // An error status is still an answer: answered() is true, ok() is false, and status and body
    // stay available to the caller.
    r = http::get(s.url("/status/418"), 5s);
    EXPECT_TRUE(r.answered());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status, 418);
    EXPECT_EQ(r.body, "teapot");
}

TEST(HttpClient, MethodsBodiesAndHeaders) {
    Server s;
    http::HttpSession session;
    session.default_headers().set("X-A", "default-a");
    session.default_headers().set("X-B", "default-b");
    struct Case {
        std::string method;
        std::optional<std::string> body;
    };
    // The optional separates no body from an empty one, which the last case uses. That case also
    // gives the method in lower case and expects the server to see POST.
    for (const Case& c : {Case{"GET", {}}, Case{"POST", "p"}, Case{"PUT", "u"}, Case{"DELETE", {}}, Case{"post", ""}}) {
        http::Request q;
        q.method = c.method;
        q.url = s.url("/echo");
        q.body = c.body;
        q.headers.set("x-b", "request-b");  // request wins over the default, whatever the case
        auto r = session.request(q);
        ASSERT_TRUE(r.ok()) << c.method << ": " << r.error;
        std::string upper = c.method == "post" ? "POST" : c.method;
        EXPECT_TRUE(contains(r.body, "method=" + upper + "\n")) << r.body;
        EXPECT_TRUE(contains(r.body, "X-A=default-a\n")) << r.body;
        EXPECT_TRUE(contains(r.body, "X-B=request-b\n")) << r.body;
        EXPECT_TRUE(contains(r.body, "body=" + c.body.value_or(""))) << r.body;
    }
    // HEAD is served by the GET route, so the headers describe the 12 bytes of {"ok": true} while
    // no body follows. A client that waited for those bytes would hang.
    http::Request head;
    head.method = "HEAD";
    head.url = s.url("/json");
    auto r = session.request(head);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.get("Content-Length"), "12");
}

TEST(HttpClient, SessionReusesItsConnection) {
    Server s;
    http::HttpSession session;
    for (int i = 0; i < 3; ++i) {
        http::Request q;
        q.url = s.url("/echo");
        ASSERT_TRUE(session.request(q).ok());
    }
    // A new TCP connection would normally come from another local port. One port after three
    // requests means that the connection was kept.
    EXPECT_EQ(s.client_ports().size(), 1u);
}

TEST(HttpClient, ParamsAreFormEncoded) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/echo");
    // A space becomes +, while & and = inside a value become %26 and %3D so that they cannot split
    // the query. The accented letter is two UTF-8 bytes and gives %C3%A9. An empty value keeps its
    // equals sign.
    q.params = {{"q", "a b&c=d"}, {"lang", "\xc3\xa9t\xc3\xa9"}, {"empty", ""}};
    auto r = session.request(q);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(contains(r.body, "target=/echo?q=a+b%26c%3Dd&lang=%C3%A9t%C3%A9&empty=\n")) << r.body;

    // The URL already has a query, so the parameters must be joined with & and not with a second
    // question mark.
    q.url = s.url("/echo?fixed=1");
    q.params = {{"k", "v"}};
    r = session.request(q);
    EXPECT_TRUE(contains(r.body, "target=/echo?fixed=1&k=v\n")) << r.body;
}

TEST(HttpClient, UrlEncodingTable) {
    struct Case {
        std::string in, out;
    };
    // Letters, digits and -_.~ pass unchanged, and a literal plus must become %2B because + stands
    // for a space. Encoding works byte by byte: the euro sign has three bytes and yields three
    // escapes. The zero byte needs an explicit length, since a plain literal would end there.
    for (const Case& c : {Case{"", ""}, Case{"abcXYZ019", "abcXYZ019"}, Case{"-_.~", "-_.~"}, Case{"a b", "a+b"},
                          Case{"a+b", "a%2Bb"}, Case{"/?#&=%", "%2F%3F%23%26%3D%25"}, Case{"\xe2\x82\xac", "%E2%82%AC"},
                          Case{std::string("\0", 1), "%00"}})
        EXPECT_EQ(http::url_encode(c.in), c.out) << c.in;
    EXPECT_EQ(http::build_query({{"a", "1"}, {"b c", "2 3"}}), "a=1&b+c=2+3");
    EXPECT_EQ(http::build_query({}), "");
}

TEST(HttpClient, MultipartUpload) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.method = "POST";
    q.url = s.url("/upload");
    // The length 9 is four bytes, a zero byte and four more. Without it the string would stop at
    // the zero, and the test would no longer show that binary content survives.
    q.multipart = {{"file", std::string("RIFF\0data", 9), "clip.wav", "audio/wav"}, {"temperature", "0.0", "", ""}};
    auto r = session.request(q);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(contains(r.body, "file|clip.wav|audio/wav|" + std::string("RIFF\0data", 9) + "\n")) << r.body;
    EXPECT_TRUE(contains(r.body, "temperature|||0.0\n")) << r.body;
}

TEST(HttpClient, StreamingDeliversHeadersFirstThenChunks) {
    Server s;
    http::HttpSession session;
    std::vector<std::string> events;
    http::Request q;
    q.url = s.url("/stream");
    auto r = session.stream(
        q,
        [&](std::string_view chunk) {
            events.push_back("body:" + std::string(chunk));
            return true;
        },
        [&](int status, const http::Headers& h) {
            events.push_back("headers:" + std::to_string(status) + ":" + h.get("x-kind").value_or("?"));
            return true;
        });
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "");
    // How the network groups the chunks is not fixed, so the test asks for the headers event plus
    // at least one body event and compares the joined text.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "headers:200:chunks");
    std::string joined;
    for (std::size_t i = 1; i < events.size(); ++i) {
        ASSERT_EQ(events[i].rfind("body:", 0), 0u) << events[i];
        joined += events[i].substr(5);
    }
    EXPECT_EQ(joined, "alpha,beta,gamma");
    // The header callback must run once per streamed response, not again for later chunks.
    EXPECT_EQ(std::count(events.begin(), events.end(), "headers:200:chunks"), 1);
}

TEST(HttpClient, StreamCallbacksCanAbort) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/stream");
    int chunks = 0;
    // The counter becomes 1 on the first chunk and 1 < 1 is false, so the callback aborts at once.
    // A count still at 1 afterwards proves that it was not called again.
    auto r = session.stream(q, [&](std::string_view) { return ++chunks < 1; });
    EXPECT_EQ(r.error_kind, http::ErrorKind::Aborted);
    EXPECT_EQ(chunks, 1);

    bool body_seen = false;
    // Refusing in the header callback must end the transfer before the body callback sees
    // anything.
    r = session.stream(
        q, [&](std::string_view) { return body_seen = true; }, [](int, const http::Headers&) { return false; });
    EXPECT_EQ(r.error_kind, http::ErrorKind::Aborted);
    EXPECT_FALSE(body_seen);

    // The session is still usable afterwards.
    q.url = s.url("/json");
    // An abort leaves a response half read, and the session must recover from that by itself
    // before the next request.
    EXPECT_TRUE(session.request(q).ok());
}

TEST(HttpClient, CancelFromAnotherThread) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/stall");
    std::atomic<bool> first{false};
    // Waits for the first chunk, so the cancel lands while the transfer is under way and not
    // before it starts.
    std::thread canceller([&] {
        while (!first) std::this_thread::sleep_for(1ms);
        session.cancel();
    });
    auto r = session.stream(q, [&](std::string_view) {
        first = true;
        return true;
    });
    // The thread uses first and session by reference, so it is joined before the assertions and
    // before those locals go away.
    canceller.join();
    EXPECT_EQ(r.error_kind, http::ErrorKind::Aborted);
    // A later request is not affected by the old cancel.
    q.url = s.url("/json");
    EXPECT_TRUE(session.request(q).ok());
}

TEST(HttpClient, StopTokenEndsAStalledTransferAndStopsLaterOnes) {
    Server s;
    http::HttpSession session;
    std::stop_source stop;
    http::Request q;
    q.url = s.url("/stall");
    // The token shares state with the stop source, so the later request_stop() is visible through
    // this copy in the request.
    q.stop = stop.get_token();
    // Requested from another thread once the transfer is waiting on the silent server (a
    // buffered request: no body callback the stop could ride on).
    std::thread stopper([&] {
        while (!s.was_requested("/stall")) std::this_thread::sleep_for(1ms);
        stop.request_stop();
    });
    auto r = session.request(q);
    stopper.join();
    EXPECT_EQ(r.error_kind, http::ErrorKind::Aborted);
    EXPECT_EQ(r.error, "cancelled");

    // Already stopped: nothing is sent.
    q.url = s.url("/json");
    auto again = session.request(q);
    EXPECT_EQ(again.error, "cancelled");
    // This works as proof because the /json handler notes its path whenever it runs.
    EXPECT_FALSE(s.was_requested("/json"));
    // Another request on the same session without the token goes through.
    q.stop = {};
    EXPECT_TRUE(session.request(q).ok());
}

TEST(HttpClient, RangeRequest) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/range");
    // Only a start is given, so the range is open-ended: skipping 4 of the 10 bytes "0123456789"
    // leaves "456789".
    q.range_start = 4;
    auto r = session.request(q);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "456789");
    EXPECT_EQ(r.headers.get("X-Got-Range"), "bytes=4-");
    // With no start set the Range header must be left out altogether, which gives the full 200
    // answer.
    q.range_start.reset();
    r = session.request(q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("X-Got-Range"), "none");
}

TEST(HttpClient, RedirectsFollowedAndCheckedPerHop) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/hop/1");

    auto r = session.request(q);  // not following: the 301 itself is the answer
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.get("Location"), "/hop/2");

    std::vector<std::string> checked;
    q.follow_redirects = true;
    // Called with the target of a redirect before it is requested. Returning true lets the client
    // go on.
    q.redirect_check = [&](const std::string& next) {
        checked.push_back(next);
        return true;
    };
    r = session.request(q);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "arrived");
    EXPECT_EQ(r.effective_url, s.url("/hop/3"));
    // The server sends relative locations, yet the check receives absolute URLs. The starting URL
    // is not in the list, because the check covers redirect targets.
    EXPECT_EQ(checked, (std::vector<std::string>{s.url("/hop/2"), s.url("/hop/3")}));
    EXPECT_EQ(r.headers.get("X-Hop"), "3");  // the final response's headers only
    // Counts the raw items because get() returns a single value and would hide headers left over
    // from earlier hops.
    EXPECT_EQ(std::count_if(r.headers.items.begin(), r.headers.items.end(),
                            [](const auto& kv) { return kv.first == "X-Hop"; }),
              1);

    // Streaming through the same chain: one headers call, for the final answer only.
    std::vector<std::string> seen;
    std::string body;
    r = session.stream(
        q,
        [&](std::string_view c) {
            body += c;
            return true;
        },
        [&](int status, const http::Headers& h) {
            seen.push_back(std::to_string(status) + ":" + h.get("X-Hop").value_or("?"));
            return true;
        });
    ASSERT_TRUE(r.ok()) << r.error;
    // The two redirects also carry X-Hop, so a header call for either of them would add an entry
    // such as "301:1".
    EXPECT_EQ(seen, std::vector<std::string>{"200:3"});
    EXPECT_EQ(body, "arrived");
}

TEST(HttpClient, RefusedHopIsNeverRequested) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/hop/1");
    q.follow_redirects = true;
    // Accepts /hop/2 and refuses /hop/3, so the chain breaks in the middle and not at its first
    // step.
    q.redirect_check = [](const std::string& next) { return next.find("/hop/3") == std::string::npos; };
    std::string streamed;
    auto r = session.stream(q, [&](std::string_view c) {
        streamed += c;
        return true;
    });
    EXPECT_EQ(r.error_kind, http::ErrorKind::Redirect);
    EXPECT_TRUE(contains(r.error, "/hop/3")) << r.error;
    EXPECT_EQ(streamed, "");  // redirect bodies are not passed on
    // /hop/2 was fetched, since its answer names the refused target, but no request for /hop/3
    // reached the server.
    EXPECT_EQ(s.visited(), (std::vector<std::string>{"/hop/1", "/hop/2"}));
}

TEST(HttpClient, RedirectLimitAndMethodRules) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/loop");
    q.follow_redirects = true;
    // /loop redirects to itself, so just this limit ends the chain, and the result is an error
    // instead of the last 302.
    q.max_redirects = 3;
    auto r = session.request(q);
    EXPECT_EQ(r.error_kind, http::ErrorKind::Redirect);

    http::Request post;
    post.method = "POST";
    post.body = "payload";
    post.follow_redirects = true;
    // A 303 turns the POST into a GET and drops its body.
    post.url = s.url("/see-other");
    r = session.request(post);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(contains(r.body, "method=GET\n")) << r.body;
    EXPECT_TRUE(contains(r.body, "body=")) << r.body;
    EXPECT_FALSE(contains(r.body, "payload"));

    // A 307 must repeat the request as it was, so both the method and the payload arrive at /echo.
    post.url = s.url("/keep");
    r = session.request(post);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(contains(r.body, "method=POST\n")) << r.body;
    EXPECT_TRUE(contains(r.body, "body=payload")) << r.body;
}

TEST(HttpClient, CredentialsAreNotSentToAnotherOrigin) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/offsite");
    q.follow_redirects = true;
    q.headers.set("Authorization", "Bearer secret");
    q.headers.set("X-A", "kept");
    auto r = session.request(q);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_FALSE(contains(r.body, "secret")) << r.body;
    EXPECT_TRUE(contains(r.body, "X-A=kept\n")) << r.body;

    q.url = s.url("/echo");  // same origin keeps it
    r = session.request(q);
    EXPECT_TRUE(contains(r.body, "Authorization=Bearer secret\n")) << r.body;
}

TEST(HttpClient, ConnectionRefused) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which asks the system to pick a free one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // Reads back the port that was picked. The socket never listens and is closed before the
    // request, so nothing should accept a connection there.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    auto r = http::get("http://127.0.0.1:" + std::to_string(port) + "/", 5s);
    EXPECT_EQ(r.error_kind, http::ErrorKind::ConnectionRefused);
    // Status 0 marks that no HTTP response arrived, in contrast to the 418 case, where the server
    // did answer.
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.answered());
    EXPECT_FALSE(r.error.empty());
}

TEST(HttpClient, StalledResponseTimesOut) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/stall");
    // Applies to the silence after the first chunk. Headers and five bytes have arrived by then,
    // so status 200 and "first" are kept although the result is a timeout.
    q.read_timeout = 300ms;
    std::string got;
    auto r = session.stream(q, [&](std::string_view c) {
        got += c;
        return true;
    });
    EXPECT_EQ(r.error_kind, http::ErrorKind::Timeout);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(got, "first");

    http::Request total;
    total.url = s.url("/stall");
    // Here the limit covers the whole transfer, and the request is buffered, so no callback is
    // involved in ending it.
    total.total_timeout = 300ms;
    r = session.request(total);
    EXPECT_EQ(r.error_kind, http::ErrorKind::Timeout);
}

TEST(HttpClient, BodyLimit) {
    Server s;
    http::HttpSession session;
    http::Request q;
    q.url = s.url("/big");
    // The reply has 100000 bytes, far over this limit. The client may keep a part of the body but
    // never more than the limit.
    q.max_body_bytes = 1000;
    auto r = session.request(q);
    EXPECT_EQ(r.error_kind, http::ErrorKind::TooLarge);
    EXPECT_LE(r.body.size(), 1000u);
    // The limit is inclusive: a body of exactly this size is accepted.
    q.max_body_bytes = 100000;
    r = session.request(q);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body.size(), 100000u);
}

TEST(HttpClient, HeadersLookup) {
    http::Headers h;
    // Filled directly, because set() would not leave two entries whose names differ only in case.
    // get() must return the first of them.
    h.items = {{"Content-Type", "a"}, {"content-type", "b"}, {"X", "1"}};
    EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
    EXPECT_EQ(h.get("missing"), std::nullopt);
    h.set("Content-type", "c");
    // set() replaced both spellings by one entry, so three items became two: the new content type
    // and X.
    EXPECT_EQ(h.items.size(), 2u);
    EXPECT_EQ(h.get("content-type"), "c");
    h.set("New", "n");
    EXPECT_EQ(h.get("new"), "n");
}

TEST(HttpClient, LoopbackHosts) {
    // The whole 127.x.x.x block counts, as do upper case, one trailing dot, a bracketed or fully
    // written IPv6 address and an IPv4 loopback address mapped into IPv6.
    for (const char* yes : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "127.255.255.255", "::1", "[::1]",
                            "localhost.", "LocalHost.", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"})
        EXPECT_TRUE(http::is_loopback_host(yes)) << yes;
    for (const char* no : {"", "example.com", "128.0.0.1", "10.0.0.1", "0.0.0.0", "127.0.0.1.evil.com",
                           "localhost.evil.com", "::2", "1.127.0.0", "localhost..", ".localhost",
                           "::ffff:10.0.0.1", "[::]"})
        EXPECT_FALSE(http::is_loopback_host(no)) << no;
}

// The proxy variables of a company desktop: requests to this machine go straight to the
// server, others to the proxy (which answers for them here).
TEST(HttpClient, LoopbackNeverGoesThroughTheProxyOtherHostsDo) {
    Server server;
    httplib::Server proxy;
    std::mutex mu;
    std::vector<std::string> proxied;
    // A client puts the full URL in the request line when it talks to a proxy, so the pattern
    // takes any path and the recorded target includes the host.
    proxy.Get(".*", [&](const httplib::Request& q, httplib::Response& r) {
        std::lock_guard<std::mutex> lock(mu);
        proxied.push_back(q.target);
        r.set_content("via proxy", "text/plain");
    });
    int proxy_port = proxy.bind_to_any_port("127.0.0.1");
    std::thread proxy_thread([&] { proxy.listen_after_bind(); });
    while (!proxy.is_running()) std::this_thread::sleep_for(1ms);
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
    // The no_proxy variables get no value here, since an exemption list from the surrounding
    // environment could change which hosts use the proxy.
    testsupport::ScopedEnv http_proxy("http_proxy", proxy_url), all_proxy("ALL_PROXY", proxy_url),
        https_proxy("HTTPS_PROXY", proxy_url), no_proxy("no_proxy", std::nullopt), no_proxy2("NO_PROXY", std::nullopt);

    const std::string port = std::to_string(server.port());
    // The body reveals who answered: the server sends its JSON and the proxy sends "via proxy".
    // The mixed-case host checks that the bypass ignores case.
    for (const std::string url : {"http://127.0.0.1:" + port + "/json", "http://localhost:" + port + "/json",
                                  "http://LocalHost:" + port + "/json"}) {
        auto r = http::get(url, 5s);
        EXPECT_EQ(r.status, 200) << url << " " << r.error;
        EXPECT_EQ(r.body, R"({"ok": true})") << url;
    }
    // The .invalid domain is reserved and does not resolve, so this answer can only come through
    // the proxy.
    auto far = http::get("http://portal.example.invalid/catalogue", 5s);
    EXPECT_EQ(far.body, "via proxy") << far.error;
    http::HttpSession s;
    http::Request direct;
    direct.url = "http://portal.example.invalid/direct";
    // Switches the proxy off for this one request, although the variables are still set and the
    // host is not loopback.
    direct.use_proxy = false;
    EXPECT_NE(s.request(direct).body, "via proxy");
    // The proxy thread uses locals of this test by reference, so it has to end before they are
    // destroyed.
    proxy.stop();
    proxy_thread.join();
    std::lock_guard<std::mutex> lock(mu);
    // A single entry shows that neither the three loopback requests nor the direct one passed
    // through the proxy.
    EXPECT_EQ(proxied, std::vector<std::string>{"http://portal.example.invalid/catalogue"});
}

}  // namespace
