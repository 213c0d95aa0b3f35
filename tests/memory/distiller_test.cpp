#include "memory/biography_distiller.h"
#include "memory/conversation_log.h"
#include "fakes/fake_llm_server.h"
#include "memtest_util.h"

#include "platform/fs_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace zandrel_memory;
using fakes::FakeLlmReply;
using fakes::FakeLlmServer;

namespace {

namespace fs = std::filesystem;

std::string today() { return clock_util::strftime_local("%Y-%m-%d"); }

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
    // 20 turns of about 275 characters per log, 21 turns per batch: three batches, the
    // second and third holding the turns of the second and third logs.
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
    EXPECT_EQ(llm.requests().size(), 3u);
    EXPECT_TRUE(logs.contains("WARNING Batch 2/3 failed: HTTP 500"));
    EXPECT_TRUE(logs.contains("WARNING Batch 3/3 failed: reply without message content"));
    EXPECT_TRUE(fs::exists(archive() / "2026-12-17_training.jsonl"));
    EXPECT_TRUE(fs::exists(conv() / "2026-12-18_training.jsonl"));
    EXPECT_TRUE(fs::exists(conv() / "2026-12-19_training.jsonl"));
    EXPECT_EQ(state_json()["processed"].size(), 1u);
    EXPECT_NE(testsupport::read_text(bio()).find("- Likes tea"), std::string::npos);

    EXPECT_TRUE(d.run());  // the next run picks the two others up
    EXPECT_EQ(llm.requests().size(), 5u);
    EXPECT_EQ(state_json()["processed"].size(), 3u);
    EXPECT_TRUE(list_conversation_logs(conv()).empty());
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

// True once /proc/locks shows someone blocked on the flock of `file` (false after 30 s).
bool wait_for_flock_waiter(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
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
    const bool waited = wait_for_flock_waiter(d.lock_path());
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

}  // namespace
