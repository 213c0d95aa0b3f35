#include "memory/biography_distiller.h"
#include "memory/conversation_log.h"
#include "fakes/fake_llm_server.h"
#include "memtest_util.h"

#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stop_token>
#include <thread>

using namespace zandrel_memory;
using fakes::FakeLlmReply;
using fakes::FakeLlmServer;

namespace {

namespace fs = std::filesystem;

std::string today() { return clock_util::strftime_local("%Y-%m-%d"); }

using testsupport::count_of;

class DistillerTest : public ::testing::Test {
protected:
    fs::path conv() const { return tmp.path() / "conversations"; }
    fs::path archive() const { return conv() / "archive"; }
    fs::path bio() const { return tmp.path() / "memory" / "user_biography.md"; }
    fs::path state() const { return tmp.path() / "memory" / "processed_files.json"; }
    BiographyDistillerOptions options(const std::string& url) const {
        return {.conversations_dir = conv(),
                .archive_dir = archive(),
                .bio_file = bio(),
                .state_file = state(),
                .llama_base_url = url};
    }
    // One log with `turns` turns whose user text has `size` characters.
    void write_log(const std::string& day, int turns, std::size_t size = 40, const std::string& word = "tea") {
        std::string data;
        for (int i = 0; i < turns; ++i) {
            std::string user = "I like " + word + " " + std::to_string(i) + " ";
            while (user.size() < size) user += "x";
            data += memtest::log_line(day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2) + "_1000" +
                                          std::to_string(i % 10),
                                      {{"user", user}, {"assistant", "Noted."}});
        }
        testsupport::write_text(conv() / (day + "_training.jsonl"), data);
    }
    Json state_json() const { return json_text::parse(testsupport::read_text(state())); }
    testsupport::TempDir tmp;
};

TEST_F(DistillerTest, AppendsOneDatedSectionArchivesAndRecords) {
    write_log("2026-12-18", 2);
    write_log("2026-12-19", 1, 40, "coffee");
    testsupport::write_text(bio(), "# User Biography\n\n## 2026-12-01\n- Has a dog\n");
    FakeLlmServer llm;
    llm.set_model_id("test-model");
    llm.set_default(FakeLlmReply::text("Here is what I found:\n- Likes tea\n* Drinks coffee daily\n1. Likes tea\nNONE\n"));
    memtest::LogCapture logs;
    BiographyDistiller d(options(llm.base_url() + "/"));
    EXPECT_EQ(d.chat_url(), llm.chat_url());
    EXPECT_TRUE(d.run());
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(testsupport::read_text(bio()), "# User Biography\n\n## 2026-12-01\n- Has a dog\n\n## " + today() +
                                                 "\n- Likes tea\n- Drinks coffee daily\n");
    EXPECT_FALSE(fs::exists(conv() / "2026-12-18_training.jsonl"));
    EXPECT_TRUE(fs::exists(archive() / "2026-12-18_training.jsonl"));
    EXPECT_TRUE(fs::exists(archive() / "2026-12-19_training.jsonl"));
    Json st = state_json();
    EXPECT_TRUE(st["processed"].contains("2026-12-18_training.jsonl"));
    EXPECT_EQ(st["processed"]["2026-12-19_training.jsonl"]["md5"].get<std::string>().size(), 32u);

    auto reqs = llm.requests();
    ASSERT_EQ(reqs.size(), 1u);  // three small turns fit one batch
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    ASSERT_TRUE(reqs[0].json);
    const Json& body = *reqs[0].json;
    EXPECT_EQ(body["model"], "test-model");
    EXPECT_EQ(body["stream"], false);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["content"], BiographyDistiller::SYSTEM_PROMPT);
    std::string transcript = body["messages"][1]["content"];
    EXPECT_NE(transcript.find("User: I like tea 0"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("Assistant: Noted."), std::string::npos);
    EXPECT_NE(transcript.find("User: I like coffee 0"), std::string::npos);
    EXPECT_EQ(transcript.find("helpful assistant"), std::string::npos);  // no system prompt of the log

    EXPECT_FALSE(d.run());  // everything is processed now
    EXPECT_TRUE(logs.contains("INFO No new logs to process."));
}

