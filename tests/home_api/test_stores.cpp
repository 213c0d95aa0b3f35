// The token store and the conversation store over real files in a fresh folder.
#include "home_api/errors.h"
#include "home_api/stores.h"
#include "platform/crypto.h"
#include <regex>
#include "platform/fs_util.h"
#include "platform/text.h"
#include "support/paused_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace hapi = zandrel_home_api;
namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// regex_match must cover the whole string, so the patterns need no anchors and extra characters at
// either end fail.
bool matches(const std::string& s, const char* pattern) {
    std::regex re(pattern);
    return std::regex_match(s, re);
}

}  // namespace

TEST(HomeTokenStore, IssueVerifyAndStamp) {
    TempDir dir;
    hapi::DeviceTokenStore store(dir / "data");
    EXPECT_FALSE(fs::exists(store.path()));
    // Reading or verifying with no file present counts as an empty store, not as an error.
    EXPECT_TRUE(store.list().empty());
    EXPECT_FALSE(store.verify("anything"));
    EXPECT_FALSE(fs::exists(store.path())) << "only an issue creates the file";

    // The name is trimmed, and the 200-character external key is cut to 128.
    Json a = store.issue("  Phone  ", std::string(200, 'k'));
    EXPECT_EQ(a["device_name"], "Phone");
    EXPECT_EQ(a["external_key"].get<std::string>().size(), 128u);
    const std::string token = a["token"];
    EXPECT_TRUE(matches(token, "pldev_[0-9a-f]{64}"));
    EXPECT_EQ(a["token_hash"], crypto::sha256_hex(token));
    // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
    EXPECT_TRUE(matches(a["id"], "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_TRUE(matches(a["created_at"], "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));
    std::string file = testsupport::read_text(store.path());
    // The search includes the quotes so that the key "token_hash", which is in the file, does not
    // match.
    EXPECT_EQ(file.find("\"token\""), std::string::npos);
    EXPECT_EQ(file.back(), '\n');

    // The token is compared exactly: nothing is trimmed and case is not folded, so each near copy
    // fails.
    for (std::string wrong : {std::string(""), text::upper(token), " " + token, token + "\n"}) EXPECT_FALSE(store.verify(wrong));
    EXPECT_EQ(testsupport::read_text(store.path()), file) << "a failed verify leaves the file as it was";
    EXPECT_TRUE(store.verify(token));
    // Only the successful verify stamps last_used_at.
    Json listed = store.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(matches(listed[0]["last_used_at"], "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));
    std::vector<std::string> keys;
    for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
    // The external key and the digest are left out of the listing.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "device_name", "created_at", "revoked", "last_used_at"}));
}

TEST(HomeTokenStore, RevocationRules) {
    TempDir dir;
    hapi::DeviceTokenStore store(dir.path());
    Json a = store.issue("a", "phone");
    Json b = store.issue("b", "phone");
    Json c = store.issue("c", "phone");
    // This token is revoked first so that revoke_by_external below counts only the two still
    // active, giving 2 and not 3.
    EXPECT_TRUE(store.revoke(a["id"]));
    const std::string before = testsupport::read_text(store.path());
    EXPECT_FALSE(store.revoke("00000000-0000-4000-8000-000000000000"));
    // Ids match case-sensitively, and a revoke that finds nothing must leave the file untouched.
    EXPECT_FALSE(store.revoke(text::upper(b["id"].get<std::string>())));
    EXPECT_EQ(testsupport::read_text(store.path()), before);
    EXPECT_TRUE(store.revoke(a["id"])) << "an already revoked id is still found";
    // An empty external key matches nothing, so it cannot sweep up tokens that were issued without
    // one.
    EXPECT_EQ(store.revoke_by_external(""), 0);
    EXPECT_EQ(store.revoke_by_external("phone"), 2);
    EXPECT_FALSE(store.verify(c["token"]));
    EXPECT_TRUE(store.list().empty());
    // Revoking marks a record and does not delete it; list(true) still shows all three.
    EXPECT_EQ(store.list(true).size(), 3u);
    EXPECT_EQ(store.list(true)[0]["revoked"], true);
}

TEST(HomeTokenStore, OddRecordsAndDamagedFiles) {
    TempDir dir;
    hapi::DeviceTokenStore store(dir.path());
    Json a = store.issue("a");
    // Elements that are not records are dropped at the next write; truthy "revoked" counts.
    Json entries = Json::array({1, "x", json_text::parse(testsupport::read_text(store.path()))[0],
                                Json::object({{"id", "r"}, {"token_hash", crypto::sha256_hex("t2")}, {"revoked", "yes"}}),
                                Json::object({{"token_hash", nullptr}})});
    testsupport::write_text(store.path(), json_text::dumps(entries));
    // Verifying writes the last-use stamp, and this rewrite drops the 1 and the "x": five elements
    // become the three counted below.
    EXPECT_TRUE(store.verify(a["token"]));
    // The digest of "t2" matches its record, so it is the "yes" in revoked that makes this fail.
    EXPECT_FALSE(store.verify("t2"));
    EXPECT_EQ(json_text::parse(testsupport::read_text(store.path())).size(), 3u);
    Json rows = store.list(true);
    // Missing fields do not break the listing: a missing id shows as null and a missing name as an
    // empty string.
    EXPECT_EQ(rows[2]["id"], nullptr);
    EXPECT_EQ(rows[2]["device_name"], "");
    EXPECT_EQ(rows[1]["revoked"], true);

    // A file that exists but cannot be parsed is never taken as empty or overwritten.
    for (std::string damaged : {std::string("{}"), std::string("[1,"), std::string("\xEF\xBB\xBF[]"), std::string("[\"\xff\"]"),
                                std::string("")}) {
        // The contents are an object instead of an array, a cut-off array, a byte order mark
        // before a valid array, an invalid UTF-8 byte, and no bytes at all. A zero-length file is
        // thus damage, unlike a missing file, which is an empty store.
        testsupport::write_text(store.path(), damaged);
        EXPECT_THROW(store.issue("new"), hapi::StoreError) << damaged;
        EXPECT_THROW(store.verify(a["token"]), hapi::StoreError);
        EXPECT_THROW(store.revoke_by_external("x"), hapi::StoreError);
        // Each failing call must leave the bytes as they were; writing a new list here would lose
        // the tokens of a file that might still be repaired.
        EXPECT_EQ(testsupport::read_text(store.path()), damaged);
    }
}

TEST(HomeTokenStore, ConcurrentIssuesAndVerificationsLoseNothing) {
    TempDir dir;
    hapi::DeviceTokenStore store(dir.path());
    const std::string first = store.issue("first")["token"];
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Issuing and verifying both read the file, change it and write it back. If these
            // steps were not serialised across threads, one writer could overwrite a token another
            // had just added.
            for (int i = 0; i < 15; ++i) {
                store.issue("d");
                EXPECT_TRUE(store.verify(first));
            }
        });
    for (auto& t : threads) t.join();
    // Eight threads with 15 issues each make 120, plus the first token.
    EXPECT_EQ(store.list().size(), 121u);
}

