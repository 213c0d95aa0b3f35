/*
 * Runs the portal client against a loopback server and checks both sides of each exchange: what
 * the call returns or logs, and which request, if any, arrived. A test normally starts a
 * FakePortal, builds a Fixture on its base URL, scripts an answer for a method and path, makes the
 * call and then looks at the last request. The portal, the environment variables and the state
 * folder belong to a single test, so the order inside a test matters: a scripted answer stays in
 * force until another replaces it. The checks move from address and credential handling through
 * plain JSON requests and downloads to the theme, model and backup calls built on them.
 */
#include "fakes/fake_portal.h"
#include "platform/crypto.h"
#include "portal/zandrel_morvane.h"
#include "portal_test_util.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <optional>
#include <stop_token>
#include <thread>

using namespace zandrel_morvane;
using fakes::FakePortal;
using portal_test::LogCapture;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

const std::string kCred = std::string(40, 'a') + "0123456789abcdef0123";  // 64 hex digits

// A client of the fake portal with its state folder in a fresh temp folder.
struct Fixture {
    // Members are destroyed in reverse order, so the client goes first, then the variables are
    // restored, and the temp folder is removed last, when nothing uses it any more.
    TempDir home;
    ScopedEnv profile{"USERPROFILE", home.path().string()};
    std::optional<ScopedEnv> url;
    std::unique_ptr<DeviceManager> dm;

    // Takes the credential file's raw contents, so a test can pass stray whitespace or bad bytes;
    // nullopt means that no file is written. The variable and the file are both in place before
    // the client is built, so it finds the test's values whenever it reads them.
    explicit Fixture(const std::string& base, std::optional<std::string> credential_file = std::nullopt) {
        url.emplace("KELVA_API_URL", base);
        if (credential_file) write_text(home / "state/credential", *credential_file);
        dm = std::make_unique<DeviceManager>(home / "state");
    }
};

// A loopback port with nothing listening.
int closed_port() {
    // The port field stays zero, so bind lets the kernel choose a free port and getsockname reads
    // the choice back. The socket never listens and is closed, so a later connection is refused at
    // once. The number is not reserved after the return and should be used straight away.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

FakePortal::Scripted answer(int status, std::string body, std::map<std::string, std::string> headers = {}) {
    return FakePortal::Scripted{status, std::move(body), std::move(headers)};
}

}  // namespace

// ---- address and credential ----

TEST(PortalAddress, ResolutionOrder) {
    TempDir home;
    ScopedEnv profile("USERPROFILE", home.path().string());
    // Clears any host set in the calling shell, which would otherwise change the default results
    // below; the last check sets one on purpose.
    ScopedEnv host("KELVA_API_HOST", std::nullopt);
    const fs::path docs_config = home / "Documents/KELVA-AI/config.yaml";
    {
        // All three trailing slashes go, not just one, so that a path such as /models.php can be
        // appended without doubling the slash.
        ScopedEnv url("KELVA_API_URL", "https://portal.test/api/v1///");
        EXPECT_EQ(_api_base_url(), "https://portal.test/api/v1");
    }
    {
        // A value from the environment is not trimmed. The slash stays too, because the last
        // character is a space.
        ScopedEnv url("KELVA_API_URL", " https://spaced.test/ ");
        EXPECT_EQ(_api_base_url(), " https://spaced.test/ ");
    }
    ScopedEnv url("KELVA_API_URL", "");
    EXPECT_EQ(_api_base_url(), "https://" + builtin_portal_host() + "/api/v1");
    struct Case {
        std::string yaml;
        std::string want;
    };
    // Only a mapping with text under api_base_url changes the address. The first value is trimmed
    // of its spaces and then loses its slash, unlike the environment value above. A null value, a
    // top-level list, broken YAML and a missing key all fall back to the built-in host without
    // throwing.
    const std::vector<Case> cases = {
        {"api_base_url: '  https://cfg.test/api/v1/ '\n", "https://cfg.test/api/v1"},
        {"api_base_url:\n", "https://" + builtin_portal_host() + "/api/v1"},
        {"- a list\n- not a mapping\n", "https://" + builtin_portal_host() + "/api/v1"},
        {"api_base_url: [unclosed\n", "https://" + builtin_portal_host() + "/api/v1"},
        {"", "https://" + builtin_portal_host() + "/api/v1"},
        {"other: 1\n", "https://" + builtin_portal_host() + "/api/v1"},
    };
    for (const auto& c : cases) {
        // The file is rewritten between calls and the result follows it, so the address must be
        // worked out afresh on each call rather than cached.
        write_text(docs_config, c.yaml);
        EXPECT_EQ(_api_base_url(), c.want) << c.yaml;
    }
    fs::remove(docs_config);
    // This variable replaces only the host name; the https scheme and the /api/v1 path are still
    // added around it.
    ScopedEnv h("KELVA_API_HOST", "staging.portal.test");
    EXPECT_EQ(_api_base_url(), "https://staging.portal.test/api/v1");
}

