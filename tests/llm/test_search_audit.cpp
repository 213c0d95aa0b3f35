// The web-search audit on real files: where the file lies, what a record holds, the chain
// across objects and restarts (checked with the audit log's own verifier), and the entry
// that never lets an audit failure through.
#include "agentic/audit.h"
#include "branding/zandrel_branding.h"
#include "llm/search_audit.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "test_search_helpers.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using zandrel_search::SearchAuditLog;
using zandrel_search::SearchAuditOptions;

// Exercises the search audit log on real files in a temporary folder and checks what ends up on
// disk. Some tests build a SearchAuditLog on an explicit path; others call record_web_search,
// which works on one shared log whose file is picked at first use and then kept. The fixture drops
// that shared log around each test, so a test has to set the path variable before its first
// record. Chains are checked by a separate agentic::AuditLog opened on the same file.
void expect_chain_ok(const fs::path& p) {
    agentic::AuditLog verifier(p);
    auto [ok, errors] = verifier.verify();
    EXPECT_TRUE(ok) << (errors.empty() ? "" : errors.front());
}

// The shared log remembers its file, so without the reset a test could write into the folder of
// the one before. TearDown runs before the dir member is destroyed, so the log is dropped while
// its folder still exists.
struct Fresh : ::testing::Test {
    void SetUp() override { zandrel_search::_reset_search_audit(); }
    void TearDown() override { zandrel_search::_reset_search_audit(); }
    TempDir dir;
};

using SearchAuditPath = Fresh;

TEST_F(SearchAuditPath, ChoiceFollowsTheVariableThenTheArgumentThenTheDocumentsRoot) {
    fs::create_directories(dir / "folder");
    // The expected path for this folder is the folder itself, with no file name added: the .jsonl
    // ending decides before the check for an existing folder does.
    fs::create_directories(dir / "odd.jsonl");  // a folder named like a file
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<fs::path> arg;
        fs::path want;
    } cases[] = {
        {"env folder", (dir / "folder").string(), std::nullopt, dir / "folder" / "search_audit.jsonl"},
        {"env file", (dir / "a" / "b" / "log.jsonl").string(), std::nullopt, dir / "a" / "b" / "log.jsonl"},
        {"env upper ext", (dir / "c" / "LOG.JSONL").string(), std::nullopt, dir / "c" / "LOG.JSONL"},
        {"env new path", (dir / "d" / "plainname").string(), std::nullopt, dir / "d" / "plainname"},
        {"env jsonl folder", (dir / "odd.jsonl").string(), std::nullopt, dir / "odd.jsonl"},
        {"env wins", (dir / "folder").string(), dir / "arg.jsonl", dir / "folder" / "search_audit.jsonl"},
        {"empty env, arg", std::string(), dir / "arg.jsonl", dir / "arg.jsonl"},
        {"unset env, arg folder", std::nullopt, dir / "folder", dir / "folder" / "search_audit.jsonl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop. An unset variable and one set to an empty string are
        // separate cases, and both must fall through to the argument.
        ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", c.env);
        EXPECT_EQ(SearchAuditLog::_choose_path(c.arg), c.want);
    }
}

TEST_F(SearchAuditPath, FirstRecordCreatesTheFileInTheDocumentsRoot) {
    ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", std::nullopt);
    ScopedEnv home("USERPROFILE", (dir / "home").string());
    fs::path want = zandrel_branding::documents_dir() / "search_audit.jsonl";
    // Stops the test unless the changed USERPROFILE really moved the documents root. Otherwise the
    // record below would land in the real user's documents.
    ASSERT_TRUE(text::starts_with(want.string(), (dir / "home").string()));
    // The folder must be absent beforehand, or the test would not show that the first record
    // creates it.
    ASSERT_FALSE(fs::exists(want.parent_path()));
    auto rec = zandrel_search::record_web_search("first query", "text", true);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(searchtest::file_lines(want).size(), 1u);
}

TEST_F(SearchAuditPath, NewFolderOrMissingFileGetsCreatedWithParents) {
    ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", (dir / "x" / "y" / "audit.JSONL").string());
    ASSERT_TRUE(zandrel_search::record_web_search("q1", "t", true).has_value());
    // Asks for a regular file because a folder created under the full path would also pass a plain
    // existence check.
    EXPECT_TRUE(fs::is_regular_file(dir / "x" / "y" / "audit.JSONL"));
}

using SearchAuditRecord = Fresh;