TEST(HomeTimeStamps, Forms) {
    // The fraction is optional in this form, but when present it has six digits; the form below
    // has none.
    EXPECT_TRUE(matches(hapi::utcnow(), "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?Z"));
    EXPECT_TRUE(matches(hapi::utcnow_sec(), "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));
}

TEST(HomeConversationStore, IdsMapToOneFileInsideTheFolder) {
    TempDir dir;
    hapi::ConversationStore store(dir.path());
    Json c = store.create("Title");
    const std::string id = c["id"];
    // All five spellings name the same UUID and must reach the one file named after its lower-case
    // hyphenated form.
    std::string bare = text::replace_all(id, "-", "");
    for (std::string form : {id, text::upper(id), bare, "{" + id + "}", "urn:uuid:" + id})
        EXPECT_TRUE(store.get(form).has_value()) << form;
    // Text that is not a UUID gives no result instead of an exception, so "../x" never becomes a
    // path. The third value is one digit short.
    for (std::string bad : {std::string(""), std::string("../x"), bare.substr(0, 31), std::string(" ")})
        EXPECT_FALSE(store.get(bad).has_value()) << bad;
    // A blank of one space is an unknown id here, whereas the empty string makes ensure create a
    // new conversation, as the next test shows.
    EXPECT_THROW(store.ensure(" "), hapi::NotFoundError);
    EXPECT_THROW(store.ensure("00000000-0000-4000-8000-000000000000"), hapi::NotFoundError);
    EXPECT_THROW(store.append_message("00000000-0000-4000-8000-000000000000", "user", "x"), hapi::NotFoundError);
    // A malformed id is a ValueError, while a well-formed id without a conversation is a
    // NotFoundError.
    EXPECT_THROW(store.append_message("nope", "user", "x"), hapi::ValueError);

    // A directory under a conversation's file name counts as no conversation.
    fs::create_directory(dir / "conversations" / "11111111-1111-4111-8111-111111111111.json");
    EXPECT_FALSE(store.get("11111111-1111-4111-8111-111111111111").has_value());
    testsupport::write_text(dir / "conversations" / (id + ".json"), "{broken");
    // A damaged file throws instead of looking missing, so a caller cannot mistake it for an
    // unused id.
    EXPECT_THROW(store.get(id), hapi::ValueError);
}

TEST(HomeConversationStore, CreateAppendAndTitles) {
    TempDir dir;
    hapi::ConversationStore store(dir.path());
    Json c = store.ensure("", std::string(100, 't'));
    EXPECT_EQ(c["title"], std::string(80, 't'));
    EXPECT_EQ(c["created_at"], c["updated_at"]);
    Json blank = store.create();
    EXPECT_EQ(blank["title"], "conversation");
    const std::string id = blank["id"];
    // The title comes from the first user message that is not blank; neither this one nor the
    // assistant's reply below may set it.
    store.append_message(id, "user", "   ");
    EXPECT_EQ((*store.get(id))["title"], "conversation");
    store.append_message(id, "assistant", "hello");
    EXPECT_EQ((*store.get(id))["title"], "conversation");
    // The title uses the trimmed text, but the message is stored with its spaces. A given id is
    // kept.
    Json m = store.append_message(id, "user", "   word   ", "given-id");
    EXPECT_EQ(m["id"], "given-id");
    Json stored = *store.get(id);
    EXPECT_EQ(stored["title"], "word");
    // The conversation takes over the new message's own timestamp, so the two cannot differ by a
    // second clock reading.
    EXPECT_EQ(stored["updated_at"], m["created_at"]);
    EXPECT_EQ(stored["messages"][2]["content"], "   word   ");
    // An empty id counts as none given, and a UUID of 36 characters is generated.
    EXPECT_EQ(store.append_message(id, "user", "x", "")["id"].get<std::string>().size(), 36u);
    EXPECT_EQ((*store.get(c["id"]))["messages"].size(), 0u);
}

TEST(HomeConversationStore, ListOrderOwnersAndSkippedFiles) {
    TempDir dir;
    hapi::ConversationStore store(dir.path());
    std::vector<std::string> ids;
    // Odd numbers get the owner: 1 to 23 makes 12 of the 25 conversations.
    for (int i = 0; i < 25; ++i) ids.push_back(store.create("c" + std::to_string(i), i % 2 ? "phone:odd" : "")["id"]);
    // The append renews updated_at, which brings this old conversation to the front of the list.
    store.append_message(ids[3], "user", "bump");
    Json list = store.list();
    // The default limit is 20, although 25 exist.
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[0]["id"], ids[3]);
    EXPECT_EQ(store.list(100, "phone:odd").size(), 12u);
    EXPECT_TRUE(store.list(100, "phone:other").empty());

    testsupport::write_text(dir / "conversations" / "22222222-2222-4222-8222-222222222222.json", "not json");
    testsupport::write_text(dir / "conversations" / "33333333-3333-4333-8333-333333333333.json", "[]");
    testsupport::write_text(dir / "conversations" / (ids[0] + ".json.tmp"), "{\"id\": \"tmp\"}");
    // Files that are not JSON or hold no object are skipped, and a temporary file is not listed,
    // so the count stays 25.
    EXPECT_EQ(store.list(100).size(), 25u);
    // Invalid UTF-8 is treated differently from bad JSON: it makes the whole listing fail.
    testsupport::write_text(dir / "conversations" / "44444444-4444-4444-8444-444444444444.json", "\"\xff\"");
    EXPECT_THROW(store.list(), hapi::TextDecodeError);
}

TEST(HomeConversationStore, HistoryForTheModel) {
    TempDir dir;
    hapi::ConversationStore store(dir.path());
    auto conv = [](const std::vector<std::pair<std::string, std::string>>& msgs) {
        Json m = Json::array();
        for (const auto& [role, content] : msgs) m.push_back(Json::object({{"role", role}, {"content", content}}));
        return Json::object({{"messages", m}});
    };
    auto contents = [](const Json& history) {
        std::vector<std::string> out;
        // Starts at 1 because entry 0 is the system prompt.
        for (std::size_t i = 1; i < history.size(); ++i) out.push_back(history[i]["content"]);
        return out;
    };
    const std::string s60(60, 'a'), s50(50, 'b'), s40(40, 'c'), s250(250, 'd'), s30(30, 'e'), s80(80, 'f'), s10(10, 'g');
    struct Case {
        std::vector<std::pair<std::string, std::string>> msgs;
        long long budget;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{{"user", s60}, {"assistant", s50}}, 100, {s50}},
        {{{"user", s60}, {"assistant", s40}}, 100, {s60, s40}},
        {{{"user", s10}, {"user", s250}}, 100, {s250}},
        {{{"user", s10}, {"user", s80}, {"user", s30}}, 100, {s30}},
        {{{"user", s10}, {"user", s30}}, 0, {s30}},
        {{{"tool", "t"}, {"user", ""}, {"system", "sys"}, {"user", "u"}}, 100, {"sys", "u"}},
        {{{"user", "\u00e9\u00e9\u00e9\u00e9\u00e9"}, {"user", "12345"}}, 10, {"\u00e9\u00e9\u00e9\u00e9\u00e9", "12345"}},
    };
    for (const auto& c : cases) {
        Json h = store.history_for_llm(conv(c.msgs), "prompt", c.budget);
        EXPECT_EQ(h[0], Json::object({{"role", "system"}, {"content", "prompt"}}));
        EXPECT_EQ(contents(h), c.want);
    }
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 50; ++i) many.emplace_back("user", "m" + std::to_string(i));
    Json h = store.history_for_llm(conv(many), "p", 1000000);
    // The budget is no limit here, so the cap of 40 messages shows: the prompt plus m10 to m49.
    EXPECT_EQ(h.size(), 41u);
    EXPECT_EQ(h[1]["content"], "m10");
    // A conversation without a messages field still gives the system prompt.
    EXPECT_EQ(store.history_for_llm(Json::object(), "p", 10).size(), 1u);
}

