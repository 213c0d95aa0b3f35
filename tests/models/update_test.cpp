/*
 * Tests the update client from the outside in: which addresses may be fetched, how channel and
 * version texts are read, which manifests are accepted, and when a checker goes to the network at
 * all. The pure functions run on tables of cases. The fetch tests run against a loopback server
 * that records its requests, so they can tell an address refused up front from a request that
 * failed. A second witness is the captured debug log, since a fetch that gives nothing looks the
 * same to its caller whatever the cause. The checker tests add a clock they can move, and follow a
 * release from the served manifest through validation and version comparison to the offer.
 */
#include "models/zandrel_update.h"

#include "fakes/file_server.h"
#include "platform/logging.h"

#include <gtest/gtest.h>

#include <memory>

namespace up = zandrel_update;
using fakes::FileServer;

namespace {

// Taken from the list itself, so the URL cases below follow a change of host.
const std::string kHost = *up::ALLOWED_HOSTS().begin();
// 64 hex digits, 6 + 58, in capitals so that the lowering done by validation shows in the result.
const std::string kSha = "ABCDEF" + std::string(58, '0');

// The baseline that must pass; the cases change one field of it at a time. The blanks around
// version and date are deliberate, because validation has to trim both.
Json valid_manifest() {
    return Json{{"product", "parlena"},      {"channel", "stable-experimental"}, {"version", " 0.14.0 "},
                {"file", "KELVA-AI-setup-0.14.0.exe"}, {"size", 1234},             {"sha256", kSha},
                {"date", " 2026-12-01 "},    {"notes", "Faster start."}};
}

// Captures the debug lines of "Zandrel.Update".
class UpdateLog {
public:
    // The logger is found by name, and a checker's default log is the same object, so lines from
    // either route arrive here.
    UpdateLog() : logger_(logging::get_logger("Zandrel.Update")) {
        // The callback holds this object's address, so an UpdateLog must stay where it was built
        // until its handler is removed.
        handler_ = std::make_shared<logging::CallbackHandler>(
            [this](const logging::Record& r, const std::string&) { lines.push_back(r.message); });
        // Handler and logger each have a level. Both go down to DEBUG, or the messages under test
        // could be filtered out before they are captured.
        handler_->set_level(logging::DEBUG);
        // Saved before it is overwritten, because the logger outlives this object and the next
        // test should find it as it was.
        old_level_ = logger_.level();
        logger_.set_level(logging::DEBUG);
        logger_.add_handler(handler_);
    }
    ~UpdateLog() {
        // Removed while `lines` still exists; a message logged later would otherwise write into a
        // destroyed vector.
        logger_.remove_handler(handler_);
        logger_.set_level(old_level_);
    }
    std::vector<std::string> lines;

private:
    logging::Logger& logger_;
    std::shared_ptr<logging::CallbackHandler> handler_;
    int old_level_;
};

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The fetch rules with the loopback server standing in for the maker's two hosts.
up::AddressPolicy loopback_policy() { return up::AddressPolicy{{"127.0.0.1", "localhost"}, false}; }

}  // namespace

TEST(UpdateSafeUrl, ProductionAllowList) {
    // Scheme and host compare without regard to case, and another port is fine. The host must
    // match whole, so the allowed name as a mere prefix of a longer one fails. User info fails
    // even with an empty user name, as does a port above 65535 or a bracket that is opened and not
    // closed.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://" + kHost + "/pub/parlena/latest.json", true},
        {"HTTPS://" + kHost + "/x", true},
        {"https://" + upper(kHost) + "/x", true},
        {"https://" + kHost + ":8443/x", true},
        {"http://" + kHost + "/x", false},
        {"https://user@" + kHost + "/x", false},
        {"https://user:pw@" + kHost + "/x", false},
        {"https://:pw@" + kHost + "/x", false},
        {"https://evil.example/x", false},
        {"https://" + kHost + ".evil.example/x", false},
        {"https:///x", false},
        {"not a url", false},
        {"https://[" + kHost + "/x", false},
        {"https://" + kHost + ":99999/x", false},
        {"", false},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(up::_safe_url(url), want) << url;
    for (const auto& host : up::ALLOWED_HOSTS()) EXPECT_TRUE(up::_safe_url("https://" + host + "/f")) << host;
    EXPECT_EQ(up::ALLOWED_HOSTS().size(), 2u);
    EXPECT_EQ(up::DEFAULT_UPDATE_URL, up::PUBLIC_BASE + "stable-experimental/latest.json");
    EXPECT_EQ(up::DEVELOPMENT_URL, up::PUBLIC_BASE + "development/latest.json");
    EXPECT_TRUE(up::_safe_url(up::DEFAULT_UPDATE_URL));
}

