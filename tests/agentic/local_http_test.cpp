// The loopback URL policy against the real resolver (loopback names and literals only) and the
// loopback HTTP client against a real cpp-httplib server, plain and over TLS.
#include "agentic/connectors/local_http.h"

#include "fakes/fake_receipt_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stop_token>
#include <thread>

using namespace agentic;
using namespace agentic::connectors;
using namespace agentic::connectors::local_http;

namespace {

// Turns a result or a refusal into one string, so that a table can compare both in the same
// column. The LocalHttpError clause stands first, so its text is kept even if that type is also a
// ValueError. For a plain ValueError just the type is recorded. Another exception type would
// escape and fail the test.
std::string outcome(const std::string& url, const LocalHttpPolicy& policy = LocalHttpPolicy{}) {
    try {
        return "ok " + validate_local_url(url, policy);
    } catch (const LocalHttpError& e) {
        return std::string("LocalHttpError ") + e.what();
    } catch (const ValueError&) {
        return "ValueError";
    }
}

// A real HTTP server on 127.0.0.1 at a port the system picks.
class LoopbackServer {
public:
    // Owns the server through its base type, so the TLS test can hand in an SSLServer and use the
    // same start and stop.
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {}
    // The order matters: stop() makes the listening call return, and without it join() would wait
    // for ever. The join must come before the members go, because the thread uses server_ and
    // destroying a joinable std::thread ends the process. The joinable test covers a server that
    // was not started.
    ~LoopbackServer() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    // Handlers are added through this before start(), since afterwards the server thread reads
    // them.
    httplib::Server& routes() { return *server_; }
    void start() {
        // Binding happens on the calling thread, so port_ is known before the listening thread
        // starts and before start() returns.
        port_ = server_->bind_to_any_port("127.0.0.1");
        // Unbound, the server would never run and the wait below never end.
        if (port_ <= 0) throw std::runtime_error("loopback test server: cannot bind a port");
        // The loop after this waits until the server reports that it runs, so a test can send its
        // first request as soon as start() returns, and a quick destructor does not call stop()
        // before listening has begun.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::yield();
    }
    int port() const { return port_; }
    std::string base(const std::string& host = "127.0.0.1", const std::string& scheme = "http") const {
        return scheme + "://" + host + ":" + std::to_string(port_);
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// A self-signed certificate for localhost and 127.0.0.1, written as PEM files.
void make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from now for 3600 seconds, so the certificate has to be made afresh in each run.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is given as both issuer and subject, for extensions that look up either of
    // them.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The alternative names are what a client compares with the host of the URL, so both the name
    // and the address are listed. CA:TRUE lets the certificate act as its own trust root when the
    // client is given this file.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, so the extension made here still has to be freed. The -1
        // appends it at the end.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would make it invalid.
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    // No cipher and no password are given, so the key is written unencrypted and the server can
    // load it without a prompt.
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    // The certificate holds its own reference to the key, so freeing the certificate does not
    // release this one.
    EVP_PKEY_free(pkey);
}

// Records what the client hands its transport.
class RecordingTransport : public HttpTransport {
public:
    std::vector<std::string> urls;
    std::vector<Headers> headers;
    ConnectionLimits last;
    // The default body is an empty JSON object, so get_json can parse it in tests that look just
    // at the request. Tests may replace it between calls.
    HttpResponse answer{200, "{}", {}};
    // No connection is opened. The URL, headers and limits are kept for the test to inspect, the
    // other arguments are dropped, and the answer set above is returned.
    HttpResponse request(const std::string&, const std::string& url, const Headers& h, const std::optional<std::string>&,
                         const std::optional<std::string>&, double, const ConnectionLimits& limits) override {
        urls.push_back(url);
        headers.push_back(h);
        last = limits;
        return answer;
    }
};

}  // namespace

TEST(LocalHttpPolicy, UrlTable) {
    LocalHttpPolicy strict({.allow_private_ips = false});
    // The scheme of a URL is lowered but the policy's list is not, so this policy refuses even
    // http.
    LocalHttpPolicy upper_schemes({.allowed_schemes = {"HTTP"}});
    LocalHttpPolicy upper_hosts({.allowed_hosts = {"LOCALHOST"}, .allow_private_ips = false});
    // With no host listed by name, a host can pass just through its addresses, which forces the
    // lookup path.
    LocalHttpPolicy no_hosts({.allowed_hosts = {}});
    struct Case {
        std::string url;
        // A pointer, so the policies must outlive the table; they are declared before it in the
        // same scope.
        const LocalHttpPolicy* policy;
        std::string expected;
    };
    LocalHttpPolicy d;
    const std::vector<Case> cases = {
        {"http://localhost:8080/api", &d, "ok http://localhost:8080/api"},
        {"HTTP://LocalHost:8080/x?", &d, "ok http://LocalHost:8080/x"},
        {"  http://localhost/a#", &d, "ok http://localhost/a"},
        {"http://loc\talhost/", &d, "ok http://localhost/"},
        {"http://[::1]:8080/", &d, "ok http://[::1]:8080/"},
        {"http://::1/", &d, "LocalHttpError URL has no host"},
        {"http://[127.0.0.1]/", &d, "ValueError"},
        {"http://[::1/", &d, "ValueError"},
        {"http://\xEF\xBC\xA0" "evil.com/", &d, "ValueError"},  // a full-width "@" folds to "@"
        {"ftp://localhost/", &d, "LocalHttpError scheme not allowed: 'ftp'"},
        {"localhost:8080", &d, "LocalHttpError scheme not allowed: 'localhost'"},
        {"", &d, "LocalHttpError scheme not allowed: ''"},
        {"http:///x", &d, "LocalHttpError URL has no host"},
        {"http://user@/x", &d, "LocalHttpError URL has no host"},
        {"http://user@localhost/", &d, "LocalHttpError credentials in URL are not allowed"},
        {"http://:pw@localhost/", &d, "LocalHttpError credentials in URL are not allowed"},
        {"http://@localhost/", &d, "ok http://@localhost/"},
        {"http://:@localhost/", &d, "ok http://:@localhost/"},
        {"http://localhost:99999/", &d, "ok http://localhost:99999/"},
        {"http://127.0.0.2:99999/", &d, "ValueError"},
        {"http://127.0.0.2/", &d, "ok http://127.0.0.2/"},
        {"http://127.0.0.2/", &strict, "LocalHttpError host not allowed: 127.0.0.2"},
        {"http://192.168.1.10/", &d, "ok http://192.168.1.10/"},
        {"http://10.1.2.3:81/", &d, "ok http://10.1.2.3:81/"},
        {"http://1.2.3.4/", &d, "LocalHttpError host not allowed: 1.2.3.4"},
        {"http://100.64.0.1/", &d, "LocalHttpError host not allowed: 100.64.0.1"},
        {"http://169.254.169.254/latest", &d, "LocalHttpError host not allowed: 169.254.169.254"},
        {"http://0.0.0.0/", &d, "LocalHttpError host not allowed: 0.0.0.0"},
        {"http://[0:0:0:0:0:0:0:1]/", &d, "LocalHttpError host not allowed: 0:0:0:0:0:0:0:1"},
        {"http://[::ffff:127.0.0.1]/", &d, "ok http://[::ffff:127.0.0.1]/"},
        {"http://[fd00::1]/", &d, "ok http://[fd00::1]/"},
        {"http://[2606:4700::1111]/", &d, "LocalHttpError host not allowed: 2606:4700::1111"},
        {"http://localhost/", &upper_schemes, "LocalHttpError scheme not allowed: 'http'"},
        {"http://localhost/", &upper_hosts, "ok http://localhost/"},
        {"http://localhost:8000/", &no_hosts, "ok http://localhost:8000/"},  // looked up: 127.0.0.1
        {"http://localhost/", &strict, "ok http://localhost/"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.url, *c.policy), c.expected) << c.url;
}

TEST(LocalHttpPolicy, AddressClassesAndPolicyChecks) {
    LocalHttpPolicy on, off({.allow_private_ips = false});
    // Refused even where private addresses are allowed. That includes ::1, which can therefore
    // pass just by being listed as a host name, and text that is no address at all.
    for (const char* a : {"0.0.0.0", "224.0.0.1", "169.254.1.1", "240.0.0.1", "255.255.255.255", "::", "ff02::1", "fe80::1",
                          "fe80::1%eth0", "::1", "100.64.0.1", "192.0.0.9", "64:ff9b:1::1", "not an address", ""})
        EXPECT_FALSE(_ip_allowed(a, on)) << a;
    // IPv4 loopback does not depend on the private switch, in plain or in wrapped form.
    for (const char* a : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(_ip_allowed(a, on)) << a;
        EXPECT_TRUE(_ip_allowed(a, off)) << a;
    }
    for (const char* a : {"10.0.0.1", "fd00::1", "192.0.2.5", "2001:db8::1", "::ffff:192.168.0.1"}) {
        EXPECT_TRUE(_ip_allowed(a, on)) << a;
        EXPECT_FALSE(_ip_allowed(a, off)) << a;
    }
    // Builds a policy and returns the message of its refusal; an empty string means that the
    // fields were accepted.
    auto error = [](LocalHttpPolicyFields f) {
        try {
            LocalHttpPolicy p(f);
        } catch (const ValueError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(error({.timeout = 0}), "timeout must be positive");
    // With two bad fields the time-out is reported first, so the order of the checks is part of
    // what is tested.
    EXPECT_EQ(error({.timeout = -1, .max_response_bytes = 0}), "timeout must be positive");
    EXPECT_EQ(error({.max_response_bytes = 0}), "max_response_bytes must be positive");
    EXPECT_EQ(error({.total_timeout = 0}), "total_timeout must be positive");
    EXPECT_EQ(error({.max_redirects = 5}), "");
}

TEST(LocalHttpClient, HeadersTokensAndUrls) {
    auto transport = std::make_shared<RecordingTransport>();
    int asked = 0;
    // The base URL carries surplus slashes and the scheme surplus spaces; both are trimmed, which
    // gives a single slash before the path and one space before the token.
    LocalHttpClient client("http://localhost:8000///", {.transport = transport, .token_provider = [&] {
                                                            ++asked;
                                                            return std::string("abc");
                                                        },
                                                        .token_scheme = " Token "});
    EXPECT_EQ(client.base_url(), "http://localhost:8000");
    EXPECT_EQ(client.url("/api/documents/"), client.url("api/documents/"));
    EXPECT_EQ(client.url(""), "http://localhost:8000/");
    // The escape %20 must arrive unchanged: encoding the path again would turn it into %2520.
    client.get_json("/api/documents/?q=a%20b");
    EXPECT_EQ(transport->urls.back(), "http://localhost:8000/api/documents/?q=a%20b");
    EXPECT_EQ(transport->headers.back().at("Authorization"), "Token abc");
    EXPECT_EQ(transport->headers.back().at("Accept"), "application/json");
    EXPECT_EQ(transport->headers.back().at("User-Agent"), "KELVA-Agentic/1.0");
    // Building the client and calling url() do not ask for the token; the one request so far asked
    // once.
    EXPECT_EQ(asked, 1);
    // A path never moves the request off the base URL's host.
    EXPECT_EQ(client.url("/../@evil.example.com"), "http://localhost:8000/../@evil.example.com");

    // With an empty scheme the header is the bare token, without a leading space.
    LocalHttpClient bare("http://localhost:8000", {.transport = transport, .token_provider = [] { return std::string("t"); }, .token_scheme = ""});
    bare.get_bytes("x");
    EXPECT_EQ(transport->headers.back().at("Authorization"), "t");
    LocalHttpClient none("http://localhost:8000", {.transport = transport});
    none.get_bytes("x");
    // Without a provider the header is left out altogether, not sent empty.
    EXPECT_FALSE(transport->headers.back().count("Authorization"));

    // A colon or a line break in the scheme is refused when the client is built, so such a value
    // cannot reach a header.
    for (const char* scheme : {"To:ken", "To\nken", "T\rk"}) EXPECT_THROW(LocalHttpClient("http://localhost", {.token_scheme = scheme}), LocalHttpError);
    // The base URL is checked against the policy in the constructor, before there is a request to
    // send.
    EXPECT_THROW(LocalHttpClient("http://example.com"), LocalHttpError);

    // A name that is looked up is pinned to the addresses that passed.
    LocalHttpClient looked("http://localhost:8000", {.policy = LocalHttpPolicy({.allowed_hosts = {}}), .transport = transport});
    looked.get_bytes("/");
    EXPECT_EQ(transport->last.addresses, (std::vector<std::string>{"127.0.0.1"}));
    // The limits carry the name beside its addresses, so the transport knows which host the
    // addresses belong to.
    EXPECT_EQ(transport->last.host, "localhost");
}

TEST(LocalHttpClient, AgainstARealServer) {
    LoopbackServer server;
    auto& r = server.routes();
    r.Get("/json", [](const httplib::Request& req, httplib::Response& res) {
        // The byte 0xFF is not valid UTF-8. The client replaces it with U+FFFD, the three bytes
        // expected below, instead of failing to parse. The handler also sends back the
        // Authorization header so the test can see what arrived.
        res.set_content(std::string("{\"v\":\"a\xff\",\"auth\":\"") + req.get_header_value("Authorization") + "\"}", "application/json");
    });
    // The limit set below is 1000 bytes: this body meets it exactly and is accepted, and the next
    // route's 1001 bytes are refused.
    r.Get("/exact", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(1000, 'x'), "text/plain"); });
    r.Get("/over", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(1001, 'x'), "text/plain"); });
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; res.set_content("gone", "text/plain"); });
    // Fails on both status and size; the size is what gets reported, so the limit holds for error
    // bodies too.
    r.Get("/missing-big", [](const httplib::Request&, httplib::Response& res) { res.status = 404; res.set_content(std::string(5000, 'x'), "text/plain"); });
    r.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.status = 302; res.set_header("Location", "http://example.com/"); });
    // Without a Location header a 302 is handed back as an ordinary response, as is the 399 below;
    // 404 and 503 raise.
    r.Get("/bare302", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    r.Get("/399", [](const httplib::Request&, httplib::Response& res) { res.status = 399; });
    r.Get("/503", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    r.Get("/pdf", [](const httplib::Request&, httplib::Response& res) { res.set_content("%PDF-1.7", "application/pdf"); });
    r.Post("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
    r.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    // The checks run on the server's own parse of the form, so they show that another
    // implementation can read the body. The answer is a JSON string with a line break after it,
    // which the client returns as that string.
    r.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
        bool ok = req.get_header_value("Content-Type") == "multipart/form-data; boundary=B" && req.has_file("document") &&
                  req.get_file_value("document").content == "%PDF" && req.get_file_value("document").filename == "a.pdf" &&
                  req.get_file_value("document").content_type == "application/pdf" && req.get_file_value("title").content == "t";
        res.set_content(ok ? "\"abc-123\"\n" : "bad", "text/plain");
    });
    server.start();

    // A client that obeyed this variable would send its requests to port 9 and the calls below
    // would fail, so their success shows that the proxy setting is ignored.
    testsupport::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    LocalHttpClient client(server.base(), {.policy = LocalHttpPolicy({.max_response_bytes = 1000}),
                                           .token_provider = [] { return std::string("s3cret"); }});
    Json j = client.get_json("/json");
    EXPECT_EQ(j["v"], "a\xEF\xBF\xBD");
    EXPECT_EQ(j["auth"], "Bearer s3cret");
    EXPECT_EQ(client.get_bytes("/exact").body.size(), 1000u);
    auto error = [&](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(error([&] { client.get_bytes("/over"); }), "response too large");
    EXPECT_EQ(error([&] { client.get_bytes("/missing"); }), "HTTP 404");
    EXPECT_EQ(error([&] { client.get_bytes("/missing-big"); }), "response too large");
    EXPECT_EQ(error([&] { client.get_bytes("/moved"); }), "redirect refused: 302");
    EXPECT_EQ(client.get_bytes("/bare302").status, 302);
    EXPECT_EQ(client.get_bytes("/399").status, 399);
    EXPECT_EQ(error([&] { client.get_bytes("/503"); }), "HTTP 503");
    HttpResponse pdf = client.get_bytes("/pdf");
    EXPECT_EQ(pdf.body, "%PDF-1.7");
    EXPECT_EQ(pdf.header("content-type"), "application/pdf");
    // An empty body after a POST counts as an empty object.
    EXPECT_EQ(client.post_json("/empty", {{"b", 1}, {"a", "\xC3\xA9"}}), Json::object());
    // The route exists for POST alone, so this GET finds no handler and raises.
    EXPECT_THROW(client.get_json("/empty"), std::exception);
    EXPECT_EQ(client.post_json("/echo", {{"b", 1}, {"a", "\xC3\xA9"}}), (Json{{"a", "\xC3\xA9"}, {"b", 1}}));
    EXPECT_EQ(client.post_multipart("/upload", {{"title", "t"}}, "document", "a.pdf", "%PDF", "application/pdf", "B"),
              (Json("abc-123")));

    // A header value that would split the request is refused before anything is sent.
    LocalHttpClient injected(server.base(), {.token_provider = [] { return std::string("abc\r\nX-Evil: 1"); }});
    // The error is a ValueError, not a LocalHttpError, since it concerns the header value and not
    // the server's answer.
    EXPECT_THROW(injected.get_bytes("/json"), ValueError);

    // The connection goes to the pinned address; the name is never resolved again.
    CurlTransport curl;
    // Names under .invalid are reserved and do not resolve, so the 200 can come just from the
    // address passed in the limits.
    HttpResponse pinned = curl.request("GET", "http://rebound.invalid:" + std::to_string(server.port()) + "/exact", {}, std::nullopt,
                                       std::nullopt, 5.0, {"rebound.invalid", server.port(), {"127.0.0.1"}, std::nullopt});
    EXPECT_EQ(pinned.status, 200);
}

TEST(LocalHttpClient, TransportFailuresAreTheTransports) {
    int port;
    {
        // The inner scope ends the server before the client is used. Its port was free a moment
        // ago and now has no listener, so the connection is refused.
        LoopbackServer closed;
        closed.start();
        port = closed.port();
    }
    LocalHttpClient client("http://127.0.0.1:" + std::to_string(port), {.policy = LocalHttpPolicy({.timeout = 2.0})});
    // A failed connection surfaces as OSError, so callers can tell it from a refusal by the policy
    // or an HTTP error status.
    EXPECT_THROW(client.get_bytes("/"), OSError);
}

TEST(LocalHttpClient, TlsWithATrustedSelfSignedCertificate) {
    testsupport::TempDir dir;
    make_certificate(dir / "cert.pem", dir / "key.pem");
    // The server gets the paths of the two PEM files, so they must be written before it is built.
    LoopbackServer server(std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str()));
    server.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"tls\":true}", "application/json"); });
    server.start();
    LocalHttpClient trusted(server.base("localhost", "https"),
                            {.transport = std::make_shared<CurlTransport>(dir / "cert.pem")});
    EXPECT_EQ(trusted.get_json("/hello"), (Json{{"tls", true}}));
    // The same server without that file: the self-signed certificate has no trusted issuer, so the
    // handshake fails and surfaces as OSError.
    LocalHttpClient untrusted(server.base("localhost", "https"));
    EXPECT_THROW(untrusted.get_json("/hello"), OSError);
}