TEST_F(SearchAuditRecord, FieldsAreFilledAndCut) {
    SearchAuditLog audit(dir / "a.jsonl");
    std::string query;
    // Every third character is a two-byte one, so 600 characters take 800 bytes and a cut counted
    // in bytes would differ from one counted in characters.
    for (int i = 0; i < 600; ++i) query += (i % 3 ? "q" : "\u00fc");
    std::vector<std::string> urls;
    for (int i = 0; i < 8; ++i) urls.push_back("https://u" + std::to_string(i) + ".example/");
    urls[0] = "https://long.example/" + std::string(400, 'p');
    std::string reason(1000, 'r');
    std::string error(500, 'e');

    auto rec = audit.record(query, "the text for the model", false, {"error", reason, 3, error, urls});
    EXPECT_EQ(rec["actor"], "web_search");
    EXPECT_EQ(rec["action"], "web.search");
    EXPECT_EQ(rec["decision"], "error");
    EXPECT_EQ(rec["task_id"], "");
    // The query is stored at two lengths, 240 characters here and 500 in the detail, while
    // query_sha256 covers all 600, so a cut query can still be matched to its full text.
    EXPECT_EQ(rec["resource"], text::head(query, 240));
    const auto& d = rec["detail"];
    // Pins the exact set of detail fields; adding one to the record has to be matched here.
    EXPECT_EQ(d.size(), 8u);
    EXPECT_EQ(d["query"], text::head(query, 500));
    EXPECT_EQ(d["query_sha256"], crypto::sha256_hex(query));
    EXPECT_EQ(d["result_sha256"], crypto::sha256_hex("the text for the model"));
    EXPECT_EQ(d["success"], false);
    // The reason keeps all 1000 characters, unlike the error, which is cut from 500 to 300.
    EXPECT_EQ(d["reason"], reason);
    EXPECT_EQ(d["result_count"], 3);
    EXPECT_EQ(d["error"], std::string(300, 'e'));
    // Eight addresses go in and the first six stay. The first one is 421 characters long and is
    // cut to 300; the sixth is short and stays whole.
    ASSERT_EQ(d["top_urls"].size(), 6u);
    EXPECT_EQ(d["top_urls"][0], text::head(urls[0], 300));
    EXPECT_EQ(d["top_urls"][5], urls[5]);

    // What was returned is what was written, and the stored line hashes right.
    auto lines = searchtest::file_lines(audit.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json_text::parse(lines[0])["hash"], rec["hash"]);
    expect_chain_ok(audit.path());
}

TEST_F(SearchAuditRecord, EmptyDecisionIsAllowAndEmptyTextsHashAsEmpty) {
    SearchAuditLog audit(dir / "a.jsonl");
    SearchAuditOptions o;
    o.decision = "";
    auto rec = audit.record("", "", true, o);
    EXPECT_EQ(rec["decision"], "allow");
    EXPECT_EQ(rec["resource"], "");
    EXPECT_EQ(rec["detail"]["result_sha256"], crypto::sha256_hex(""));
    EXPECT_EQ(rec["detail"]["top_urls"], Json::array());
    EXPECT_EQ(rec["detail"]["result_count"], 0);
}

TEST_F(SearchAuditRecord, NamedArgumentFormConvertsLikeTheCallersExpect) {
    SearchAuditLog audit(dir / "a.jsonl");
    auto rec = audit.record(Json("query"), Json(nullptr),
                            Json{{"success", 1}, {"result_count", "12"}, {"reason", nullptr}, {"decision", nullptr},
                                 {"urls", Json::array({"https://a/", 5})}});
    // Loose values are converted, not refused: 1 becomes true, "12" becomes 12, a null reason
    // becomes empty, a null decision becomes allow, a null result hashes like empty text and the
    // address 5 becomes "5".
    EXPECT_EQ(rec["detail"]["success"], true);
    EXPECT_EQ(rec["detail"]["result_count"], 12);
    EXPECT_EQ(rec["detail"]["reason"], "");
    EXPECT_EQ(rec["decision"], "allow");
    EXPECT_EQ(rec["detail"]["result_sha256"], crypto::sha256_hex(""));
    EXPECT_EQ(rec["detail"]["top_urls"], Json::array({"https://a/", "5"}));

    rec = audit.record(Json("q"), Json("t"), Json{{"success", false}, {"result_count", 3.9}});
    // A fractional count loses its fraction, so 3.9 gives 3 and is not rounded to 4.
    EXPECT_EQ(rec["detail"]["result_count"], 3);
    EXPECT_EQ(rec["seq"], 2);
}

TEST_F(SearchAuditRecord, BadCallsWriteNothingAndOnlyWarn) {
    ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", (dir / "bad.jsonl").string());
    searchtest::SearchLogCapture logs;
    std::vector<Json> bad = {
        Json{{"decision", "deny"}},                            // no success
        Json{{"success", false}, {"result_count", "many"}},    // count with no integer value
        Json{{"success", false}, {"result_count", Json::array()}},
        Json{{"success", false}, {"colour", "blue"}},          // unknown name
    };
    for (const auto& named : bad) {
        SCOPED_TRACE(named.dump());
        EXPECT_FALSE(zandrel_search::record_web_search(Json("q"), Json("t"), named).has_value());
    }
    // file_lines gives an empty list for a missing file as well, so this holds whether or not the
    // file was created.
    EXPECT_TRUE(searchtest::file_lines(dir / "bad.jsonl").empty());
    int warnings = 0;
    // starts_with adds 0 or 1 per line, so the sum is the number of matching warnings: one for
    // each of the four bad calls.
    for (const auto& l : logs.lines()) warnings += text::starts_with(l, "WARNING Could not record web search audit: ");
    EXPECT_EQ(warnings, static_cast<int>(bad.size()));
    // A good call afterwards still starts the chain at 1.
    auto rec = zandrel_search::record_web_search(Json("q"), Json("t"), Json{{"success", true}});
    ASSERT_TRUE(rec.has_value());
    // Rejected calls must not use up a sequence number, or the chain would start with a gap.
    EXPECT_EQ((*rec)["seq"], 1);
}