TEST(HomeConversationStore, ConcurrentAppendsAreAllKept) {
    TempDir dir;
    hapi::ConversationStore store(dir.path());
    const std::string id = store.create("c")["id"];
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes it while the threads run;
    // the store and the id outlive the joined threads and can be shared by reference.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) store.append_message(id, "user", std::to_string(t * 100 + i));
        });
    for (auto& t : threads) t.join();
    // Six threads with ten messages each; a lost read-and-write cycle would leave fewer.
    EXPECT_EQ((*store.get(id))["messages"].size(), 60u);
}

// A writer killed with SIGKILL while it replaces a store file leaves the temporary sibling;
// the next store on the folder (the home API's start) removes the store's own temporaries and
// nothing that merely looks like one.
TEST(HomeStoreTemporaries, WhatKilledWritersLeftGoesAtTheNextStart) {
    TempDir dir;
    const fs::path data = dir / "home_api";
    const fs::path talks = data / "conversations";
    auto left_tokens = testsupport::kill_while_writing({STORE_WRITER, "tokens", data.string()}, data,
                                                       [](std::string_view n) { return n == "device_tokens.json.tmp"; });
    // Without a real leftover the later check for its absence would prove nothing, so the test
    // stops here.
    ASSERT_EQ(left_tokens, std::vector<std::string>{"device_tokens.json.tmp"});
    auto left_talk = testsupport::kill_while_writing({STORE_WRITER, "conversation", data.string()}, talks,
                                                     [](std::string_view n) { return n.ends_with(".json.tmp"); });
    ASSERT_EQ(left_talk.size(), 1u);
    // A master token write killed the same way (the file is too small to catch it mid-way).
    testsupport::write_text(data / "device_token.tmp-Ab12Cd", "pldev_" + std::string(64, 'a'));

    // Near misses of the swept names: a suffix of seven characters instead of six, an extra
    // ending, an unrelated stem, a name that is no UUID, and a UUID in upper case, which the store
    // does not use for its files.
    const fs::path kept[] = {data / "device_token.tmp-notmine", data / "device_tokens.json.tmp.bak",
                             data / "notes.json.tmp",           talks / "draft.json.tmp",
                             talks / "0F0E0D0C-0B0A-4998-8776-655443322110.json.tmp"};
    for (const auto& p : kept) testsupport::write_text(p, "keep");

    // Constructing the stores is what sweeps; no other call on them comes before the checks.
    hapi::DeviceTokenStore tokens(data);
    hapi::ConversationStore conversations(data);
    EXPECT_FALSE(fs::exists(data / "device_tokens.json.tmp"));
    EXPECT_FALSE(fs::exists(data / "device_token.tmp-Ab12Cd"));
    EXPECT_FALSE(fs::exists(talks / left_talk[0]));
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    // Whatever the writers finished reads whole.
    EXPECT_NO_THROW(tokens.list());
    // The first 36 characters of the leftover name are the conversation's id. The result may be
    // empty, but reading it must not throw.
    EXPECT_NO_THROW(conversations.get(left_talk[0].substr(0, 36)));
}