// Scheme and host are judged together: https passes for a remote name, http passes only for the
// two loopback hosts, and ftp fails even on loopback. Text that is not a URL is refused as well.
TEST(PortalAddress, PlainHttpOnlyForLoopback) {
    EXPECT_TRUE(_base_url_allowed("https://portal.test/api/v1"));
    EXPECT_TRUE(_base_url_allowed("http://127.0.0.1:8080/api/v1"));
    EXPECT_TRUE(_base_url_allowed("http://localhost:9/api/v1"));
    EXPECT_FALSE(_base_url_allowed("http://portal.test/api/v1"));
    EXPECT_FALSE(_base_url_allowed("ftp://127.0.0.1/api/v1"));
    EXPECT_FALSE(_base_url_allowed("not a url"));

    FakePortal portal;
    LogCapture logs("Zandrel.Morvane");
    // Plain http to a non-loopback name: refused locally, nothing is sent.
    Fixture f("http://portal.test:" + std::to_string(portal.port()) + "/api/v1", kCred);
    Json r = f.dm->_request("GET", "/models.php");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["_local"], true);
    // rfind with position 0 can only match at the start, so a result of 0 means "begins with". The
    // rest of the message varies with the cause and is left unchecked.
    EXPECT_EQ(r["error"].get<std::string>().rfind("Could not reach the portal: ", 0), 0u);
    EXPECT_FALSE(f.dm->_download("/themes.zip.php?id=1"));
    EXPECT_TRUE(portal.requests().empty());
    // The empty request list alone would not tell a refusal from a failed name lookup, since
    // portal.test need not lead to this server. The log line shows that the address check stopped
    // the call.
    EXPECT_TRUE(logs.contains("Portal address refused"));
}