TEST(Multipart, BodyLayout) {
    // In a field value CR and LF each become a space, so the line break in the note turns into two
    // spaces. In the file name the quote, CR and LF are removed, which leaves a.pdf. Otherwise
    // either could end its header or field early.
    std::string body = encode_multipart({{"source_mtime", "1700000000"}, {"note", "a\r\nb"}}, "document", "a\".p\r\ndf", "%PDF",
                                        "application/pdf", "B");
    EXPECT_EQ(body,
              "--B\r\nContent-Disposition: form-data; name=\"source_mtime\"\r\n\r\n1700000000\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\na  b\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"document\"; filename=\"a.pdf\"\r\n"
              "Content-Type: application/pdf\r\n\r\n%PDF\r\n--B--\r\n");
    // With no fields and an empty file there is still one complete part, its empty content
    // standing between the blank line and the closing boundary.
    EXPECT_EQ(encode_multipart({}, "f", "n", "", "text/plain", "X"),
              "--X\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n\"\r\nContent-Type: text/plain\r\n\r\n\r\n--X--\r\n");
}

TEST(Multipart, AnswerForms) {
    auto transport = std::make_shared<RecordingTransport>();
    LocalHttpClient client("http://localhost", {.transport = transport});
    struct Case {
        std::string body;
        Json expected;
    };
    // A body that parses as JSON is returned as it is, even a bare number or string. Anything else
    // is taken as a plain document id, with surrounding blanks and quotes cut off: the unclosed
    // "abc gives abc. A blank body gives an empty object rather than an empty id.
    const std::vector<Case> cases = {
        {"{\"id\": 7}", Json{{"id", 7}}},
        {"42", Json(42)},
        {"\"doc-1\"", Json("doc-1")},
        {"abc-123\n", Json{{"id", "abc-123"}}},
        {"\"abc", Json{{"id", "abc"}}},
        {"   ", Json::object()},
    };
    for (const auto& c : cases) {
        transport->answer = {200, c.body, {}};
        EXPECT_EQ(client.post_multipart("/api/documents/", {}, "document", "a.pdf", "x", "application/pdf", "B"), c.expected) << c.body;
    }
    // The body is valid JSON with an id, yet the status 400 wins, so a failed upload is not
    // mistaken for a stored document.
    transport->answer = {400, "{\"id\": 1}", {}};
    EXPECT_THROW(client.post_multipart("/", {}, "d", "a", "x", "t", "B"), LocalHttpError);
}

