#include "agentic/audit.h"
#include "agentic/errors.h"
#include "agentic/timestamp.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/process.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using agentic::AuditLog;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Three chained records written by an independent canonical JSON writer (sorted keys,
// "," and ":", UTF-8 kept); the second holds floats, the third U+2028 raw.
const std::string kLine1 =
    R"({"action":"web.search","actor":"web_search","decision":"allow","detail":{"n":3,"q":"wetter köln"},"hash":"0a666fd6eb6669cc4ad0d48866aa4303bcc5ed2734477b19bc0bf2e71d125faa","prev_hash":"0000000000000000000000000000000000000000000000000000000000000000","resource":"","seq":1,"task_id":"t1","ts":"2026-12-21T05:00:00Z"})";
const std::string kLine2 =
    R"({"action":"web.search","actor":"web_search","decision":"allow","detail":{"big":1e+20,"ratio":0.25,"small":1e-07},"hash":"acb436ec8ed2d401f2d7a316f3687a69f8c4ca2065ac8c9230a69d3f8bcb4b2c","prev_hash":"0a666fd6eb6669cc4ad0d48866aa4303bcc5ed2734477b19bc0bf2e71d125faa","resource":"","seq":2,"task_id":"t1","ts":"2026-12-21T05:00:01.250000Z"})";
const std::string kLine3 =
    "{\"action\":\"web.search\",\"actor\":\"web_search\",\"decision\":\"allow\",\"detail\":{\"list\":[1,\"x\u2028y\"],"
    "\"nested\":{\"k\":\"v\"}},\"hash\":\"956dbc5e198f5f92f0b35a25cbd55468099568d6a387206d20dbb9db8c128552\","
    "\"prev_hash\":\"acb436ec8ed2d401f2d7a316f3687a69f8c4ca2065ac8c9230a69d3f8bcb4b2c\",\"resource\":\"\",\"seq\":3,"
    "\"task_id\":\"t1\",\"ts\":\"2026-12-21T05:00:02Z\"}";
const std::string kHash3 = "956dbc5e198f5f92f0b35a25cbd55468099568d6a387206d20dbb9db8c128552";

std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

void write_lines(const fs::path& p, const std::vector<std::string>& lines) {
    std::string data;
    for (const auto& l : lines) data += l + "\n";
    testsupport::write_text(p, data);
}

std::vector<std::string> errors_of(const AuditLog& log) { return log.verify().second; }

}  // namespace

TEST(AuditCanonical, MatchesFixedVectors) {
    Json v = Json::parse(R"({"b":1,"a":[1.0,2.5,0.0001,1e-05,1e16,1.5e16,-0.0,123456789012345678,"é\n\u0001\u007f\"\\\t\b\f\r\/"],"c":{"z":true,"y":null,"ä":1,"Z":2}})");
    EXPECT_EQ(agentic::_canonical(v),
              "{\"a\":[1.0,2.5,0.0001,1e-05,1e+16,1.5e+16,-0.0,123456789012345678,\"é\\n\\u0001\x7f\\\"\\\\\\t\\b\\f\\r/\"],"
              "\"b\":1,\"c\":{\"Z\":2,\"y\":null,\"z\":true,\"ä\":1}}");
    Json specials = Json::array({std::nan(""), INFINITY, -INFINITY, 18446744073709551615ull, -9223372036854775807ll - 1});
    EXPECT_EQ(agentic::_canonical(specials), "[NaN,Infinity,-Infinity,18446744073709551615,-9223372036854775808]");
}

TEST(AuditCanonical, RecordHashesMatchIndependentWriter) {
    for (const auto* line : {&kLine1, &kLine2, &kLine3}) {
        Json rec = Json::parse(*line);
        EXPECT_EQ(agentic::_canonical(rec), *line);
        std::string claimed = rec["hash"];
        rec.erase("hash");
        EXPECT_EQ(crypto::sha256_hex(agentic::_canonical(rec)), claimed);
    }
}

TEST(AuditTimestamp, FractionOnlyWhenMicrosecondsAreNonZero) {
    using namespace std::chrono;
    sys_seconds whole = sys_days{year{2026} / 12 / 21} + hours{5} + minutes{7} + seconds{9};
    EXPECT_EQ(agentic::format_utc_iso(whole), "2026-12-21T05:07:09Z");
    EXPECT_EQ(agentic::format_utc_iso(whole + microseconds{250000}), "2026-12-21T05:07:09.250000Z");
    EXPECT_EQ(agentic::format_utc_iso(whole + microseconds{7}), "2026-12-21T05:07:09.000007Z");
    regex::Regex ts(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z$)");
    EXPECT_TRUE(ts.test(agentic::_utcnow()));
}