TEST(UpdateChannels, FromUrl) {
    // The channel is a whole path segment, matched in any case and returned in lower case. With
    // two of them in the path the first wins, and a host that happens to be called development
    // does not count.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"https://h/pub/parlena/Development/latest.json", "development"},
        {"https://h/pub/parlena/stable-experimental/latest.json", "stable-experimental"},
        {"https://h/pub/parlena/latest.json", std::nullopt},
        {"https://h/development/stable-experimental/latest.json", "development"},
        {"https://development/pub/latest.json", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(up::channel_from_url(url), want) << url.value_or("<none>");
}

TEST(UpdateVersions, Parse) {
    struct Case {
        std::string tag;
        // Also the result for text that does not parse: such a tag gives 0.0.0 with no count, not
        // an error.
        std::array<std::uint64_t, 3> base;
        // A count of 0 and no count are different results, as 1.2.3-0-gabc and 1.2.3 show.
        std::optional<std::uint64_t> count;
    };
    // The tag matches as a whole or not at all: a lone count, a hash with non-hex letters or a
    // second suffix discards even the readable base. Outer blanks, a small v and leading zeros are
    // accepted. The 23-digit number does not fit 64 bits and is rejected instead of wrapping
    // round.
    const std::vector<Case> cases = {
        {"v0.13.1-24-g3afeced", {0, 13, 1}, 24},
        {"0.13.1-22-g712ec80", {0, 13, 1}, 22},
        {"0.13.1", {0, 13, 1}, std::nullopt},
        {"  v1.2.3 ", {1, 2, 3}, std::nullopt},
        {"01.002.3", {1, 2, 3}, std::nullopt},
        {"1.2.3-0-gabc", {1, 2, 3}, 0},
        {"dev", {0, 0, 0}, std::nullopt},
        {"V1.2.3", {0, 0, 0}, std::nullopt},
        {"1.2", {0, 0, 0}, std::nullopt},
        {"1.2.3-5", {0, 0, 0}, std::nullopt},
        {"1.2.3-5-gxyz", {0, 0, 0}, std::nullopt},
        {"v0.13.1-24-g3afeced-65-g5ffa086", {0, 0, 0}, std::nullopt},
        {"1.2.3-dirty", {0, 0, 0}, std::nullopt},
        {"99999999999999999999999.0.0", {0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = up::parse_version(c.tag);
        EXPECT_EQ(v.base, c.base) << c.tag;
        EXPECT_EQ(v.count, c.count) << c.tag;
    }
    EXPECT_EQ(up::parse_version(std::nullopt).base, (std::array<std::uint64_t, 3>{0, 0, 0}));
}

TEST(UpdateVersions, ConservativeOrder) {
    struct Case {
        std::string remote, local;
        bool newer;
    };
    // Bases compare as numbers, so 1.10.0 beats 1.9.9. On equal bases the remote is newer only if
    // both sides have a count and its own is larger: 25 beats 24, but 3 against no count, or no
    // count against 24, is not an update. An unreadable version ranks as 0.0.0, so dev is offered
    // 0.0.1 but not 0.0.0.
    const std::vector<Case> cases = {
        {"0.13.2", "v0.13.1-24-g3afeced", true},
        {"0.13.1", "v0.13.1-24-g3afeced", false},
        {"0.13.1-25-g1", "v0.13.1-24-g3afeced", true},
        {"0.13.1-24-g1", "v0.13.1-24-g3afeced", false},
        {"0.13.0", "v0.13.1-24-g3afeced", false},
        {"1.10.0", "1.9.9", true},
        {"1.9.9", "1.10.0", false},
        {"0.0.1", "dev", true},
        {"0.0.0", "dev", false},
        {"dev", "dev", false},
        {"dev", "0.0.1", false},
        {"0.13.1-3-gaa", "0.13.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(up::is_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
}

TEST(UpdateManifest, Validation) {
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        bool ok;
        // The channel the caller insists on. A manifest without one counts as stable-experimental,
        // so it fails when development is expected.
        std::optional<std::string> expected_channel = std::nullopt;
    };
    // The key is kept as a bare pointer, which holds because the callers pass string literals. The
    // value is copied into the closure.
    auto set = [](const char* key, Json v) { return [key, v](Json& m) { m[key] = v; }; };
    // Removes the key altogether, which is a different input from a null value; channel and notes
    // have a case for both.
    auto drop = [](const char* key) { return [key](Json& m) { m.erase(key); }; };
    // Types are strict: true, 1.0 and "12" are not sizes, though 1 is. File and sha256 are taken
    // exactly, so a trailing blank or newline fails there, while version and date are trimmed and
    // fail only when nothing is left. The date is free text, not a parsed date.
    const std::vector<Case> cases = {
        {"valid", [](Json&) {}, true},
        {"no channel is stable", drop("channel"), true},
        {"null channel is stable", set("channel", nullptr), true},
        {"no channel but development expected", drop("channel"), false, "development"},
        {"stable fetched as development", [](Json&) {}, false, "development"},
        {"development manifest on its own feed", set("channel", "development"), true, "development"},
        {"development manifest on the stable feed", set("channel", "development"), false, "stable-experimental"},
        {"capital channel", set("channel", "Development"), false},
        {"unknown channel", set("channel", "nightly"), false},
        {"channel number", set("channel", 3), false},
        {"missing product", drop("product"), false},
        {"product case", set("product", "Parlena"), false},
        {"product number", set("product", 7), false},
        {"blank version", set("version", "  "), false},
        {"version number", set("version", 1), false},
        {"size true", set("size", true), false},
        {"size 0", set("size", 0), false},
        {"size -1", set("size", -1), false},
        {"size 1.0", set("size", 1.0), false},
        {"size 1", set("size", 1), true},
        {"size text", set("size", "12"), false},
        {"file upper EXE", set("file", "setup.EXE"), true},
        {"file trailing space", set("file", "setup.exe "), false},
        {"file with slash", set("file", "a/setup.exe"), false},
        {"file with backslash", set("file", "a\\setup.exe"), false},
        {"file dot dot", set("file", "../setup.exe"), false},
        {"file zip", set("file", "setup.zip"), false},
        {"file trailing newline", set("file", "setup.exe\n"), false},
        {"sha 63", set("sha256", std::string(63, 'a')), false},
        {"sha 65", set("sha256", std::string(65, 'a')), false},
        {"sha non-hex", set("sha256", std::string(63, 'a') + "g"), false},
        {"sha trailing newline", set("sha256", std::string(64, 'a') + "\n"), false},
        {"sha trailing space", set("sha256", std::string(64, 'a') + " "), false},
        {"blank date", set("date", "   "), false},
        {"date in words", set("date", "first of December"), true},
        {"notes null", set("notes", nullptr), true},
        {"notes missing", drop("notes"), true},
        {"notes number", set("notes", 5), false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one change cannot leak into the next.
        Json m = valid_manifest();
        c.change(m);
        EXPECT_EQ(up::validate_release(m, "parlena", c.expected_channel).has_value(), c.ok) << c.name;
    }
    // The root must be an object; a valid manifest wrapped in an array is refused too.
    EXPECT_FALSE(up::validate_release(Json::array({valid_manifest()})));
    EXPECT_FALSE(up::validate_release(Json("text")));

    auto r = up::validate_release(valid_manifest());
    // Fatal on failure, because the lines below dereference the result.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "0.14.0");
    EXPECT_EQ(r->date, "2026-12-01");
    EXPECT_EQ(r->sha256, "abcdef" + std::string(58, '0'));
    EXPECT_EQ(r->product, "parlena");
    EXPECT_EQ(r->channel, "stable-experimental");
    // Compared as text, which fixes the key order as well: version comes first here, not product
    // as in the manifest. The size must stay a number.
    EXPECT_EQ(r->to_json().dump(),
              R"({"version":"0.14.0","file":"KELVA-AI-setup-0.14.0.exe","size":1234,"sha256":"abcdef)" +
                  std::string(58, '0') +
                  R"(","date":"2026-12-01","product":"parlena","channel":"stable-experimental","notes":"Faster start."})");
    // The extension is matched in any case, but the name is handed on as written, unlike the hash.
    Json up_file = valid_manifest();
    up_file["file"] = "Setup.EXE";
    EXPECT_EQ(up::validate_release(up_file)->file, "Setup.EXE");
    Json no_channel = valid_manifest();
    no_channel.erase("channel");
    EXPECT_EQ(up::validate_release(no_channel)->channel, "stable-experimental");
}

TEST(UpdateManifest, DownloadUrl) {
    // Given raw JSON, the function checks the file name itself and answers with an empty string
    // for anything it rejects, so callers must test for that before using the result.
    EXPECT_EQ(up::download_url(Json{{"file", "setup.exe"}}), up::DOWNLOAD_BASE + "setup.exe");
    EXPECT_EQ(up::download_url(Json::object()), "");
    EXPECT_EQ(up::download_url(Json{{"file", "a/setup.exe"}}), "");
    EXPECT_EQ(up::download_url(Json{{"file", "../../etc/passwd"}}), "");
    EXPECT_EQ(up::download_url(Json{{"file", 5}}), "");
    EXPECT_EQ(up::download_url(Json("setup.exe")), "");
    EXPECT_EQ(up::download_url(*up::validate_release(valid_manifest())), up::DOWNLOAD_BASE + "KELVA-AI-setup-0.14.0.exe");
}

// The server and the log are new for each test, so request counts and lines start empty.
class UpdateFetch : public ::testing::Test {
protected:
    FileServer server;
    UpdateLog log;
    std::string url(const std::string& channel = "stable-experimental") const {
        // An empty channel name gives the path of the root alias.
        return server.url(FileServer::manifest_path(channel));
    }
    std::optional<up::ReleaseInfo> fetch(const std::string& u, std::optional<std::string> ch = std::nullopt) {
        // Supplies the loopback rules, without which the test server itself would be refused.
        return up::fetch_latest(u, {}, ch, loopback_policy());
    }
};

TEST_F(UpdateFetch, ValidManifestIsReturned) {
    server.set_manifest("stable-experimental", valid_manifest().dump());
    auto r = fetch(url());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "0.14.0");
    // Success is silent, so any line found in the tests below means a refusal or a failure.
    EXPECT_TRUE(log.lines.empty());
    // The legacy root alias counts as the stable channel.
    server.set_manifest("", valid_manifest().dump());
    EXPECT_TRUE(fetch(url("")));
}

TEST_F(UpdateFetch, AddressOutsideTheAllowListIsNeverRequested) {
    server.set_manifest("stable-experimental", valid_manifest().dump());
    // Also a loopback address, and with the server's own port, but not on the list: hosts are
    // matched by name, not by range.
    const std::string outside = "http://127.0.0.2:" + std::to_string(server.port()) + "/pub/parlena/latest.json";
    EXPECT_FALSE(fetch(outside));
    // Read before the next fetch, so that it covers the first refusal alone.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Refusing update URL outside the allow-list: " + outside}));
    // The production rules refuse the loopback server as well: it is neither https nor the maker's.
    EXPECT_FALSE(up::fetch_latest(url()));
    // Shows that the address is judged before a connection is made.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(UpdateFetch, RedirectsAreCheckedAtEveryHop) {
    const std::string manifest = FileServer::manifest_path("stable-experimental");
    server.set_manifest("stable-experimental", valid_manifest().dump());
    // To the other allowed host: followed.
    server.add_redirect("/hop", "http://localhost:" + std::to_string(server.port()) + manifest);
    EXPECT_TRUE(fetch(server.url("/hop")));
    EXPECT_TRUE(log.lines.empty());

    // Through an allowed hop to a host outside the list: refused before that hop is requested.
    const std::string evil = "http://evil.example/pub/parlena/stable-experimental/latest.json";
    server.add_redirect("/evil", evil);
    server.add_redirect("/first", server.url("/evil"));
    // Drops the requests of the first part, so the counts below belong to this fetch.
    server.clear_requests();
    EXPECT_FALSE(fetch(server.url("/first")));
    // The line is the real evidence: an unreachable host would also give an empty result, but with
    // a different message. It names the refused target, not the address the fetch began with.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Refusing redirected update URL: " + evil}));
    EXPECT_EQ(server.request_count("/first"), 1u);
    EXPECT_EQ(server.request_count("/evil"), 1u);
}

TEST_F(UpdateFetch, SizeCap) {
    auto padded = [](std::size_t total) {
        std::string body = valid_manifest().dump();
        // Blanks after the JSON are legal, so a padded body still parses and only its size
        // matters. `total` must not be below the body's own size, as the unsigned subtraction
        // would wrap.
        body.append(total - body.size(), ' ');
        return body;
    };
    struct Case {
        std::string name;
        std::size_t size;
        bool chunked;
        bool ok;
        std::string line;
    };
    // The cap is inclusive: 1048576 bytes pass and 1048577 do not. An announced length is refused
    // with its number. A chunked answer announces none, so its excess shows only while reading,
    // hence the other message.
    const std::vector<Case> cases = {
        {"announced over the cap", up::MAX_MANIFEST_BYTES + 1, false, false, "Update manifest too large: 1048577 bytes"},
        {"announced at the cap", up::MAX_MANIFEST_BYTES, false, true, ""},
        {"no length, at the cap", up::MAX_MANIFEST_BYTES, true, true, ""},
        {"no length, over the cap", up::MAX_MANIFEST_BYTES + 1, true, false, "Update manifest exceeded size cap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log lives as long as the test, not the case.
        log.lines.clear();
        FileServer::Behaviour b;
        b.chunked = c.chunked;
        server.set_manifest("stable-experimental", padded(c.size), b);
        EXPECT_EQ(fetch(url()).has_value(), c.ok);
        if (c.line.empty()) EXPECT_TRUE(log.lines.empty());
        else EXPECT_EQ(log.lines, (std::vector<std::string>{c.line}));
    }
}

TEST_F(UpdateFetch, FailuresGiveOneLine) {
    struct Case {
        std::string name;
        std::string body;
        int status;
    };
    // A wrong status, bytes that are not UTF-8 and text that is not JSON all end in the same kind
    // of line. A byte-order mark is enough to fail an otherwise valid manifest.
    const std::vector<Case> cases = {
        {"404", "", 404},
        {"not utf-8", "{\"product\": \"parl\xff\"}", 0},
        {"byte-order mark", "\xEF\xBB\xBF" + valid_manifest().dump(), 0},
        {"not json", "<html>hello</html>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        FileServer::Behaviour b;
        b.status = c.status;
        server.set_manifest("stable-experimental", c.body, b);
        EXPECT_FALSE(fetch(url()));
        ASSERT_EQ(log.lines.size(), 1u);
        // rfind from position 0 is a prefix test; the rest of the line depends on the cause.
        EXPECT_EQ(log.lines[0].rfind("Update manifest fetch failed: ", 0), 0u) << log.lines[0];
    }
    log.lines.clear();
    std::string dead;
    {
        // The server ends with this block, which leaves an address with nobody listening on its
        // port.
        FileServer gone;
        dead = gone.url("/latest.json");
    }
    EXPECT_FALSE(fetch(dead));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Update manifest fetch failed: ", 0), 0u);
}

TEST_F(UpdateFetch, ValidJsonThatFailsValidationIsSilent) {
    server.set_manifest("stable-experimental", valid_manifest().dump());
    // The manifest is sound, but it is a stable one where development is expected.
    EXPECT_FALSE(fetch(url(), "development"));
    Json bad = valid_manifest();
    bad["file"] = "../../evil.exe";
    server.set_manifest("stable-experimental", bad.dump());
    EXPECT_FALSE(fetch(url()));
    EXPECT_TRUE(log.lines.empty());
}

TEST(UpdateCheckerSetup, ConstructorFallbacks) {
    struct Case {
        Json interval;
        int want;
    };
    // Fractions are cut, so 2.7 gives 2, and numbers below 1 are raised to 1. Text counts only if
    // it is a whole number once trimmed; "2.5", words and null fall back to 24.
    const std::vector<Case> cases = {{24, 24}, {"soon", 24}, {0, 1}, {-3, 1}, {2.7, 2}, {" 12 ", 12}, {"2.5", 24},
                                     {nullptr, 24}};
    for (const auto& c : cases) {
        up::UpdateChecker u(false, "", c.interval);
        EXPECT_EQ(u.interval_hours.load(), c.want) << c.interval.dump();
    }
    up::UpdateChecker d;
    // Off until asked for, so a checker built with no arguments makes no requests by itself.
    EXPECT_FALSE(d.enabled.load());
    EXPECT_EQ(d.url, up::DEFAULT_UPDATE_URL);
    EXPECT_EQ(d.current_version, "dev");
    EXPECT_EQ(d.last_check_iso(), "");
    EXPECT_EQ(d.channel, "stable-experimental");
    EXPECT_EQ(d.log, &logging::get_logger("Zandrel.Update"));
    // An unknown channel falls back to stable-experimental while the URL stays as given. The
    // channel is not derived from the URL, so the two can disagree.
    up::UpdateChecker odd(true, up::DEVELOPMENT_URL, 5, "v1.0.0", "2026-01-01", nullptr, "nightly");
    EXPECT_EQ(odd.channel, "stable-experimental");
    EXPECT_EQ(odd.url, up::DEVELOPMENT_URL);
    EXPECT_EQ(odd.current_version, "v1.0.0");
    odd.set_enabled(false);
    EXPECT_FALSE(odd.enabled.load());
}

class UpdateCheck : public ::testing::Test {
protected:
    FileServer server;
    UpdateLog log;
    double now = 1769860805.0;  // 2026-01-31T12:00:05Z

    std::unique_ptr<up::UpdateChecker> checker(bool enabled, const std::string& last, const std::string& version = "0.13.1") {
        auto c = std::make_unique<up::UpdateChecker>(enabled, server.url(FileServer::manifest_path("stable-experimental")),
                                                     24, version, last);
        // Both are replaced after construction and must be set before the first check(): with the
        // production rules the loopback address is refused.
        c->policy = loopback_policy();
        // Reads the fixture's field at each call, so a test moves the checker's clock by changing
        // `now`. The checker must not outlive the fixture.
        c->now_fn = [this] { return now; };
        return c;
    }
    std::size_t fetches() const { return server.request_count(FileServer::manifest_path("stable-experimental")); }

    // Serves 0.14.0, which is newer than the helper's default 0.13.1, so a check that runs
    // normally returns a release.
    void SetUp() override { server.set_manifest("stable-experimental", valid_manifest().dump()); }
};

TEST_F(UpdateCheck, DisabledMakesNoRequestUnlessForced) {
    auto c = checker(false, "");
    EXPECT_FALSE(c->check());
    EXPECT_EQ(fetches(), 0u);
    // A check that did not run leaves no time behind.
    EXPECT_EQ(c->last_check_iso(), "");

    // Forcing overrides the off switch here and the 24-hour wait further down.
    auto r = c->check(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "0.14.0");
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(c->last_check_iso(), "2026-01-31T12:00:05+00:00");
    // Forced again a minute later: fetched again.
    now += 60;
    EXPECT_TRUE(c->check(true));
    EXPECT_EQ(fetches(), 2u);
}

TEST_F(UpdateCheck, Throttle) {
    struct Case {
        std::string name;
        std::string last;
        bool runs;
    };
    // A check is due once 24 full hours have passed: at 12:00:05, a last check at 12:00:05 the day
    // before runs, while one at 12:01:00 has 55 seconds to go. A text that is no date counts as no
    // earlier check.
    const std::vector<Case> cases = {
        {"one hour ago", "2026-01-31T11:00:05+00:00", false},
        {"25 hours ago", "2026-01-30T11:00:05+00:00", true},
        {"not a date", "last tuesday", true},
        {"no offset is UTC: 23h59 ago", "2026-01-30T12:01:00", false},
        {"no offset is UTC: 24h ago", "2026-01-30T12:00:05", true},
        {"in the future", "2026-02-01T00:00:00+00:00", false},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one server, so its count starts again for each.
        server.clear_requests();
        auto u = checker(true, c.last);
        auto r = u->check();
        EXPECT_EQ(fetches(), c.runs ? 1u : 0u);
        EXPECT_EQ(r.has_value(), c.runs);
        // A skipped check leaves the stored text untouched; one that ran replaces it, even where
        // it was unreadable.
        EXPECT_EQ(u->last_check_iso(), c.runs ? "2026-01-31T12:00:05+00:00" : c.last);
    }
    // A time in the future suppresses checks until interval_hours after it.
    auto u = checker(true, "2026-02-01T00:00:00+00:00");
    // 1769904000 is the future time above, so the check falls due at 1769990400. One second
    // earlier it is still held back.
    now = 1769904000.0 + 24 * 3600 - 1;
    EXPECT_FALSE(u->check());
    now += 1;
    EXPECT_TRUE(u->check());
}

TEST_F(UpdateCheck, FailedFetchStillRecordsTheTime) {
    FileServer::Behaviour b;
    b.status = 500;
    server.set_manifest("stable-experimental", "", b);
    auto c = checker(true, "");
    // Half a second is exact in a double, so the fraction prints as .500000; whole seconds print
    // without one.
    now = 1769860805.5;
    EXPECT_FALSE(c->check());
    // The time is kept despite the error, and the wait is measured from it, so a failing server is
    // not asked again at each unforced check.
    EXPECT_EQ(c->last_check_iso(), "2026-01-31T12:00:05.500000+00:00");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Update manifest fetch failed: ", 0), 0u);
}

TEST_F(UpdateCheck, OnlyNewerReleasesAreOffered) {
    // Equal versions give nothing. Nor does a local build three commits past the same base, since
    // the release has no count to set against it. 0.13.9 with 40 commits still has the lower base
    // and gets the offer.
    EXPECT_FALSE(checker(true, "", "0.14.0")->check());
    EXPECT_FALSE(checker(true, "", "v0.14.0-3-gabc123")->check());
    EXPECT_TRUE(checker(true, "", "v0.13.9-40-gabc123")->check());
    EXPECT_TRUE(checker(true, "", "")->check());  // "dev"
}

TEST_F(UpdateCheck, PinnedChannelRefusesADevelopmentFeed) {
    Json dev = valid_manifest();
    dev["channel"] = "development";
    server.set_manifest("development", dev.dump());
    // Built by hand because the helper points at the stable feed. The version is old enough that
    // only the channel can be the reason for a refusal.
    auto c = std::make_unique<up::UpdateChecker>(true, server.url(FileServer::manifest_path("development")), 24, "0.1.0");
    c->policy = loopback_policy();
    EXPECT_EQ(c->channel, "stable-experimental");
    EXPECT_FALSE(c->check(true));
    // The feed was requested once, so the refusal came from the manifest's content and not from
    // its address.
    EXPECT_EQ(server.request_count(FileServer::manifest_path("development")), 1u);
    // Only tested for being set, because this checker keeps its own clock.
    EXPECT_FALSE(c->last_check_iso().empty());
    // The same feed is usable by a checker made for it.
    auto d = std::make_unique<up::UpdateChecker>(true, server.url(FileServer::manifest_path("development")), 24, "0.1.0",
                                                 "", nullptr, "development");
    d->policy = loopback_policy();
    EXPECT_TRUE(d->check(true));
}