TEST(PortalCredential, FileForms) {
    FakePortal portal;
    {
        LogCapture logs("Zandrel.Morvane");
        // No credential file is written here, so the state folder is the client's own creation and
        // its permissions can be checked below. A missing file is an ordinary state and logs
        // nothing.
        Fixture f(portal.base_url());
        EXPECT_FALSE(f.dm->credential());
        EXPECT_EQ(f.dm->_headers(), (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
        f.dm->_request("GET", "/models.php");
        EXPECT_FALSE(portal.last_request()->headers.count("authorization"));
        EXPECT_TRUE(logs.messages().empty());
        // The mask keeps the nine read, write and execute bits, so the comparison demands exactly
        // 0700: full access for the owner and none for group or others.
        EXPECT_EQ(fs::status(f.home / "state").permissions() & fs::perms::all, fs::perms::owner_all);
    }
    {
        // The trailing newline must go before the value is placed in a header, where a line break
        // would not be valid.
        Fixture f(portal.base_url(), kCred + "\n");
        EXPECT_EQ(f.dm->credential(), kCred);
        f.dm->_request("GET", "/models.php");
        EXPECT_EQ(portal.last_request()->headers.at("authorization"), "Bearer " + kCred);
    }
    {
        // A file holding only whitespace counts as no credential, so no bare "Bearer " header is
        // produced.
        Fixture f(portal.base_url(), " \n\t ");
        EXPECT_FALSE(f.dm->_headers().count("Authorization"));
    }
    {
        LogCapture logs("Zandrel.Morvane");
        // The bytes 0xff and 0xfe cannot occur in UTF-8. Unlike a missing file, undecodable
        // contents are reported, with one warning, and the client carries on without a credential.
        Fixture f(portal.base_url(), std::string("\xff\xfe bad", 6));
        EXPECT_FALSE(f.dm->credential());
        EXPECT_EQ(logs.count("Could not read credential file"), 1u);
    }
}

TEST(PortalCredential, ClearingMovesTheCredentialAsideOnce) {
    FakePortal portal;
    Fixture f(portal.base_url(), kCred);
    f.dm->_clear_credential();
    EXPECT_FALSE(f.dm->credential());
    EXPECT_FALSE(fs::exists(f.home / "state/credential"));
    EXPECT_EQ(testsupport::read_text(f.home / "state/credential.rejected"), kCred);
    // A second call must neither fail on the absent file nor remove or empty the copy that the
    // first one saved.
    f.dm->_clear_credential();  // harmless: nothing left to move
    EXPECT_EQ(testsupport::read_text(f.home / "state/credential.rejected"), kCred);
}

// ---- JSON requests ----

TEST(PortalRequest, AnswerForms) {
    FakePortal portal;
    Fixture f(portal.base_url());
    struct Case {
        int status;
        std::string body;
        Json want;
    };
    // The real HTTP status always wins, so the 999 in a body becomes 200. A JSON array is wrapped
    // under "data", and an unreadable 200 body leaves just the status. On an error status, "error"
    // is filled in if the body gives none, but "success" is added only when absent: a 403 with
    // success true keeps it. Callers therefore cannot rely on "success" alone.
    const std::vector<Case> cases = {
        {200, "", Json::parse(R"({"_status": 200})")},
        {200, "[1, 2]", Json::parse(R"({"data": [1, 2], "_status": 200})")},
        {200, "not json", Json::parse(R"({"_status": 200})")},
        {200, R"({"success": true, "data": {"x": 1}, "_status": 999})",
         Json::parse(R"({"success": true, "data": {"x": 1}, "_status": 200})")},
        {404, R"({"success": false, "error": "No such thing."})",
         Json::parse(R"({"success": false, "error": "No such thing.", "_status": 404})")},
        {500, "<html>oops</html>", Json::parse(R"({"_status": 500, "error": "HTTP 500", "success": false})")},
        {403, R"({"success": true})", Json::parse(R"({"success": true, "_status": 403, "error": "HTTP 403"})")},
        {400, R"({"error": ""})", Json::parse(R"({"error": "HTTP 400", "_status": 400, "success": false})")},
    };
    for (const auto& c : cases) {
        portal.script("GET", "/api/v1/probe.php", answer(c.status, c.body));
        EXPECT_EQ(f.dm->_request("GET", "/probe.php"), c.want) << c.status << " " << c.body;
    }
}

TEST(PortalRequest, SendsJsonBodyAndMethod) {
    FakePortal portal;
    Fixture f(portal.base_url());
    portal.script("POST", "/api/v1/echo.php", answer(200, "{}"));
    f.dm->_request("POST", "/echo.php", Json::parse(R"({"a": "\u00e9"})"));
    auto seen = portal.last_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    // Both sides are parsed before comparing, so the test accepts the accented letter either
    // escaped or as raw UTF-8.
    EXPECT_EQ(Json::parse(seen->body), Json::parse(R"({"a": "\u00e9"})"));
    EXPECT_EQ(seen->headers.at("content-type"), "application/json");
}

TEST(PortalRequest, UnreachableOversizedAndFailingPortal) {
    {
        LogCapture logs("Zandrel.Morvane");
        Fixture f("http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1", kCred);
        Json r = f.dm->_request("GET", "/models.php", std::nullopt, 2);
        EXPECT_EQ(r["success"], false);
        EXPECT_EQ(r["_local"], true);
        // No HTTP answer arrived, so there is no status to report. "_local" marks failures that
        // arose on the client's side, which lets callers tell them from a refusal by the portal.
        EXPECT_FALSE(r.contains("_status"));
        EXPECT_EQ(r["error"].get<std::string>().rfind("Could not reach the portal: ", 0), 0u);
        EXPECT_TRUE(logs.contains("API GET /models.php failed: "));
        EXPECT_FALSE(f.dm->_download("/x", 2));
    }
    FakePortal portal;
    Fixture f(portal.base_url());
    // The padding takes the answer 1024 bytes past the limit. The portal did reply, yet the
    // oversized body is dropped and the call ends as a local failure.
    portal.pad_json_to(_MAX_JSON_BYTES + 1024);
    Json big = f.dm->_request("GET", "/models.php");
    // The dump is cut to 200 characters so that a failing check does not print the whole padded
    // body.
    EXPECT_EQ(big["_local"], true) << big.dump().substr(0, 200);
    // The padding has to be lifted first, or the size limit would hide the 503 answer that the
    // next check is about.
    portal.clear_faults();
    portal.fail_all(503, R"({"success": false, "error": "Maintenance."})");
    Json down = f.dm->_request("GET", "/models.php");
    EXPECT_EQ(down["_status"], 503);
    EXPECT_EQ(down["error"], "Maintenance.");
}

TEST(PortalDownloadTest, StatusesAndHeaders) {
    FakePortal portal;
    Fixture f(portal.base_url());
    LogCapture logs("Zandrel.Morvane");
    // The explicit length is needed because the data starts with a zero byte, which would
    // otherwise end the string at once. It also shows that downloads keep binary bytes intact.
    portal.script("GET", "/api/v1/blob.php", answer(200, std::string("\0\1\2", 3), {{"X-Extra", "yes"}}));
    auto d = f.dm->_download("/blob.php");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->body, std::string("\0\1\2", 3));
    // The header was sent as X-Extra and is found as x-EXTRA, so lookups ignore case.
    EXPECT_EQ(d->headers.get("x-EXTRA"), "yes");
    EXPECT_FALSE(f.dm->_download("/missing.php"));
    EXPECT_EQ(logs.count("API GET /missing.php \u2192 HTTP 404"), 1u);
}

// ---- catalogue calls ----

TEST(PortalThemes, SearchFilterAndListing) {
    FakePortal portal;
    Fixture f(portal.base_url());
    portal.add_theme({{"id", 7}, {"slug", "dusk"}, {"name", "Dusk"}}, "zipbytes");
    Json list = f.dm->theme_packs();
    EXPECT_EQ(portal.last_request()->path, "/api/v1/themes.php");
    EXPECT_EQ(list["themes"][0]["slug"], "dusk");
    // The filter drops the bytes of the accented letters and the exclamation mark and keeps
    // letters and spaces, leaving "Caf nir blue" with its spaces encoded as %20.
    f.dm->theme_packs("Caf\xc3\xa9 n\xc3\xb6ir blue!");
    EXPECT_EQ(portal.last_request()->path, "/api/v1/themes.php?search=Caf%20nir%20blue");
    // The search text is cut to 64 characters, so 36 of these 100 are dropped.
    f.dm->theme_packs(std::string(100, 'q'));
    EXPECT_EQ(portal.last_request()->path, "/api/v1/themes.php?search=" + std::string(64, 'q'));
    // When the filter removes everything, the parameter is still sent with no value; only a call
    // without a search text leaves it out.
    f.dm->theme_packs("!!!");
    EXPECT_EQ(portal.last_request()->path, "/api/v1/themes.php?search=");

    // An answer without "data" gives an empty object and no error, while "data" of the wrong type
    // is reported as malformed. Code reading "themes" from the result must allow for the key being
    // absent.
    portal.script("GET", "/api/v1/themes.php", answer(200, R"({"success": true})"));
    EXPECT_EQ(f.dm->theme_packs(), Json::object());
    portal.script("GET", "/api/v1/themes.php", answer(200, R"({"success": true, "data": [1]})"));
    EXPECT_EQ(f.dm->theme_packs(), Json::parse(R"({"themes": [], "error": "Malformed theme list response."})"));
}

TEST(PortalThemes, RejectedCredentialIsSetAsideAndNeverLogged) {
    FakePortal portal(kCred);
    // The newline lets the test check below that the rejected file is moved as it stands rather
    // than rewritten from the trimmed value.
    Fixture f(portal.base_url(), kCred + "\n");
    LogCapture logs("Zandrel");
    EXPECT_EQ(f.dm->theme_packs()["themes"], Json::array());  // accepted
    portal.answer_401(true);
    Json r = f.dm->theme_packs();
    EXPECT_EQ(r, Json::parse(R"({"themes": [], "error": "Device credential revoked.", "revoked": true})"));
    EXPECT_EQ(logs.count("Credential rejected (401) \u2014 clearing local copy."), 1u);
    EXPECT_TRUE(logs.contains("credential.rejected"));
    EXPECT_FALSE(f.dm->credential());
    EXPECT_EQ(testsupport::read_text(f.home / "state/credential.rejected"), kCred + "\n");
    // The next request must go out without the header, so the rejection has to drop the credential
    // in the running client as well as on disk.
    f.dm->get_models();
    EXPECT_FALSE(portal.last_request()->headers.count("authorization"));
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find(kCred), std::string::npos) << m;
}