TEST(AuditLog, FirstAppendsBuildTheChain) {
    TempDir dir;
    fs::path path = dir / "a" / "b" / "audit.jsonl";
    AuditLog log(path);
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(log.verify(), (std::pair<bool, std::vector<std::string>>{true, {}}));
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(log._count(), 0);

    auto r1 = log.append("", "");
    EXPECT_EQ(r1["seq"], 1);
    EXPECT_EQ(r1["actor"], "unknown");
    EXPECT_EQ(r1["action"], "unknown");
    EXPECT_EQ(r1["resource"], "");
    EXPECT_EQ(r1["decision"], "allow");
    EXPECT_EQ(r1["task_id"], "");
    EXPECT_EQ(r1["detail"], Json::object());
    EXPECT_EQ(r1["prev_hash"], std::string(AuditLog::ZERO_HASH));
    std::vector<std::string> keys;
    for (auto it = r1.begin(); it != r1.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "actor", "action", "resource", "decision", "task_id",
                                              "detail", "prev_hash", "hash"}));

    auto r2 = log.append("broker", "tool.authorize",
                         {.resource = "mail.search", .decision = "", .task_id = "t-9", .detail = Json{{"reason", "x"}}});
    EXPECT_EQ(r2["seq"], 2);
    EXPECT_EQ(r2["decision"], "allow");
    EXPECT_EQ(r2["prev_hash"], r1["hash"]);
    EXPECT_EQ(log.last_hash(), r2["hash"]);

    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], agentic::_canonical(r2));
    EXPECT_EQ(lines[1].rfind(R"({"action":"tool.authorize","actor":"broker","decision":"allow","detail":{"reason":"x"},"hash":")", 0), 0u);
    Json copy = r2;
    copy.erase("hash");
    EXPECT_EQ(crypto::sha256_hex(agentic::_canonical(copy)), r2["hash"]);
    EXPECT_TRUE(log.verify().first);
    EXPECT_EQ(log.entries().size(), 2u);
}