TEST_F(SearchAuditRecord, ChainRunsOnAcrossObjectsAndRestarts) {
    fs::path p = dir / "chain.jsonl";
    Json first, second, third;
    {
        // The block ends this object's life, so the next one has to pick up the sequence number
        // and last hash from what was already recorded.
        SearchAuditLog audit(p);
        first = audit.record("one", "r1", true);
        second = audit.record("two", "r2", false, {"deny", "search_cap", 0, "search cap reached", std::nullopt});
    }
    EXPECT_EQ(first["seq"], 1);
    EXPECT_EQ(second["seq"], 2);
    EXPECT_EQ(second["prev_hash"], first["hash"]);
    // The first record has no predecessor and links to the fixed ZERO_HASH instead.
    EXPECT_EQ(first["prev_hash"], std::string(agentic::AuditLog::ZERO_HASH));
    {
        SearchAuditLog restarted(p);
        third = restarted.record("three", "r3", true);
    }
    EXPECT_EQ(third["seq"], 3);
    EXPECT_EQ(third["prev_hash"], second["hash"]);
    expect_chain_ok(p);

    // A tampered line is caught by the verifier.
    auto lines = searchtest::file_lines(p);
    // Changes one letter and keeps the line valid JSON with its stored hash untouched, so only
    // recomputing the hash can reveal the edit.
    lines[1] = text::replace_all(lines[1], "search_cap", "search_cop");
    testsupport::write_text(p, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    agentic::AuditLog verifier(p);
    EXPECT_FALSE(verifier.verify().first);
}

TEST_F(SearchAuditRecord, HostileTextsNeverBreakTheLine) {
    SearchAuditLog audit(dir / "h.jsonl");
    std::string query = "line\nbreak\r\x01\x1f \xff\xfe tail \u2028 end";
    // The explicit length 13 carries the text past the embedded zero byte, where a plain literal
    // would end. The second address is a UTF-8 lead byte followed by a byte that cannot continue
    // it.
    std::vector<std::string> urls = {std::string("https://x/\n\0y", 13) + std::string(1000, 'z'), std::string("\xc3\x28", 2)};
    auto rec = audit.record(query, std::string("\xff result"), true, {"allow", "", 2, "", urls});
    auto lines = searchtest::file_lines(audit.path());
    // A line feed written unescaped would split the record and give more than one line here.
    ASSERT_EQ(lines.size(), 1u);
    Json parsed = json_text::parse(lines[0]);
    EXPECT_TRUE(text::is_valid_utf8(lines[0]));
    EXPECT_EQ(parsed["detail"]["query"], rec["detail"]["query"]);
    EXPECT_NE(parsed["resource"].get<std::string>().find("line\nbreak"), std::string::npos);
    EXPECT_EQ(text::length(parsed["detail"]["top_urls"][0].get<std::string>()), 300u);
    expect_chain_ok(audit.path());
}

TEST_F(SearchAuditRecord, AnUnusableFolderOnlyWarnsAndIsRetriedLater) {
    fs::path blocker = dir / "blocker";
    testsupport::write_text(blocker, "a file where a folder should be");
    // The parent path runs through a regular file, so the folder sub cannot be created under it.
    ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", (blocker / "sub" / "audit.jsonl").string());
    searchtest::SearchLogCapture logs;
    EXPECT_FALSE(zandrel_search::record_web_search("q", "t", true).has_value());
    // The second call warns again, which shows that a failed opening is tried anew each time and
    // not remembered.
    EXPECT_FALSE(zandrel_search::record_web_search("q", "t", true).has_value());
    int warnings = 0;
    for (const auto& l : logs.lines()) warnings += text::starts_with(l, "WARNING Could not record web search audit: ");
    EXPECT_EQ(warnings, 2);

    fs::remove(blocker);
    auto rec = zandrel_search::record_web_search("q", "t", true);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(fs::exists(blocker / "sub" / "audit.jsonl"));
}

TEST_F(SearchAuditRecord, TheFileIsChosenOnceAndLogsEachRecord) {
    ScopedEnv env("KELVA_SEARCH_AUDIT_PATH", (dir / "once.jsonl").string());
    searchtest::SearchLogCapture logs;
    auto rec = zandrel_search::record_web_search("a", "t", true);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(logs.contains("DEBUG Web search audit recorded: seq=1 hash=" +
                              (*rec)["hash"].get<std::string>().substr(0, 12)));
    // Changing the variable after the first record has no effect: the second record joins the
    // first in once.jsonl, and other.jsonl is never created.
    ScopedEnv moved("KELVA_SEARCH_AUDIT_PATH", (dir / "other.jsonl").string());
    ASSERT_TRUE(zandrel_search::record_web_search("b", "t", true).has_value());
    EXPECT_EQ(searchtest::file_lines(dir / "once.jsonl").size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "other.jsonl"));
}

}  // namespace