// Only a 401 to the theme listing sets the credential aside. A 403 there, or a 401 to the model
// lookup, is returned as an error and leaves it in use.
TEST(PortalThemes, OtherFailuresLeaveTheCredential) {
    FakePortal portal;
    Fixture f(portal.base_url(), kCred);
    portal.script("GET", "/api/v1/themes.php", answer(403, "{}"));
    EXPECT_EQ(f.dm->theme_packs()["error"], "HTTP 403");
    EXPECT_EQ(f.dm->credential(), kCred);
    // A 401 to another call is an ordinary failure.
    portal.answer_401(true);
    EXPECT_EQ(f.dm->get_models()["ok"], false);
    EXPECT_EQ(f.dm->credential(), kCred);
}

TEST(PortalThemes, DownloadChecks) {
    FakePortal portal;
    Fixture f(portal.base_url());
    const std::string zip = "PK\3\4 pack bytes";
    const std::string sum = crypto::sha256_hex(zip);
    portal.add_theme({{"id", 3}}, zip);
    LogCapture logs("Zandrel.Morvane");
    EXPECT_EQ(f.dm->theme_download(3, sum), zip);
    EXPECT_EQ(f.dm->theme_download("3", ""), zip);
    // An id may be a number or a string of digits. Null and "3a" throw instead of returning
    // nothing, which separates a wrong argument from a failed download.
    EXPECT_THROW(f.dm->theme_download(Json(nullptr), ""), std::invalid_argument);
    EXPECT_THROW(f.dm->theme_download("3a", ""), std::invalid_argument);

    std::string upper = sum;
    // toupper is undefined for negative values, so the character goes through unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The header repeats the expected sum exactly, so the header check passes and the failure
    // comes from the digest of the bytes. That digest is in lower case, so the upper-case form of
    // the right sum does not match.
    portal.script("GET", "/api/v1/themes.zip.php?id=4", answer(200, zip, {{"X-Theme-Zip-Sum", upper}}));
    EXPECT_FALSE(f.dm->theme_download(4, upper));
    EXPECT_TRUE(logs.contains("Theme pack 4 failed sha256 verification"));
    // The bytes are right but the answer has no sum header, and when a sum is expected that is
    // enough to reject the pack.
    portal.script("GET", "/api/v1/themes.zip.php?id=5", answer(200, zip));
    EXPECT_FALSE(f.dm->theme_download(5, sum));
    EXPECT_TRUE(logs.contains("Theme pack 5 zip-sum header mismatch"));
    EXPECT_EQ(f.dm->theme_download(5, ""), zip);
    EXPECT_FALSE(f.dm->theme_download(99, ""));
    EXPECT_TRUE(logs.contains("Theme download failed (settings/transport) for pack 99"));
}