TEST(AuditLog, EmptyDetailsBecomeAnEmptyMap) {
    TempDir dir;
    AuditLog log(dir / "audit.jsonl");
    for (Json d : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
        EXPECT_EQ(log.append("a", "b", {.detail = d})["detail"], Json::object()) << d.dump();
    EXPECT_EQ(log.append("a", "b", {.detail = "note"})["detail"], "note");
    EXPECT_EQ(log.append("a", "b", {.detail = Json::array({1, 2})})["detail"], Json::array({1, 2}));
    EXPECT_TRUE(log.verify().first);
}

TEST(AuditLog, ContinuesAFileWrittenElsewhere) {
    TempDir dir;
    fs::path path = dir / "audit.jsonl";
    // Mixed line ends and blank lines: none of them count.
    testsupport::write_text(path, kLine1 + "\r\n\r\n" + kLine2 + "\r   \n" + kLine3 + "\n\n");
    AuditLog log(path);
    EXPECT_EQ(log._read_last_hash(), kHash3);
    EXPECT_EQ(log._count(), 3);
    EXPECT_EQ(log.verify(), (std::pair<bool, std::vector<std::string>>{true, {}}));
    auto rec = log.append("web_search", "web.search", {.detail = Json{{"q", "ü"}}});
    EXPECT_EQ(rec["seq"], 4);
    EXPECT_EQ(rec["prev_hash"], kHash3);
    EXPECT_TRUE(log.verify().first);
    EXPECT_EQ(log.entries().size(), 4u);
}

TEST(AuditLog, NonCanonicalButFaithfulLinesStillVerify) {
    TempDir dir;
    fs::path path = dir / "audit.jsonl";
    // Same records re-encoded with spaces, ASCII escapes and insertion order: the hash covers
    // the canonical form of the parsed record, not the stored bytes.
    json_text::DumpOptions loose;
    write_lines(path, {json_text::dumps(Json::parse(kLine1), loose), kLine2,
                       json_text::dumps(Json::parse(kLine3), loose)});
    AuditLog log(path);
    EXPECT_EQ(log._read_last_hash(), kHash3);
    EXPECT_EQ(log.verify(), (std::pair<bool, std::vector<std::string>>{true, {}}));
}

TEST(AuditLog, RedactsSecretsAtAnyDepth) {
    TempDir dir;
    AuditLog log(dir / "audit.jsonl");
    Json detail = Json::parse(R"({
        "access_token": "abc", "Authorization": "Bearer x", "apiKey": 1, "client_secret": {"a": 1},
        "credentials": ["u", "p"], "token_count": 5, "passwd": "pw", "auth": "a", "cookie": "c=1",
        "Session_ID": "s", "api-key": "kept", "query": "weather",
        "nested": {"Token": "t", "ok": "fine"},
        "hits": [{"password": "p", "url": "https://x"}, {"title": "t"}],
        "note": "sent header Authorization: Bearer eyJhbGciOi.JIUzI1Ni-_x= to host",
        "texts": ["BEARER abc123", "device pldev_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef used",
                  "kelva_task_ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "bearer", "unbearer x"]
    })");
    Json expected = Json::parse(R"({
        "access_token": "[redacted]", "Authorization": "[redacted]", "apiKey": "[redacted]",
        "client_secret": "[redacted]", "credentials": "[redacted]", "token_count": "[redacted]",
        "passwd": "[redacted]", "auth": "[redacted]", "cookie": "[redacted]", "Session_ID": "[redacted]",
        "api-key": "kept", "query": "weather",
        "nested": {"Token": "[redacted]", "ok": "fine"},
        "hits": [{"password": "[redacted]", "url": "https://x"}, {"title": "t"}],
        "note": "sent header Authorization: Bearer [redacted] to host",
        "texts": ["BEARER [redacted]", "device [redacted] used", "[redacted]", "bearer", "unbearer x"]
    })");
    auto rec = log.append("a", "b", {.detail = detail});
    EXPECT_EQ(rec["detail"], expected);
    EXPECT_EQ(agentic::_canonical(log.entries().at(0)["detail"]), agentic::_canonical(expected));
    // Member order is kept.
    EXPECT_EQ(rec["detail"].begin().key(), "access_token");
    // A path value is stored as its text.
    auto rec2 = log.append("a", "b", {.detail = Json{{"file", fs::path("/tmp/x y/z.txt")}}});
    EXPECT_EQ(rec2["detail"]["file"], "/tmp/x y/z.txt");
}

TEST(AuditLog, NonAsciiDetailIsStoredRawAndVerifies) {
    TempDir dir;
    fs::path path = dir / "audit.jsonl";
    AuditLog log(path);
    log.append("a", "b", {.detail = Json{{"q", "Grüße \u2603 \U0001F600"}}});
    EXPECT_NE(testsupport::read_text(path).find("Grüße \u2603 \U0001F600"), std::string::npos);
    EXPECT_TRUE(log.verify().first);
}

class AuditTamper : public ::testing::Test {
protected:
    void SetUp() override {
        AuditLog log(path);
        for (int i = 1; i <= 3; ++i) log.append("actor", "act", {.detail = Json{{"n", i}}});
        lines = read_lines(path);
        ASSERT_EQ(lines.size(), 3u);
    }
    TempDir dir;
    fs::path path = dir / "audit.jsonl";
    std::vector<std::string> lines;
};

TEST_F(AuditTamper, ChangedDetailIsAHashMismatchOfThatRecord) {
    lines[1] = text::replace_all(lines[1], "{\"n\":2}", "{\"n\":7}");
    write_lines(path, lines);
    EXPECT_EQ(AuditLog(path).verify(),
              (std::pair<bool, std::vector<std::string>>{false, {"record 2: hash mismatch"}}));
}

TEST_F(AuditTamper, RemovedRecordBreaksTheNextLink) {
    write_lines(path, {lines[0], lines[2]});
    EXPECT_EQ(errors_of(AuditLog(path)), std::vector<std::string>{"record 2: prev_hash mismatch"});
}

TEST_F(AuditTamper, ReorderedRecordsAreNamed) {
    write_lines(path, {lines[0], lines[2], lines[1]});
    EXPECT_EQ(errors_of(AuditLog(path)),
              (std::vector<std::string>{"record 2: prev_hash mismatch", "record 3: prev_hash mismatch"}));
}