TEST_F(DistillerTest, UnavailableServerTouchesNothing) {
    write_log("2026-12-18", 1);
    memtest::LogCapture logs;
    BiographyDistiller d(options("http://127.0.0.1:" + std::to_string(FakeLlmServer::closed_port())));
    EXPECT_FALSE(d.run());
    EXPECT_TRUE(logs.contains("ERROR LLM server unavailable. Aborting distillation."));
    EXPECT_TRUE(fs::exists(conv() / "2026-12-18_training.jsonl"));
    EXPECT_FALSE(fs::exists(bio()));
    EXPECT_FALSE(fs::exists(state()));
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(DistillerTest, LogsOfAFailedBatchStayForTheNextRun) {
    // 20 turns of about 275 characters per log, 21 turns per batch: three batches, the first
    // ending with the first turn of the second log, the second holding the rest of it and
    // the first turns of the third log.
    write_log("2026-12-17", 20, 250, "tea");
    write_log("2026-12-18", 20, 250, "guitar");
    write_log("2026-12-19", 20, 250, "madrid");
    FakeLlmServer llm;
    llm.push(FakeLlmReply::text("- Likes tea"));
    llm.push(FakeLlmReply::status_body(500, "{\"error\": \"boom\"}"));
    llm.push(FakeLlmReply::status_body(200, "{\"choices\": []}"));
    llm.set_default(FakeLlmReply::text("- Plays guitar"));
    memtest::LogCapture logs;
    BiographyDistiller d(options(llm.base_url()));
    EXPECT_FALSE(d.run());  // insights appended, but not every log could be archived
    // The third batch holds only turns of a log whose earlier turns failed: they wait.
    EXPECT_EQ(llm.requests().size(), 2u);
    EXPECT_TRUE(logs.contains("WARNING Batch 2/3 failed: HTTP 500"));
    EXPECT_TRUE(fs::exists(archive() / "2026-12-17_training.jsonl"));
    EXPECT_TRUE(fs::exists(conv() / "2026-12-18_training.jsonl"));
    EXPECT_TRUE(fs::exists(conv() / "2026-12-19_training.jsonl"));
    // The second log is remembered as far as it was distilled: its first turn.
    const std::string second = testsupport::read_text(conv() / "2026-12-18_training.jsonl");
    Json st = state_json();
    EXPECT_EQ(st["processed"].size(), 2u);
    EXPECT_EQ(st["processed"]["2026-12-18_training.jsonl"]["md5"],
              crypto::md5_hex(second.substr(0, second.find('\n') + 1)));
    EXPECT_FALSE(st["processed"].contains("2026-12-19_training.jsonl"));
    EXPECT_NE(testsupport::read_text(bio()).find("- Likes tea"), std::string::npos);

    EXPECT_FALSE(d.run());  // the next run starts after that turn, and fails again at once
    EXPECT_EQ(llm.requests().size(), 3u);
    EXPECT_TRUE(logs.contains("WARNING Batch 1/2 failed: reply without message content"));
    std::string transcript = (*llm.requests()[2].json)["messages"][1]["content"];
    EXPECT_EQ(transcript.find("I like guitar 0 "), std::string::npos) << "a turn distilled twice";
    EXPECT_NE(transcript.find("I like guitar 1 "), std::string::npos);

    EXPECT_TRUE(d.run());  // then picks the two others up
    EXPECT_EQ(llm.requests().size(), 5u);
    EXPECT_EQ(state_json()["processed"].size(), 3u);
    EXPECT_TRUE(list_conversation_logs(conv()).empty());
    // Every turn went into exactly one request that succeeded (the first, fourth and fifth).
    std::string all;
    for (std::size_t r : {0u, 3u, 4u}) all += (*llm.requests()[r].json)["messages"][1]["content"].get<std::string>();
    for (int i = 0; i < 20; ++i)
        for (const char* word : {"tea", "guitar", "madrid"})
            EXPECT_EQ(count_of(all, std::string("I like ") + word + " " + std::to_string(i) + " "), 1u) << word << i;
}

// The warning of a refused batch carries the start of the server's answer, on one line.
TEST_F(DistillerTest, ARefusedBatchIsLoggedWithTheStartOfTheAnswer) {
    const std::string peg =
        "{\"error\":{\"code\":500,\"message\":\"The model produced output that does not match the expected "
        "peg-native format\",\"type\":\"server_error\"}}";
    const std::string long_body = "Internal error: " + std::string(5000, 'x');
    struct Case {
        int status;
        std::string body;
        std::string line;  // the whole warning after "Batch 1/1 failed: "
    } cases[] = {
        {500, peg, "HTTP 500: " + peg},
        {500, "upstream failed\r\n\tat step 2\n\x1b[31mred\n", "HTTP 500: upstream failed at step 2 [31mred"},
        {503, long_body, "HTTP 503: " + long_body.substr(0, BiographyDistiller::FAILURE_BODY_CHARS)},
        {500, " \n ", "HTTP 500"},
        {502, "", "HTTP 502"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        FakeLlmServer llm;
        llm.push(FakeLlmReply::status_body(c.status, c.body));
        memtest::LogCapture logs;
        BiographyDistiller d({.conversations_dir = dir / "conversations",
                              .archive_dir = dir / "conversations" / "archive",
                              .bio_file = dir / "memory" / "user_biography.md",
                              .state_file = dir / "memory" / "processed_files.json",
                              .llama_base_url = llm.base_url()});
        testsupport::write_text(dir / "conversations" / "2026-12-18_training.jsonl",
                                memtest::log_line("20261218_100000", {{"user", "I like tea"}, {"assistant", "Noted."}}));
        EXPECT_FALSE(d.run());
        std::vector<std::string> failed;
        for (const auto& l : logs.lines())
            if (l.find("Batch 1/1 failed") != std::string::npos) failed.push_back(l);
        ASSERT_EQ(failed.size(), 1u) << c.body;
        EXPECT_EQ(failed[0], "WARNING Batch 1/1 failed: " + c.line);
        EXPECT_EQ(d.failed_batches, 1u);
        EXPECT_EQ(d.last_failure, c.line);
        EXPECT_TRUE(fs::exists(dir / "conversations" / "2026-12-18_training.jsonl"));
    }
}

// A server whose context is smaller than a batch: each refused batch is sent again in parts
// that fit, every turn reaches exactly one answered request, and a turn longer than the whole
// context is sent cut to its beginning.
TEST_F(DistillerTest, BatchesRefusedForTheirSizeAreSentAgainInPartsThatFit) {
    constexpr int LIMIT = 900;  // tokens; the fake counts four bytes to a token
    write_log("2026-12-16", 12, 300, "tea");
    write_log("2026-12-17", 12, 300, "cake");
    write_log("2026-12-18", 12, 300, "rain");
    const std::string huge = "I like chess " + std::string(1990, 'c');
    testsupport::write_text(conv() / "2026-12-19_training.jsonl",
                            memtest::log_line("20261219_100000", {{"user", huge}, {"assistant", std::string(1500, 'a')}}));
    FakeLlmServer llm;
    llm.set_context_limit(LIMIT);
    llm.set_default(FakeLlmReply::text("- Likes things"));
    memtest::LogCapture logs;
    BiographyDistiller d(options(llm.base_url()));
    EXPECT_TRUE(d.run()) << testing::PrintToString(logs.lines());
    EXPECT_GE(llm.refusals(), 1);
    EXPECT_EQ(d.failed_batches, 0u);
    EXPECT_TRUE(logs.contains("is too large for the server's context"));
    EXPECT_TRUE(logs.contains("WARNING A turn of 2026-12-19_training.jsonl is longer than the server's context holds"));

    std::map<std::string, int> answered;  // turn text -> answered requests holding it
    for (const auto& r : llm.requests()) {
        ASSERT_TRUE(r.json);
        if (FakeLlmServer::prompt_tokens(*r.json) > LIMIT) continue;
        const std::string prompt = (*r.json)["messages"][1]["content"];
        for (const std::string word : {"tea", "cake", "rain"})
            for (int i = 0; i < 12; ++i) answered["I like " + word + " " + std::to_string(i) + " "] += static_cast<int>(
                count_of(prompt, "I like " + word + " " + std::to_string(i) + " "));
        answered["chess"] += static_cast<int>(count_of(prompt, "I like chess "));
    }
    for (const auto& [turn, times] : answered) EXPECT_EQ(times, 1) << turn;
    EXPECT_EQ(answered.size(), 37u);
    for (const char* day : {"2026-12-16", "2026-12-17", "2026-12-18", "2026-12-19"})
        EXPECT_TRUE(fs::exists(archive() / (std::string(day) + "_training.jsonl"))) << day;
}

// A turn in Chinese (three bytes a character) longer than a batch holds: what is sent keeps
// its beginning cut between whole characters, and the warning counts those characters.
TEST_F(DistillerTest, ACutTurnInChineseIsCountedInCharacters) {
    std::string chinese;
    for (int i = 0; i < 700; ++i) chinese += "\xE6\x88\x91\xE5\x96\x9C\xE6\xAC\xA2\xE8\x8C\xB6";  // 我喜欢茶
    testsupport::write_text(conv() / "2026-12-19_training.jsonl",
                            memtest::log_line("20261219_100000", {{"user", chinese}, {"assistant", "Noted."}}));
    FakeLlmServer llm;
    llm.set_default(FakeLlmReply::text("- Likes tea"));
    memtest::LogCapture logs;
    EXPECT_TRUE(BiographyDistiller(options(llm.base_url())).run()) << testing::PrintToString(logs.lines());

    std::vector<std::string> warned;
    for (const auto& l : logs.lines())
        if (text::contains(l, "only its first")) warned.push_back(l);
    ASSERT_EQ(warned.size(), 1u) << "no turn was cut: the test shows nothing";
    const auto requests = llm.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& body = requests.front().json;
    ASSERT_TRUE(body);
    const std::string prompt = (*body)["messages"][1]["content"];
    EXPECT_TRUE(text::is_valid_utf8(prompt));
    const std::size_t from = prompt.find("User: "), to = prompt.rfind("...\n");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << prompt;
    const std::string kept = prompt.substr(from, to - from);
    EXPECT_GT(kept.size(), 2 * text::length(kept)) << "the kept beginning is mostly Chinese";
    EXPECT_EQ(warned.front(), "WARNING A turn of 2026-12-19_training.jsonl is longer than the server's context holds; "
                              "only its first " + std::to_string(text::length(kept)) + " characters are distilled.");
}

TEST_F(DistillerTest, BudgetAbandonsTheRunBeforeABatch) {
    write_log("2026-12-17", 20, 250);
    write_log("2026-12-18", 20, 250);
    write_log("2026-12-19", 20, 250);
    FakeLlmServer llm;
    llm.set_default(FakeLlmReply::text("- Likes tea"));
    double now = 1000;
    auto opts = options(llm.base_url());
    opts.clock = [&] { return now += 10; };  // every look at the clock: 10 s later
    memtest::LogCapture logs;
    BiographyDistiller d(opts);
    // Start 1010; batch checks at 1020 (left 15), 1030 (left 5), 1040: over.
    EXPECT_FALSE(d.run(25.0));
    EXPECT_TRUE(d.aborted);
    EXPECT_EQ(llm.requests().size(), 2u);
    EXPECT_TRUE(logs.contains("WARNING Distillation budget exceeded after 2/3 batches; abandoning inline run "
                              "(logs left unarchived for a later run)."));
    EXPECT_FALSE(fs::exists(bio()));
    EXPECT_FALSE(fs::exists(state()));
    EXPECT_FALSE(fs::exists(archive()));

    // A negative budget has run out before the first batch; 0 means no deadline.
    EXPECT_FALSE(d.run(-1.0));
    EXPECT_TRUE(logs.contains("budget exceeded after 0/3 batches"));
    EXPECT_EQ(llm.requests().size(), 2u);
    EXPECT_TRUE(d.run(0.0));
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(llm.requests().size(), 5u);
}

// An archive folder that takes no file (an immutable attribute): the log is distilled once and
// stays where it is, each run saying so; once the folder takes files again, the next run moves
// it without distilling it again.
TEST_F(DistillerTest, ALogTheArchiveCannotTakeIsDistilledOnceAndMovedLater) {
    write_log("2026-12-18", 2);
    const fs::path log = conv() / "2026-12-18_training.jsonl";
    fs::create_directories(archive());
    if (!testsupport::set_inode_flags(archive(), FS_IMMUTABLE_FL, true))
        GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
    testsupport::InodeFlagsGuard clear{archive(), FS_IMMUTABLE_FL};
    FakeLlmServer llm;
    llm.set_default(FakeLlmReply::text("- Likes tea\n- Has a cat"));
    memtest::LogCapture logs;
    auto stays = [&] {
        std::size_t n = 0;
        for (const auto& l : logs.lines())
            n += text::starts_with(l, "WARNING Could not archive 2026-12-18_training.jsonl (") &&
                 text::ends_with(l, "); it stays in the conversations folder and is not distilled again.");
        return n;
    };
    for (std::size_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        BiographyDistiller(options(llm.base_url())).run();
        EXPECT_EQ(stays(), run) << testing::PrintToString(logs.lines());
        EXPECT_EQ(llm.request_count(), 1u);
        EXPECT_EQ(count_of(testsupport::read_text(bio()), "- Likes tea\n"), 1u);
        EXPECT_TRUE(fs::exists(log));
        EXPECT_TRUE(fs::is_empty(archive()));
    }
    ASSERT_TRUE(testsupport::set_inode_flags(archive(), FS_IMMUTABLE_FL, false));
    BiographyDistiller(options(llm.base_url())).run();
    EXPECT_TRUE(logs.contains("INFO Archived 2026-12-18_training.jsonl, distilled by an earlier run."));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(fs::exists(archive() / "2026-12-18_training.jsonl"));
    EXPECT_EQ(llm.request_count(), 1u);
    EXPECT_FALSE(state_json()["processed"]["2026-12-18_training.jsonl"].contains("archived_as"));
}

TEST_F(DistillerTest, NothingExtractedStillMarksTheLogsProcessed) {
    write_log("2026-12-18", 1);
    FakeLlmServer llm;
    llm.set_default(FakeLlmReply::text("NONE"));
    memtest::LogCapture logs;
    EXPECT_FALSE(BiographyDistiller(options(llm.base_url())).run());
    EXPECT_TRUE(logs.contains("INFO No insights extracted."));
    EXPECT_FALSE(fs::exists(bio()));
    EXPECT_TRUE(fs::exists(archive() / "2026-12-18_training.jsonl"));
}

// A log whose last line was written only in part (a disk that filled mid-line, a writer
// killed) has the piece cut off under the log's lock, as the next append would: its whole
// turns are distilled and it is archived, a past day's log (never appended to again) as well.
TEST_F(DistillerTest, ALogEndingInAPartOfARecordHasThePieceCutOffAndIsArchived) {
    const std::string whole = memtest::log_line("20261218_100000", {{"user", "I like tea"}, {"assistant", "Noted."}});
    const std::string torn = memtest::log_line("20261218_100100", {{"user", "I like " + std::string(4000, 'x')}}).substr(0, 4096);
    struct Case {
        const char* name;
        std::string day;
        std::string before;
        std::string kept;
        std::size_t turns_sent;
    };
    const Case cases[] = {
        {"a past day, a whole turn before the piece", "2026-12-18", whole + torn, whole, 1},
        {"a past day, nothing but the piece", "2026-12-18", torn, "", 0},
        {"today, a whole turn before the piece", today(), whole + torn, whole, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path() / "memory");
        fs::remove_all(conv());
        const std::string name = c.day + "_training.jsonl";
        const fs::path log = conv() / name;
        testsupport::write_text(log, c.before);
        FakeLlmServer llm;
        llm.set_default(FakeLlmReply::text("- Likes tea"));
        std::size_t chats = 0;
        memtest::LogCapture logs;
        BiographyDistiller(options(llm.base_url())).run();
        for (const auto& r : llm.requests()) chats += r.path == "/v1/chat/completions";
        EXPECT_EQ(chats, c.turns_sent);
        EXPECT_TRUE(logs.contains("Cut the unfinished last line (" + std::to_string(torn.size()) +
                                  " bytes, not a whole record) off " + name))
            << testing::PrintToString(logs.lines());
        EXPECT_FALSE(logs.contains("Not archiving"));
        EXPECT_FALSE(fs::exists(log));
        ASSERT_TRUE(fs::exists(archive() / name)) << testing::PrintToString(logs.lines());
        EXPECT_EQ(testsupport::read_text(archive() / name), c.kept);
    }
}

TEST_F(DistillerTest, SameNameLaterTheSameDayIsDistilledAndArchivedBeside) {
    write_log("2026-12-18", 1, 40, "tea");
    FakeLlmServer llm;
    llm.push(FakeLlmReply::text("- Likes tea"));
    llm.set_default(FakeLlmReply::text("- Likes coffee"));
    ASSERT_TRUE(BiographyDistiller(options(llm.base_url())).run());
    // zandrel-core starts again on the same day and logs a new file of the same name; one
    // damaged line and CRLF line ends must not stop it.
    std::string data = memtest::log_line("20261218_200000", {{"user", "I like coffee"}, {"assistant", "Ok."}});
    data.insert(data.size() - 1, "\r");
    testsupport::write_text(conv() / "2026-12-18_training.jsonl", "{oops\r\n" + data);
    memtest::LogCapture logs;
    ASSERT_TRUE(BiographyDistiller(options(llm.base_url())).run());
    EXPECT_TRUE(logs.contains("DEBUG Distiller: skipped a line that is not JSON (2026-12-18_training.jsonl, line 1)"));
    EXPECT_TRUE(fs::exists(archive() / "2026-12-18_training.jsonl"));
    EXPECT_TRUE(fs::exists(archive() / "2026-12-18-2_training.jsonl"));
    EXPECT_NE(testsupport::read_text(archive() / "2026-12-18-2_training.jsonl").find("I like coffee"), std::string::npos);
    std::string b = testsupport::read_text(bio());
    EXPECT_NE(b.find("- Likes tea"), std::string::npos);
    EXPECT_NE(b.find("- Likes coffee"), std::string::npos);
    ASSERT_EQ(llm.requests().size(), 2u);
    std::string transcript = (*llm.requests()[1].json)["messages"][1]["content"];
    EXPECT_NE(transcript.find("User: I like coffee\nAssistant: Ok."), std::string::npos);
}


// Another program in the middle of its read-modify-write holds the lock: the run waits for
// it, then builds on what that program wrote instead of on what it read before.
TEST_F(DistillerTest, WriteStepWaitsForTheLockAndKeepsTheOtherProgramsWork) {
    write_log("2026-12-18", 1);
    testsupport::write_text(bio(), "# User Biography\n");
    FakeLlmServer llm;
    llm.set_default(FakeLlmReply::text("- Likes tea"));
    BiographyDistiller d(options(llm.base_url()));
    auto held = std::make_unique<fs_util::FileLock>(d.lock_path());
    bool result = false;
    std::thread run([&] { result = d.run(); });
    const bool waited = testsupport::wait_for_flock_waiter(d.lock_path());
    testsupport::write_text(bio(), "# User Biography\n\n## 2026-12-01\n- Has a dog\n");
    testsupport::write_text(state(), R"({"processed": {"2026-12-01_training.jsonl": {"md5": "m", "processed_at": "t"}}})");
    held.reset();
    run.join();
    ASSERT_TRUE(waited) << "the run never waited for the lock";
    EXPECT_TRUE(result);
    EXPECT_EQ(testsupport::read_text(bio()),
              "# User Biography\n\n## 2026-12-01\n- Has a dog\n\n## " + today() + "\n- Likes tea\n");
    Json st = state_json();
    EXPECT_TRUE(st["processed"].contains("2026-12-01_training.jsonl"));
    EXPECT_TRUE(st["processed"].contains("2026-12-18_training.jsonl"));
}

// Two programs distilling their own logs into one memory folder at the same time: both dated
// sections and both records survive, whichever finishes first.
TEST_F(DistillerTest, TwoRunsFinishingTogetherLoseNothing) {
    FakeLlmServer llm;
    llm.set_default(FakeLlmReply::text("- Likes tea"));
    for (int round = 0; round < 10; ++round) {
        const std::string day_a = "2026-11-" + std::to_string(10 + round);
        const std::string day_b = "2026-10-" + std::to_string(10 + round);
        write_log(day_a, 1);
        BiographyDistillerOptions other = options(llm.base_url());
        other.conversations_dir = tmp.path() / "other";
        other.archive_dir = other.conversations_dir / "archive";
        testsupport::write_text(other.conversations_dir / (day_b + "_training.jsonl"),
                                memtest::log_line("20261010_100000", {{"user", "I like tea"}, {"assistant", "Ok."}}));
        BiographyDistiller a(options(llm.base_url()));
        BiographyDistiller b(other);
        bool ra = false, rb = false;
        std::thread ta([&] { ra = a.run(); });
        std::thread tb([&] { rb = b.run(); });
        ta.join();
        tb.join();
        EXPECT_TRUE(ra && rb) << "round " << round;
        EXPECT_EQ(count_of(testsupport::read_text(bio()), "\n## " + today() + "\n"), 2u * (round + 1)) << round;
        Json st = state_json();
        EXPECT_TRUE(st["processed"].contains(day_a + "_training.jsonl")) << round;
        EXPECT_TRUE(st["processed"].contains(day_b + "_training.jsonl")) << round;
    }
}

// A biography or list write killed mid-way leaves its temporary sibling: the next run sweeps
// it once it holds the lock, and leaves other files alone.
TEST_F(DistillerTest, TheNextRunSweepsTemporariesOfKilledWrites) {
    write_log("2026-12-18", 1);
    const fs::path swept[] = {bio().string() + ".tmp-a1B2c3", state().string() + ".tmp-Zz9Yy8"};
    const fs::path kept[] = {bio().string() + ".tmp-toolong", tmp.path() / "memory" / "notes.md.tmp-a1B2c3"};
    for (const auto& p : swept) testsupport::write_text(p, "# User Biog");
    for (const auto& p : kept) testsupport::write_text(p, "keep");
    FakeLlmServer llm;
    llm.set_default(FakeLlmReply::text("- Likes tea"));
    EXPECT_TRUE(BiographyDistiller(options(llm.base_url())).run());
    for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// The distillers as the separate programs they are (tallowmere, the assistant at shutdown).
class DistillerProgramsTest : public DistillerTest {
protected:
    process::Child start_distiller(const std::string& url, const std::string& hook = "") const {
        process::SpawnOptions o;
        o.stdout_mode = "pipe";
        if (!hook.empty()) o.env_overrides[BiographyDistiller::TEST_HOOK_ENV] = hook;
        return process::spawn({DISTILLER_PROGRAM, conv().string(), archive().string(), bio().string(),
                               state().string(), url},
                              o);
    }
    // What the program printed once it ended.
    static std::string result_of(process::Child& child) {
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        child.wait(std::chrono::seconds(60));
        return out;
    }
    static bool wait_for_requests(const FakeLlmServer& llm, std::size_t n) {
        for (int i = 0; i < 3000 && llm.request_count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return llm.request_count() >= n;
    }
    std::string line(const std::string& ts, const std::string& user) const {
        std::string l = memtest::log_line(ts, {{"user", user}, {"assistant", "Noted."}});
        l.pop_back();  // the append adds the line end
        return l;
    }
};

// The assistant logs a turn while tallowmere waits for its answer: that log is not archived
// by this run, and the next run distils the new turn alone.
TEST_F(DistillerProgramsTest, ATurnLoggedWhileADistillationWaitsReachesTheNextRunAlone) {
    const fs::path log = conv() / "2026-12-18_training.jsonl";
    fs::create_directories(conv());
    fs_util::append_line(log, line("20261218_100000", "I like green tea"));
    FakeLlmServer llm;
    FakeLlmReply held = FakeLlmReply::text("- Likes green tea");
    held.hold = true;
    llm.push(held);
    llm.set_default(FakeLlmReply::text("- Has a cat called Whiskers"));

    auto first = start_distiller(llm.base_url());
    ASSERT_TRUE(wait_for_requests(llm, 1));
    fs_util::append_line(log, line("20261218_100100", "My cat is called Whiskers"));
    llm.release_stalls();
    EXPECT_EQ(result_of(first), "result 0 aborted 0\n");
    EXPECT_TRUE(fs::exists(log));
    EXPECT_FALSE(fs::exists(archive() / "2026-12-18_training.jsonl"));

    auto second = start_distiller(llm.base_url());
    EXPECT_EQ(result_of(second), "result 1 aborted 0\n");
    ASSERT_EQ(llm.requests().size(), 2u);
    std::string transcript = (*llm.requests()[1].json)["messages"][1]["content"];
    EXPECT_NE(transcript.find("User: My cat is called Whiskers"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("green tea"), std::string::npos) << transcript;
    const std::string archived = testsupport::read_text(archive() / "2026-12-18_training.jsonl");
    EXPECT_NE(archived.find("I like green tea"), std::string::npos);
    EXPECT_NE(archived.find("My cat is called Whiskers"), std::string::npos);
    EXPECT_FALSE(fs::exists(log));
    const std::string b = testsupport::read_text(bio());
    EXPECT_EQ(count_of(b, "- Likes green tea\n"), 1u) << b;
    EXPECT_EQ(count_of(b, "- Has a cat called Whiskers\n"), 1u) << b;
    EXPECT_EQ(state_json()["processed"]["2026-12-18_training.jsonl"]["md5"], crypto::md5_hex(archived));
}

// The nightly run and a shutdown hand-off started together over the same logs: each turn is
// distilled once, each insight written once, each log archived once.
TEST_F(DistillerProgramsTest, TwoDistillersStartedTogetherDistilEveryTurnOnce) {
    write_log("2026-12-17", 3, 40, "tea");
    write_log("2026-12-18", 3, 40, "chess");
    FakeLlmServer llm;
    FakeLlmReply held = FakeLlmReply::text("- Likes tea\n- Plays chess");
    held.hold = true;
    llm.set_default(held);
    auto a = start_distiller(llm.base_url());
    auto b = start_distiller(llm.base_url());
    // Both under way: one waits for its answer, the other for it (or for its own answer).
    ASSERT_TRUE(wait_for_requests(llm, 1));
    const fs::path lock = BiographyDistiller(options(llm.base_url())).lock_path();
    bool second_waits = false;
    for (int i = 0; i < 3000 && !second_waits; ++i) {
        second_waits = llm.request_count() >= 2 || testsupport::wait_for_flock_waiter(lock, std::chrono::milliseconds(0));
        if (!second_waits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    llm.release_stalls();
    std::string results = result_of(a) + result_of(b);
    ASSERT_TRUE(second_waits);
    EXPECT_NE(results.find("result 1 aborted 0\n"), std::string::npos) << results;
    const std::string text = testsupport::read_text(bio());
    EXPECT_EQ(count_of(text, "\n## "), 1u) << text;
    EXPECT_EQ(count_of(text, "- Likes tea\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "- Plays chess\n"), 1u) << text;
    std::string sent;
    for (const auto& r : llm.requests()) sent += (*r.json)["messages"][1]["content"].get<std::string>();
    for (int i = 0; i < 3; ++i)
        for (const char* word : {"tea", "chess"})
            EXPECT_EQ(count_of(sent, std::string("I like ") + word + " " + std::to_string(i) + " "), 1u) << word << i;
    EXPECT_TRUE(list_conversation_logs(conv()).empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(archive()), fs::directory_iterator()), 2);
    EXPECT_EQ(state_json()["processed"].size(), 2u);
}


// Killed at each step of its commit, one run or two in a row: the next run completes what
// reached the biography and redoes what did not, so the insight is written once, the log
// archived once and its turn sent again only when its insight was not yet written.
TEST_F(DistillerProgramsTest, AKillAtAnyStepOfTheCommitLeavesEachInsightOnceAndEachTurnOnce) {
    struct Case {
        std::vector<std::string> kills;  // one per killed run, in order
        std::size_t requests;            // chat requests over all runs
    } cases[] = {
        {{"begin"}, 2},    {{"pending"}, 2},  {{"appended"}, 1},
        {{"moved"}, 1},    {{"recorded"}, 1}, {{"appended", "resume-moved"}, 1},
        {{"moved", "resume-recorded"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.kills));
        fs::remove_all(tmp.path() / "conversations");
        fs::remove_all(tmp.path() / "memory");
        write_log("2026-12-18", 2);
        testsupport::write_text(bio(), "# User Biography\n\n## 2026-12-01\n- Has a dog\n");
        const std::string distilled = testsupport::read_text(conv() / "2026-12-18_training.jsonl");
        FakeLlmServer llm;
        llm.set_default(FakeLlmReply::text("- Likes tea"));
        for (const auto& step : c.kills) {
            auto killed = start_distiller(llm.base_url(), step + ":kill");
            EXPECT_EQ(killed.wait(std::chrono::seconds(60)), 128 + SIGKILL) << step;
        }
        auto next = start_distiller(llm.base_url());
        const std::string result = result_of(next);
        // Distilled again only when the insight had not been written.
        EXPECT_EQ(result, c.requests == 1 ? "result 0 aborted 0\n" : "result 1 aborted 0\n");
        auto after = start_distiller(llm.base_url());
        EXPECT_EQ(result_of(after), "result 0 aborted 0\n");

        EXPECT_EQ(llm.request_count(), c.requests);
        const std::string b = testsupport::read_text(bio());
        EXPECT_EQ(count_of(b, "- Likes tea\n"), 1u) << b;
        EXPECT_EQ(count_of(b, "- Has a dog\n"), 1u) << b;
        EXPECT_TRUE(list_conversation_logs(conv()).empty());
        ASSERT_EQ(std::distance(fs::directory_iterator(archive()), fs::directory_iterator()), 1);
        EXPECT_EQ(testsupport::read_text(archive() / "2026-12-18_training.jsonl"), distilled);
        EXPECT_EQ(state_json()["processed"]["2026-12-18_training.jsonl"]["md5"], crypto::md5_hex(distilled));
        EXPECT_FALSE(fs::exists(BiographyDistiller(options(llm.base_url())).pending_path()));
    }
}

// The assistant logs on after a kill that left the commit half done: a log that grew is
// remembered as far as it was distilled, a new log of the archived one's name counts as new,
// and the next run distils only the turns logged since.
TEST_F(DistillerProgramsTest, TurnsLoggedAfterAKilledCommitAreDistilledAlone) {
    const fs::path first = conv() / "2026-12-17_training.jsonl";
    const fs::path second = conv() / "2026-12-18_training.jsonl";
    fs::create_directories(conv());
    fs_util::append_line(first, line("20261217_100000", "I like green tea"));
    fs_util::append_line(second, line("20261218_100000", "I play chess"));
    FakeLlmServer llm;
    llm.push(FakeLlmReply::text("- Likes green tea\n- Plays chess"));
    llm.set_default(FakeLlmReply::text("- Has a cat called Whiskers\n- Lives in Madrid"));

    // Killed once the first log is moved: the second is still in place.
    auto killed = start_distiller(llm.base_url(), "moved:kill");
    ASSERT_EQ(killed.wait(std::chrono::seconds(60)), 128 + SIGKILL);
    ASSERT_FALSE(fs::exists(first));
    ASSERT_TRUE(fs::exists(second));
    fs_util::append_line(first, line("20261217_200000", "I live in Madrid"));            // a new log of that name
    fs_util::append_line(second, line("20261218_200000", "My cat is called Whiskers"));  // grown

    auto next = start_distiller(llm.base_url());
    EXPECT_EQ(result_of(next), "result 1 aborted 0\n");
    ASSERT_EQ(llm.requests().size(), 2u);
    const std::string transcript = (*llm.requests()[1].json)["messages"][1]["content"];
    EXPECT_NE(transcript.find("User: I live in Madrid"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("User: My cat is called Whiskers"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("green tea"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("chess"), std::string::npos) << transcript;
    const std::string b = testsupport::read_text(bio());
    for (const char* insight : {"- Likes green tea\n", "- Plays chess\n", "- Has a cat called Whiskers\n",
                                "- Lives in Madrid\n"})
        EXPECT_EQ(count_of(b, insight), 1u) << insight << b;
    EXPECT_TRUE(list_conversation_logs(conv()).empty());
    EXPECT_TRUE(fs::exists(archive() / "2026-12-17_training.jsonl"));
    EXPECT_TRUE(fs::exists(archive() / "2026-12-17-2_training.jsonl"));
    EXPECT_NE(testsupport::read_text(archive() / "2026-12-18_training.jsonl").find("Whiskers"), std::string::npos);
}

// A log only partly distilled (its later batch failed) keeps its distilled beginning through a
// kill after the append: the next run sends only the turns after it.
TEST_F(DistillerProgramsTest, APartlyDistilledLogKeepsItsBeginningThroughAKilledCommit) {
    write_log("2026-12-18", 40, 250, "guitar");  // two batches: turns 0-20, then 21-39
    FakeLlmServer llm;
    llm.push(FakeLlmReply::text("- Plays guitar"));
    llm.push(FakeLlmReply::status_body(500, "{\"error\": \"boom\"}"));
    llm.set_default(FakeLlmReply::text("- Plays guitar in a band"));
    auto killed = start_distiller(llm.base_url(), "appended:kill");
    ASSERT_EQ(killed.wait(std::chrono::seconds(60)), 128 + SIGKILL);
    auto next = start_distiller(llm.base_url());
    EXPECT_EQ(result_of(next), "result 1 aborted 0\n");

    ASSERT_EQ(llm.requests().size(), 3u);
    std::string sent;  // what reached the two requests that succeeded
    for (std::size_t r : {0u, 2u}) sent += (*llm.requests()[r].json)["messages"][1]["content"].get<std::string>();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(count_of(sent, "I like guitar " + std::to_string(i) + " "), 1u) << i;
    const std::string b = testsupport::read_text(bio());
    EXPECT_EQ(count_of(b, "- Plays guitar\n"), 1u) << b;
    EXPECT_EQ(count_of(b, "- Plays guitar in a band\n"), 1u) << b;
    EXPECT_TRUE(fs::exists(archive() / "2026-12-18_training.jsonl"));
}

// A stop before the run, while it waits for the memory folder or for an answer abandons it as
// a deadline does; a stop once the commit has begun lets the commit finish.
TEST_F(DistillerTest, AStopAbandonsTheRunUntilItsCommitBegins) {
    write_log("2026-12-18", 1);
    FakeLlmServer llm;
    FakeLlmReply held = FakeLlmReply::text("- never");
    held.hold = true;
    llm.push(held);
    llm.set_default(FakeLlmReply::text("- Likes tea"));
    memtest::LogCapture logs;
    auto untouched = [&] {
        EXPECT_FALSE(fs::exists(bio()));
        EXPECT_FALSE(fs::exists(state()));
        EXPECT_TRUE(fs::exists(conv() / "2026-12-18_training.jsonl"));
    };
    {
        std::stop_source stop;
        stop.request_stop();
        auto opts = options(llm.base_url());
        opts.stop = stop.get_token();
        BiographyDistiller d(opts);
        EXPECT_FALSE(d.run());
        EXPECT_TRUE(d.aborted);
        EXPECT_EQ(llm.request_count(), 0u);
        untouched();
    }
    const std::string stopped = "WARNING Distillation stopped by a stop request; abandoning the run (logs left "
                                "unarchived for a later run).";
    EXPECT_TRUE(logs.contains(stopped));
    for (bool while_locked_out : {true, false}) {
        SCOPED_TRACE(while_locked_out ? "waiting for the lock" : "waiting for the answer");
        std::stop_source stop;
        auto opts = options(llm.base_url());
        opts.stop = stop.get_token();
        BiographyDistiller d(opts);
        auto other = while_locked_out ? std::make_unique<fs_util::FileLock>(d.lock_path()) : nullptr;
        bool result = true;
        std::thread run([&] { result = d.run(); });
        if (while_locked_out) {
            // A run that may stop polls for the lock, so there is no waiter to see: whenever
            // the stop comes, the lock is never released to it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else {
            for (int i = 0; i < 3000 && llm.request_count() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(llm.request_count(), 1u);
        }
        const auto asked = std::chrono::steady_clock::now();
        stop.request_stop();
        run.join();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
        EXPECT_FALSE(result);
        EXPECT_TRUE(d.aborted);
        untouched();
    }
    // Paused in the commit, after the biography's append: the stop changes nothing.
    const fs::path resume = tmp.path() / "resume";
    ::setenv(BiographyDistiller::TEST_HOOK_ENV, ("appended:pause:" + resume.string()).c_str(), 1);
    std::stop_source stop;
    auto opts = options(llm.base_url());
    opts.stop = stop.get_token();
    BiographyDistiller d(opts);
    bool result = false;
    std::thread run([&] { result = d.run(); });
    for (int i = 0; i < 3000 && !logs.contains("Distiller test hook: paused at appended."); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
    testsupport::write_text(resume, "");
    run.join();
    ::unsetenv(BiographyDistiller::TEST_HOOK_ENV);
    ASSERT_TRUE(logs.contains("Distiller test hook: paused at appended."));
    EXPECT_TRUE(result);
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(count_of(testsupport::read_text(bio()), "- Likes tea\n"), 1u);
    EXPECT_TRUE(fs::exists(archive() / "2026-12-18_training.jsonl"));
    EXPECT_FALSE(fs::exists(d.pending_path()));
}

// A record the next run cannot read, or one whose section never reached the biography, is
// dropped: its logs are distilled again, nothing is recorded from it.
TEST_F(DistillerTest, ARecordOfAnUnfinishedCommitIsDroppedWhenItsSectionIsNotInTheBiography) {
    FakeLlmServer llm;
    llm.set_default(FakeLlmReply::text("- Likes tea"));
    const std::string records[] = {
        "{\"section\": ",
        R"({"section": "## 2026-12-01\n- Likes tea\n", "insights": 1, "bio_md5_before": "x", "bio_md5_after": "y",
            "archive_dir": "ARCHIVE", "logs": [{"path": "LOG", "archive": true, "md5": "MD5", "size": 1,
            "recorded_md5": "MD5"}]})",
    };
    for (const std::string& raw : records) {
        fs::remove_all(tmp.path() / "conversations");
        fs::remove_all(tmp.path() / "memory");
        write_log("2026-12-18", 1);
        const fs::path log = conv() / "2026-12-18_training.jsonl";
        std::string record = text::replace_all(raw, "ARCHIVE", archive().string());
        record = text::replace_all(record, "LOG", log.string());
        record = text::replace_all(record, "MD5", crypto::md5_hex(testsupport::read_text(log)));
        testsupport::write_text(bio(), "# User Biography\n");
        BiographyDistiller d(options(llm.base_url()));
        testsupport::write_text(d.pending_path(), record);
        memtest::LogCapture logs;
        EXPECT_TRUE(d.run());
        EXPECT_EQ(count_of(testsupport::read_text(bio()), "- Likes tea\n"), 1u);
        EXPECT_TRUE(fs::exists(archive() / "2026-12-18_training.jsonl"));
        EXPECT_FALSE(fs::exists(d.pending_path()));
        EXPECT_TRUE(logs.contains("Unreadable record of an interrupted distillation") ||
                    logs.contains("An interrupted distillation had not written the biography"));
    }
    EXPECT_EQ(llm.request_count(), 2u);
}

// A record is acted on only for logs directly in the conversations folder and only with the
// archive this run uses: one naming any other file, even with its right digest and size, or
// another archive, is dropped with a warning and moves nothing; a proper one still completes.
TEST_F(DistillerTest, ARecordNamingFilesNotItsOwnIsDroppedAndMovesNothing) {
    const fs::path home = tmp.path() / "home";
    const fs::path notes = home / "notes.txt";
    const fs::path look_alike = home / "2026-12-17_training.jsonl";
    const fs::path elsewhere = home / "elsewhere";
    const fs::path own_log = conv() / "2026-12-18_training.jsonl";
    struct Case {
        const char* name;
        std::function<fs::path()> log;  // makes what the record names, returns its path
        fs::path archive;
    } cases[] = {
        {"a file outside", [&] { return notes; }, archive()},
        {"a log-named file outside", [&] { return look_alike; }, archive()},
        {"a path with ..", [&] { return conv() / ".." / "home" / look_alike.filename(); }, archive()},
        {"a link in the folder leading out",
         [&] {
             fs::create_symlink(notes, conv() / "2026-12-16_training.jsonl");
             return conv() / "2026-12-16_training.jsonl";
         },
         archive()},
        {"a folder link in the folder leading out",
         [&] {
             fs::create_directory_symlink(home, conv() / "linked");
             return conv() / "linked" / look_alike.filename();
         },
         archive()},
        {"its own log with an archive elsewhere", [&] { return own_log; }, elsewhere},
    };
    auto fresh = [&] {
        for (const fs::path& dir : {conv(), bio().parent_path(), home}) fs::remove_all(dir);
    };
    FakeLlmServer llm;
    llm.set_default(FakeLlmReply::text("- Likes tea"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        write_log("2026-12-18", 1);
        testsupport::write_text(notes, "the user's own notes\n");
        testsupport::write_text(look_alike, "{\"not\": \"a log of this folder\"}\n");
        const fs::path named = c.log();
        const std::string bytes = testsupport::read_text(named);
        const Json record = {{"section", ""},        {"insights", 0},
                             {"bio_md5_before", ""}, {"bio_md5_after", ""},
                             {"archive_dir", c.archive.string()},
                             {"logs", Json::array({{{"path", named.string()}, {"archive", true},
                                                    {"md5", crypto::md5_hex(bytes)}, {"size", bytes.size()},
                                                    {"recorded_md5", ""}}})}};
        BiographyDistiller d(options(llm.base_url()));
        testsupport::write_text(d.pending_path(), json_text::dumps(record));
        memtest::LogCapture logs;
        d.run();
        EXPECT_TRUE(logs.contains("WARNING Record of an interrupted distillation names files outside the "
                                  "conversations folder or its archive; dropped"))
            << testing::PrintToString(logs.lines());
        EXPECT_FALSE(logs.contains("Completed an interrupted distillation"));
        EXPECT_FALSE(fs::exists(d.pending_path()));
        EXPECT_EQ(fs_util::try_read_file(notes).value_or("(gone)"), "the user's own notes\n");
        EXPECT_EQ(fs_util::try_read_file(look_alike).value_or("(gone)"), "{\"not\": \"a log of this folder\"}\n");
        EXPECT_FALSE(fs::exists(elsewhere));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(archive(), ec))
            EXPECT_TRUE(is_conversation_log_name(e.path().filename().string()) &&
                        e.path().filename() != look_alike.filename())
                << e.path();
    }

    // The same record naming its own log and archive completes: moved, recorded, not sent again.
    fresh();
    write_log("2026-12-18", 1);
    const std::string bytes = testsupport::read_text(own_log);
    const Json record = {{"section", ""},        {"insights", 0},
                         {"bio_md5_before", ""}, {"bio_md5_after", ""},
                         {"archive_dir", fs::absolute(archive()).string()},
                         {"logs", Json::array({{{"path", fs::absolute(own_log).string()}, {"archive", true},
                                                {"md5", crypto::md5_hex(bytes)}, {"size", bytes.size()},
                                                {"recorded_md5", ""}}})}};
    BiographyDistiller d(options(llm.base_url()));
    testsupport::write_text(d.pending_path(), json_text::dumps(record));
    memtest::LogCapture logs;
    const std::size_t asked = llm.request_count();
    EXPECT_FALSE(d.run());
    EXPECT_TRUE(logs.contains("INFO Completed an interrupted distillation (1 log(s) archived now)."))
        << testing::PrintToString(logs.lines());
    EXPECT_EQ(testsupport::read_text(archive() / own_log.filename()), bytes);
    EXPECT_FALSE(fs::exists(own_log));
    EXPECT_EQ(state_json()["processed"][own_log.filename().string()]["md5"], crypto::md5_hex(bytes));
    EXPECT_EQ(llm.request_count(), asked);
    EXPECT_FALSE(fs::exists(d.pending_path()));
}

}  // namespace