TEST(PortalModels, Catalogue) {
    FakePortal portal;
    Fixture f(portal.base_url());
    portal.set_models(Json::parse(R"([{"file": "m.gguf", "url": "https://x/m.gguf", "sha256": "ab", "size": 1, "tier": "small"}])"),
                      "m.gguf");
    Json c = f.dm->get_models();
    EXPECT_EQ(c["ok"], true);
    EXPECT_EQ(c["assigned"], "m.gguf");
    EXPECT_EQ(c["models"][0]["file"], "m.gguf");
    // A missing "data" and a null one differ: the first gives an empty catalogue with nothing
    // assigned, the second throws. Callers of get_models therefore need to handle an exception as
    // well as ok being false.
    portal.script("GET", "/api/v1/models.php", answer(200, R"({"success": true})"));
    EXPECT_EQ(f.dm->get_models(), Json::parse(R"({"ok": true, "models": [], "assigned": null})"));
    portal.script("GET", "/api/v1/models.php", answer(200, R"({"success": true, "data": null})"));
    EXPECT_THROW(f.dm->get_models(), std::runtime_error);
    portal.script("GET", "/api/v1/models.php", answer(200, R"({"success": false})"));
    EXPECT_EQ(f.dm->get_models()["error"], "Models fetch failed.");
}

// A portal that takes the connection and never answers: a stop ends the lookup at once
// instead of after the read time-out.
TEST(PortalModels, AStopEndsAnUnansweredLookup) {
    testsupport::LoopbackListener silent;
    Fixture f("http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1");
    std::stop_source stop;
    std::thread stopper([&] {
        // A listening socket polls as readable once a connection is waiting. The stop is thus
        // requested only after the client has connected, so it interrupts a lookup under way and
        // not one that has yet to start. The limit of 120 seconds lets the thread finish even if
        // no connection comes.
        pollfd p{silent.fd(), POLLIN, 0};
        if (::poll(&p, 1, 120'000) == 1) stop.request_stop();
    });
    Json c = f.dm->get_models(stop.get_token());
    // The thread uses the listener and the stop source by reference, so it must end before they go
    // out of scope.
    stopper.join();
    EXPECT_EQ(c["ok"], false);
    EXPECT_EQ(c["error"], "Could not reach the portal: cancelled");
}

// ---- backup storage ----

TEST(PortalBackup, UploadListDownloadDelete) {
    FakePortal portal(kCred);
    Fixture f(portal.base_url(), kCred);
    const std::string data = "envelope bytes";
    const std::string sum = crypto::sha256_hex(data);
    // The creation time is cut to whole seconds, not rounded: 12.9 is sent as "12". The sum and
    // the number to keep travel in the query, and the body is the data unchanged.
    Json up = f.dm->backup_upload(sum, data, 12.9, 3);
    EXPECT_EQ(up, Json({{"success", true}, {"sum", sum}}));
    auto seen = *portal.last_request();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.path, "/api/v1/backup.php?sum=" + sum + "&keep=3");
    EXPECT_EQ(seen.headers.at("x-backup-created"), "12");
    EXPECT_EQ(seen.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer " + kCred);
    EXPECT_EQ(seen.body, data);

    Json list = f.dm->backup_list();
    EXPECT_EQ(list["success"], true);
    EXPECT_EQ(list["sums"], Json::array({sum}));
    EXPECT_EQ(f.dm->backup_download(sum), data);
    EXPECT_TRUE(f.dm->backup_delete(sum));
    // Checks the portal's own store, so the success reported by the client is matched by a real
    // deletion.
    EXPECT_TRUE(portal.backups().empty());
    EXPECT_FALSE(f.dm->backup_delete(sum));  // 404 now
}

TEST(PortalBackup, MalformedSumsSendNothing) {
    FakePortal portal;
    Fixture f(portal.base_url());
    const std::string sum = crypto::sha256_hex("x");
    std::string upper = sum;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The sum becomes part of the request address, so it is checked before anything is sent. The
    // bad values include upper-case digits, 63 digits instead of 64, a valid sum followed by a
    // newline, and a path.
    for (const std::string& bad : {upper, sum.substr(1), sum + "\n", std::string("../../etc"), std::string()}) {
        EXPECT_EQ(f.dm->backup_upload(bad, "x", 1, 3), Json({{"success", false}, {"error", "Bad backup sum."}}));
        EXPECT_FALSE(f.dm->backup_download(bad));
        EXPECT_FALSE(f.dm->backup_delete(bad));
    }
    EXPECT_TRUE(portal.requests().empty());
}

TEST(PortalBackup, UploadAnswers) {
    FakePortal portal;
    Fixture f(portal.base_url());
    const std::string sum = crypto::sha256_hex("data");
    const std::string path = "/api/v1/backup.php?sum=" + sum + "&keep=2";
    struct Case {
        int status;
        std::string body;
        Json want;
    };
    // A successful upload needs a success status and the stored sum echoed back, either at the top
    // level or under "data". The body's own "success" flag is ignored: the first case says false
    // but passes because the sum matches. A 200 without a sum, or with a different one, fails, so
    // a backup never counts as stored without that proof.
    const std::vector<Case> cases = {
        {200, R"({"success": false, "data": {"sum": ")" + sum + R"("}})", Json({{"success", true}, {"sum", sum}})},
        {201, R"({"sum": ")" + sum + R"("})", Json({{"success", true}, {"sum", sum}})},
        {200, "", Json({{"success", false}, {"error", "Server response missing the stored backup hash."}})},
        {200, "[1]", Json({{"success", false}, {"error", "Server response missing the stored backup hash."}})},
        {200, R"({"data": {"sum": ")" + std::string(64, '0') + R"("}})",
         Json({{"success", false}, {"error", "Server stored hash does not match local hash."}})},
        {413, "", Json({{"success", false}, {"error", "HTTP 413"}})},
        {507, R"({"error": "Quota exceeded."})", Json({{"success", false}, {"error", "Quota exceeded."}})},
    };
    for (const auto& c : cases) {
        portal.script("PUT", path, answer(c.status, c.body));
        EXPECT_EQ(f.dm->backup_upload(sum, "data", 5, 2), c.want) << c.status << " " << c.body;
    }
    Fixture gone("http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1");
    Json r = gone.dm->backup_upload(sum, "data", 5, 2, 2);
    EXPECT_EQ(r["_local"], true);
    EXPECT_EQ(r["error"].get<std::string>().rfind("Could not reach the portal: ", 0), 0u);
}

TEST(PortalBackup, ListingAndVerifiedDownload) {
    FakePortal portal;
    Fixture f(portal.base_url());
    portal.script("GET", "/api/v1/backup.php",
                  answer(200, R"({"success": true, "data": {"backups": [{"sum": "b2"}, {"date": 1}, {"sum": "a1"}]}})"));
    Json l = f.dm->backup_list();
    // The entry without a sum is left out of "sums" but stays in "backups", hence two against
    // three. The portal's order is kept, with b2 before a1, so the lists cannot be paired by
    // index.
    EXPECT_EQ(l["sums"], Json::parse(R"(["b2", "a1"])"));
    EXPECT_EQ(l["backups"].size(), 3u);
    // An object where the list belongs throws, whereas an HTTP error in the next step comes back
    // as an ordinary result with success false.
    portal.script("GET", "/api/v1/backup.php", answer(200, R"({"success": true, "data": {"backups": {}}})"));
    EXPECT_THROW(f.dm->backup_list(), std::runtime_error);
    portal.script("GET", "/api/v1/backup.php", answer(500, ""));
    EXPECT_EQ(f.dm->backup_list(), Json({{"success", false}, {"error", "HTTP 500"}}));

    const std::string sum = crypto::sha256_hex("the real one");
    // The status is 200, but the body does not hash to the requested sum, so the caller gets
    // nothing instead of altered data. The log names the backup by the first 12 digits of its sum.
    portal.script("GET", "/api/v1/backup.php?sum=" + sum, answer(200, "tampered"));
    LogCapture logs("Zandrel.Morvane");
    EXPECT_FALSE(f.dm->backup_download(sum));
    EXPECT_EQ(logs.count("backup " + sum.substr(0, 12) + " failed sha256 verification"), 1u);
}

TEST(PortalBackup, DeleteReportsOnlyRealSuccess) {
    FakePortal portal;
    Fixture f(portal.base_url());
    const std::string sum = crypto::sha256_hex("d");
    const std::string path = "/api/v1/backup.php?sum=" + sum;
    // A deletion counts only when a success status and "success": true come together. A 200 that
    // says false, a 204 without a body and a 500 that says true all give false.
    const std::vector<std::pair<FakePortal::Scripted, bool>> cases = {
        {answer(200, R"({"success": false, "error": "Not deleted."})"), false},
        {answer(204, ""), false},
        {answer(200, R"({"success": true})"), true},
        {answer(500, R"({"success": true})"), false},
    };
    for (const auto& [a, want] : cases) {
        portal.script("DELETE", path, a);
        EXPECT_EQ(f.dm->backup_delete(sum), want) << a.status << " " << a.body;
    }
}

TEST(PortalSingleton, SameInstanceEveryCall) {
    TempDir home;
    ScopedEnv profile("USERPROFILE", home.path().string());
    ScopedEnv url("KELVA_API_URL", "http://127.0.0.1:9/api/v1");
    // Both variables must be set before this call: the instance takes its folder and address from
    // them when it is built, and later calls return the same object.
    DeviceManager& a = get_device_manager();
    EXPECT_EQ(&a, &get_device_manager());
    EXPECT_EQ(a.config_dir, home / "Documents/KELVA-AI/portal");
    EXPECT_EQ(a._api_base, "http://127.0.0.1:9/api/v1");
}

TEST(PortalRequest, RedirectsNeverDowngradeToPlainHttp) {
    FakePortal portal;
    Fixture f(portal.base_url(), kCred);
    // The redirect leads to plain http on a name that is not loopback, so the call ends as a local
    // failure. Following it could carry the credential unencrypted.
    portal.script("GET", "/api/v1/moved.php", answer(302, "", {{"Location", "http://portal.test/api/v1/models.php"}}));
    Json r = f.dm->_request("GET", "/moved.php");
    EXPECT_EQ(r["_local"], true);
    // Plain http to loopback is permitted, so this redirect is followed and the status reported is
    // that of the final answer, not the 302.
    portal.script("GET", "/api/v1/here.php", answer(302, "", {{"Location", portal.base_url() + "/models.php"}}));
    Json ok = f.dm->_request("GET", "/here.php");
    EXPECT_EQ(ok["_status"], 200);
    EXPECT_EQ(portal.last_request()->path, "/api/v1/models.php");
}