// A server that trickles one byte every 50 ms never lets the per-wait time-out fire: the
// exchange ends at its total deadline, or at once when the client's stop is requested.
TEST(LocalHttpClient, TricklingServerMeetsTheTotalDeadlineAndTheStop) {
    fakes::FakeReceiptStore store;
    store.set_trickle(std::chrono::milliseconds(50));
    // Returns how long the client took to give up and also checks that it gave up with OSError.
    // The steady clock is used so that a change of system time cannot distort the figure.
    auto seconds_until_refused = [](const LocalHttpClient& client) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(client.get_bytes("/api/documents/1/download"), agentic::connectors::OSError);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const auto token = [] { return std::string("s3cret"); };

    // The 5 s time-out applies to a single wait and bytes arrive about every 0.05 s, so it does
    // not fire; the 0.5 s total ends the exchange.
    LocalHttpClient bounded(store.base_url(), {.policy = LocalHttpPolicy({.timeout = 5, .total_timeout = 0.5}),
                                               .token_provider = token,
                                               .token_scheme = "Token"});
    double took = seconds_until_refused(bounded);
    // The lower bound, a little under 0.5 s, shows that the request ran up to its deadline and did
    // not fail at once.
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 30.0);  // the trickle never ends: only the total deadline ends it

    std::stop_source stop;
    // No policy is given, so the total deadline is the long default and an early end must come
    // from the stop token.
    LocalHttpClient stoppable(store.base_url(), {.token_provider = token, .token_scheme = "Token", .stop = stop.get_token()});
    std::thread stopper([&] {
        // The stop comes once the request is under way; the bound only keeps a hang finite.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The bounded client's request was the first one, so a count of two means that the
        // stoppable client's request has reached the server.
        while (store.requests().size() < 2 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    // The call blocks this thread while the other one requests the stop. The join follows at once,
    // before the objects that the thread refers to go out of scope.
    took = seconds_until_refused(stoppable);
    stopper.join();
    EXPECT_LT(took, 20.0);  // unstopped, it runs to its 60 s total deadline
    // A client whose stop was requested sends nothing more.
    EXPECT_THROW(stoppable.get_bytes("/api/documents/1/download"), agentic::connectors::OSError);
    // The count is still two: the last call was refused before it reached the server.
    EXPECT_EQ(store.requests().size(), 2u);
}