TEST_F(AuditTamper, RehashedForgeryIsCaughtByTheFollowingRecord) {
    Json rec = Json::parse(lines[1]);
    rec["detail"]["n"] = 99;
    rec.erase("hash");
    rec["hash"] = crypto::sha256_hex(agentic::_canonical(rec));
    lines[1] = agentic::_canonical(rec);
    write_lines(path, lines);
    EXPECT_EQ(errors_of(AuditLog(path)), std::vector<std::string>{"record 3: prev_hash mismatch"});
}

TEST_F(AuditTamper, ChangedKeyOrderOrSpacingAloneIsNoMismatch) {
    // Only content counts: a faithful re-encoding is not a change.
    lines[0] = json_text::dumps(Json::parse(lines[0]));
    write_lines(path, lines);
    EXPECT_TRUE(AuditLog(path).verify().first);
}

TEST_F(AuditTamper, CorruptLastLineForksFromTheRecordBeforeIt) {
    std::string hash2 = Json::parse(lines[1])["hash"];
    lines[2] = lines[2].substr(0, lines[2].size() / 2);
    write_lines(path, lines);
    AuditLog log(path);
    EXPECT_EQ(log._read_last_hash(), hash2);
    auto rec = log.append("a", "b");
    EXPECT_EQ(rec["seq"], 4);  // the bad line still counts
    EXPECT_EQ(rec["prev_hash"], hash2);
    EXPECT_THROW(log.entries(), nlohmann::json::parse_error);
    EXPECT_THROW(log.verify(), nlohmann::json::parse_error);
}

TEST_F(AuditTamper, DamagedMiddleLineDoesNotPullTheHeadBack) {
    std::string hash3 = Json::parse(lines[2])["hash"];
    lines[1] = "{\"seq\": 2, broken";
    write_lines(path, lines);
    AuditLog log(path);
    EXPECT_EQ(log._read_last_hash(), hash3);
    auto rec = log.append("a", "b");
    EXPECT_EQ(rec["seq"], 4);
    EXPECT_EQ(rec["prev_hash"], hash3);
}

TEST_F(AuditTamper, LinesAddedByOtherWritersAreReadBeforeTheNextAppend) {
    AuditLog log(path);
    auto own = log.append("a", "b");
    // A writer outside this object adds a good record, a damaged line and a non-object line.
    AuditLog other(path);
    auto theirs = other.append("c", "d");
    fs_util::append_file(path, "not json\n[1]\n\n");
    auto next = log.append("a", "b");
    EXPECT_EQ(next["seq"], own["seq"].get<long long>() + 4);
    EXPECT_EQ(next["prev_hash"], theirs["hash"]);
}

TEST_F(AuditTamper, AnUnfinishedLastLineDoesNotSwallowTheNextRecord) {
    std::string hash2 = Json::parse(lines[1])["hash"];
    testsupport::write_text(path, lines[0] + "\n" + lines[1] + "\n" + lines[2].substr(0, 40));
    AuditLog log(path);
    auto rec = log.append("a", "b");
    EXPECT_EQ(rec["seq"], 4);
    EXPECT_EQ(rec["prev_hash"], hash2);
    auto stored = read_lines(path);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[3], agentic::_canonical(rec));
    EXPECT_EQ(AuditLog(path)._read_last_hash(), rec["hash"]);

    // The same when another writer left the unfinished line after this object's append.
    fs_util::append_file(path, "{\"half\":");
    auto next = log.append("a", "b");
    EXPECT_EQ(next["seq"], 6);
    EXPECT_EQ(next["prev_hash"], rec["hash"]);
    EXPECT_EQ(read_lines(path).back(), agentic::_canonical(next));
}

TEST(AuditLog, BadFilesFailClearly) {
    TempDir dir;
    testsupport::write_text(dir / "bad.jsonl", "{\"a\":\"\xff\"}\n");
    EXPECT_THROW(AuditLog(dir / "bad.jsonl"), agentic::ValueError);
    testsupport::write_text(dir / "list.jsonl", kLine1 + "\n[1,2]\n");
    EXPECT_THROW(AuditLog(dir / "list.jsonl"), agentic::ValueError);
}