// device_tokens.json a link into a dotfiles folder: the list's temporary is written beside the
// link's target. One a writer killed mid-write left there (a stale copy of the token digests)
// goes at the next start; one a live writer is still filling stays for that writer to finish.
TEST(HomeStoreTemporaries, ALinkedTokenListHasItsTemporarySweptBesideItsTarget) {
    TempDir dir;
    const fs::path data = dir / "home_api";
    const fs::path dotfiles = dir / "dotfiles";
    testsupport::write_text(dotfiles / "tokens.json", "[]\n");
    fs::create_directories(data);
    fs::create_symlink(dotfiles / "tokens.json", data / "device_tokens.json");
    const auto is_list_temp = [](std::string_view n) { return n == "device_tokens.json.tmp"; };

    // The folder watched is the link target's, because that is where the temporary appears.
    auto left = testsupport::kill_while_writing({STORE_WRITER, "tokens", data.string()}, dotfiles, is_list_temp);
    ASSERT_EQ(left, std::vector<std::string>{"device_tokens.json.tmp"});
    hapi::DeviceTokenStore tokens(data);
    EXPECT_FALSE(fs::exists(dotfiles / "device_tokens.json.tmp"));
    // The write replaces the target file and leaves the link itself in place.
    EXPECT_EQ(fs::read_symlink(data / "device_tokens.json"), dotfiles / "tokens.json");
    EXPECT_NO_THROW(tokens.list());

    testsupport::PausedChild writer([&](testsupport::PausedChild& self) {
        fs_util::AtomicWriteOptions o;
        // The name must be the one the store sweeps; with another name the file would survive for
        // the wrong reason.
        o.fixed_temp_name = "device_tokens.json.tmp";
        // Stops the child when its temporary is written but not yet renamed, and reports the path
        // to the parent.
        o.before_rename = [&](const fs::path& tmp) { self.pause(tmp.string()); };
        fs_util::atomic_write(data / "device_tokens.json", "[]\n", o);
        return 0;
    });
    ASSERT_TRUE(writer.started());
    // The new store may be created only after the child has paused, or there might be no temporary
    // to sweep yet.
    ASSERT_EQ(writer.wait_paused().value_or(""), (dotfiles / "device_tokens.json.tmp").string());
    hapi::DeviceTokenStore beside_the_writer(data);
    // This file has the same name as the one swept above, so the name alone cannot decide; the
    // living writer makes the difference.
    EXPECT_TRUE(fs::exists(dotfiles / "device_tokens.json.tmp"));
    // Resumed only after the check, because the rename takes the temporary away.
    writer.resume();
    const auto status = writer.wait();
    ASSERT_TRUE(status);
    // A normal exit with code 0 shows that the write completed and was not upset by the second
    // store.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(fs::exists(dotfiles / "device_tokens.json.tmp"));
    EXPECT_EQ(fs::read_symlink(data / "device_tokens.json"), dotfiles / "tokens.json");
}

// A link planted at a conversation's temporary name (to a file outside the data folder) while
// the store runs: the next message is written to the conversation, never through the link.
TEST(HomeStoreTemporaries, ALinkAtAConversationsTemporaryNameIsNotWrittenThrough) {
    TempDir dir;
    hapi::ConversationStore store(dir / "data");
    const std::string id = store.create("talk")["id"];
    const fs::path outside = dir / "outside.txt";
    testsupport::write_text(outside, "keep me");
    const fs::path file = dir / "data" / "conversations" / (id + ".json");
    // The link is made after the store was constructed, so the sweep at its start cannot have
    // removed it and the append itself has to deal with it.
    fs::create_symlink(outside, file.string() + ".tmp");

    store.append_message(id, "user", "hello");
    EXPECT_EQ(testsupport::read_text(outside), "keep me");
    // Renaming the planted link into place would turn the conversation file into a link to the
    // outside file.
    EXPECT_FALSE(fs::is_symlink(file));
    // symlink_status looks at the link itself; a plain exists would follow it to the outside file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".tmp")));
    EXPECT_EQ((*store.get(id))["messages"][0]["content"], "hello");
}