TEST(AuditLog, TwoLogObjectsOnOneFileExtendOneChain) {
    TempDir dir;
    fs::path path = dir / "audit.jsonl";
    AuditLog a(path);
    AuditLog b(path);
    std::vector<long long> seqs;
    for (int i = 0; i < 3; ++i) {
        seqs.push_back(a.append("a", "x")["seq"]);
        seqs.push_back(b.append("b", "y")["seq"]);
    }
    EXPECT_EQ(seqs, (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(a.verify(), (std::pair<bool, std::vector<std::string>>{true, {}}));
    EXPECT_EQ(b.last_hash(), AuditLog(path)._read_last_hash());
}

TEST(AuditLog, ConcurrentProcessesAndThreadsExtendOneChain) {
    TempDir dir;
    fs::path path = dir / "audit.jsonl";
    constexpr int kProcs = 4, kThreads = 2, kEach = 25;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            try {
                AuditLog log(path);
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t)
                    threads.emplace_back([&log, p, t] {
                        for (int i = 0; i < kEach; ++i)
                            log.append("proc" + std::to_string(p), "t" + std::to_string(t), {.detail = Json{{"i", i}}});
                    });
                for (auto& th : threads) th.join();
            } catch (...) {
                rc = 1;
            }
            _exit(rc);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    AuditLog log(path);
    auto [ok, errors] = log.verify();
    EXPECT_TRUE(ok) << (errors.empty() ? "" : errors.front());
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kProcs * kThreads * kEach));
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["seq"], static_cast<long long>(i + 1));
}

// Another program (Python, whose integers have no size limit) extends the chain with records
// holding integers beyond 64 bits, computing the canonical form and hash its own way: they
// verify, our next record links to them, and a changed digit is still caught.
TEST(AuditLog, RecordsWithIntegersBeyond64BitsFromAnotherWriterVerify) {
    TempDir dir;
    fs::path path = dir / "audit.jsonl";
    {
        AuditLog log(path);
        log.append("web_search", "web.search", {.detail = Json{{"n", 1}}});
    }
    auto r = process::run({"/usr/bin/python3", "-c",
                           "import hashlib, json, sys\n"
                           "path = sys.argv[1]\n"
                           "lines = [l for l in open(path, encoding='utf-8').read().splitlines() if l.strip()]\n"
                           "prev = json.loads(lines[-1])['hash']\n"
                           "for seq, detail in ((2, {'big': 2 ** 70, 'neg': -(2 ** 64) - 1}),\n"
                           "                    (3, {'list': [2 ** 100, 18446744073709551616, 1.5], 'x': 'é'})):\n"
                           "    rec = {'seq': seq, 'ts': '2026-12-21T05:07:09Z', 'actor': 'py', 'action': 'a',\n"
                           "           'resource': '', 'decision': 'allow', 'task_id': '', 'detail': detail,\n"
                           "           'prev_hash': prev}\n"
                           "    canon = lambda v: json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
                           "    rec['hash'] = prev = hashlib.sha256(canon(rec).encode('utf-8')).hexdigest()\n"
                           "    open(path, 'a', encoding='utf-8').write(canon(rec) + '\\n')\n",
                           path.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.error;
    ASSERT_NE(testsupport::read_text(path).find("\"big\":1180591620717411303424"), std::string::npos);

    AuditLog log(path);
    EXPECT_EQ(log.verify(), (std::pair<bool, std::vector<std::string>>{true, {}}));
    log.append("web_search", "web.search");
    EXPECT_EQ(log.verify(), (std::pair<bool, std::vector<std::string>>{true, {}}));

    // The same records with spaces (the general path) still verify; one digit changed does not.
    std::vector<std::string> lines = read_lines(path);
    lines[1] = text::replace_all(lines[1], ",", ", ");
    write_lines(path, lines);
    EXPECT_TRUE(log.verify().first);
    lines[2] = text::replace_all(lines[2], "1267650600228229401496703205376", "1267650600228229401496703205377");
    write_lines(path, lines);
    EXPECT_EQ(log.verify().second, (std::vector<std::string>{"record 3: hash mismatch"}));
}

// A log long enough to be checked in several stretches reports each fault at its own record,
// also at the seams between stretches.
TEST(AuditLog, LongLogFaultsAreNamedAtTheirRecords) {
    TempDir dir;
    fs::path path = dir / "audit.jsonl";
    {
        AuditLog log(path);
        for (int i = 0; i < 12000; ++i)
            log.append("web_search", "web.search", {.detail = Json{{"q", std::string(300, 'a' + i % 26)}}});
    }
    AuditLog log(path);
    EXPECT_TRUE(log.verify().first);
    std::vector<std::string> lines = read_lines(path);
    const std::vector<std::size_t> removed = {3000, 6001, 9002};
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::find(removed.begin(), removed.end(), i) == removed.end()) kept.push_back(lines[i]);
    kept[100] = text::replace_all(kept[100], "\"q\":\"", "\"q\":\"X");
    write_lines(path, kept);
    EXPECT_EQ(log.verify().second,
              (std::vector<std::string>{"record 101: hash mismatch", "record 3001: prev_hash mismatch",
                                        "record 6001: prev_hash mismatch", "record 9001: prev_hash mismatch"}));
    kept[7000] = "[1]";
    write_lines(path, kept);
    try {
        log.verify();
        ADD_FAILURE() << "no error";
    } catch (const agentic::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("audit log line 7001 is not a JSON object"), std::string::npos) << e.what();
    }
}

// Opening reads the chain head from the end of the file, in growing steps: whatever the tail
// holds (line ends, blank lines, damaged or unfinished lines, records longer than a step),
// the head is the newest readable record, and the first append counts every line.
TEST(AuditLog, OpeningALongLogFindsTheHeadFromTheEnd) {
    TempDir dir;
    const fs::path base = dir / "base.jsonl";
    std::vector<std::string> hashes;
    {
        AuditLog log(base);
        for (int i = 0; i < 600; ++i)
            hashes.push_back(log.append("web_search", "web.search", {.detail = Json{{"q", std::string(300, 'a' + i % 26)}}})["hash"]);
    }
    const std::string records = testsupport::read_text(base);
    const std::string last = hashes.back(), before_last = hashes[hashes.size() - 2];
    const std::string last_line = read_lines(base).back();
    const std::string without_last = records.substr(0, records.size() - last_line.size() - 1);
    std::string long_record_hash;
    std::string long_record;
    {
        AuditLog scratch(dir / "scratch.jsonl");
        auto rec = scratch.append("a", "b", {.detail = Json{{"big", std::string(1 << 20, 'z')}}});
        long_record_hash = rec["hash"];
        long_record = read_lines(dir / "scratch.jsonl").back();
    }
    std::string garbage;
    for (int i = 0; i < 8000; ++i) garbage += "not a record " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string content;
        std::string head;
        long long lines;
    };
    const Case cases[] = {
        {"intact", records, last, 600},
        {"CR LF line ends", text::replace_all(records, "\n", "\r\n"), last, 600},
        {"CR line ends", text::replace_all(records, "\n", "\r"), last, 600},
        {"blank lines after it", records + "\n \n\u3000\n\n", last, 600},
        {"unfinished last line", without_last + last_line.substr(0, 100), before_last, 600},
        {"damaged line, then an object without hash", without_last + "{\"seq\": broken\n{\"x\":1}\n", before_last, 601},
        {"unreadable lines longer than the first step", records + garbage, last, 8600},
        {"a last record longer than several steps", records + long_record + "\n", long_record_hash, 601},
        {"nothing with a hash", "{\"x\":1}\n" + garbage, std::string(AuditLog::ZERO_HASH), 8001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "audit.jsonl";
        testsupport::write_text(path, c.content);
        AuditLog log(path);
        EXPECT_EQ(log.last_hash(), c.head);
        auto rec = log.append("a", "b");
        EXPECT_EQ(rec["prev_hash"], c.head);
        EXPECT_EQ(rec["seq"], c.lines + 1);
    }
}

// A JSON line that is not an object stops the open only when it lies in the tail that the
// open reads; further back it is left to entries() and verify(), which name it.
TEST(AuditLog, ANonObjectLineFarBeforeTheTailIsLeftToVerification) {
    TempDir dir;
    const fs::path path = dir / "audit.jsonl";
    std::string head;
    {
        AuditLog log(path);
        log.append("a", "b");
        fs_util::append_file(path, "[1]\n");
        for (int i = 0; i < 400; ++i) head = log.append("a", "b", {.detail = Json{{"q", std::string(300, 'q')}}})["hash"];
    }
    AuditLog log(path);
    EXPECT_EQ(log.last_hash(), head);
    EXPECT_THROW(log.verify(), agentic::ValueError);
    EXPECT_THROW(log.entries(), agentic::ValueError);
    fs_util::append_file(path, "[2]\n");
    EXPECT_THROW(AuditLog{path}, agentic::ValueError);
}
