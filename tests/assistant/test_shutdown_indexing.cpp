// Memory indexing at shutdown: the inline distillation through the scripted LLM server (its
// budget included), the inline embedding with the committed test embedder, and the
// background fallback, whose program is a recording stand-in started for real.
#include "assistant/shutdown_indexing.h"
#include "fakes/fake_llm_server.h"
#include "memory/vector_store.h"
#include "platform/fs_util.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
using testsupport::write_text;
using zandrel_shutdown_indexing::find_indexer_program;

fs::path memory_data() { return testsupport::source_dir() / "tests" / "data" / "memory"; }
// Stands in for the indexer. It writes what it was started with (arguments, session, open
// descriptors, environment) to a .record file beside itself.
fs::path recording_program() { return testsupport::binary_dir() / "tests" / "recording_program"; }

// Compares whole lines, so the messages expected below have to match to the last character.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ShutdownIndexingTest : public ::testing::Test {
protected:
    // Must stay ahead of the paths below: members are initialised in the order they are declared,
    // and each path is built from this folder.
    testsupport::TempDir tmp;
    fs::path install = tmp / "install";
    fs::path documents = tmp / "Documents";
    fs::path user_root = documents / "KELVA-AI";
    fs::path conversations = user_root / "conversations";
    fs::path bio = user_root / "memory" / "user_biography.md";
    fakes::FakeLlmServer llm;
    zandrel_config::ConfigRecord config;
    // These collect what the indexing passes to its info, debug and speech callbacks. Errors go to
    // the named logger instead and are captured in records.
    std::vector<std::string> infos, debugs, spoken;
    testsupport::LogCapture records{"Zandrel.ShutdownTest"};

    // Puts the recording program where the indexer is looked up first, and queues the single reply
    // that a distillation receives.
    void SetUp() override {
        fs::create_directories(install / "indexer");
        fs::copy_file(recording_program(), install / "indexer" / "tallowmere");
        llm.push(fakes::FakeLlmReply::text("- Likes green tea"));
    }

    void add_conversation() {
        write_text(conversations / "2026-12-20_training.jsonl",
                   "{\"timestamp\": \"20261220_190000\", \"context\": [{\"role\": \"system\", \"content\": \"Hi\"}, "
                   "{\"role\": \"user\", \"content\": \"I love green tea.\"}, {\"role\": \"assistant\", \"content\": "
                   "\"Nice.\"}]}\n");
    }

    // The embedder is configured unless a test asks otherwise, so that embedding works and only
    // the part under test goes wrong.
    void configure(const std::string& yaml, bool with_embedder = true) {
        std::string text = yaml;
        if (with_embedder)
            text += "embedding_model_path: " + (memory_data() / "model.onnx").string() +
                    "\nembedding_tokenizer_path: " + (memory_data() / "tokenizer.json").string() + "\n";
        // The text is empty only when no settings and no embedder are wanted; an empty mapping is
        // loaded then.
        config.load_text(text.empty() ? "{}" : text);
    }

    // Runs the shutdown indexing to its end on the calling thread. The background program, if one
    // is started, outlives the call, so its effects have to be waited for separately.
    void run(std::optional<std::string> llm_url = std::nullopt, std::optional<fs::path> script_dir = std::nullopt,
             std::stop_token stop = {}) {
        zandrel_shutdown_indexing::kick_off_indexer({.config = config,
                                                     .user_root = user_root,
                                                     .documents_dir = documents,
                                                     .conversations_dir = conversations,
                                                     .script_dir = script_dir.value_or(install),
                                                     .llm_primary = llm_url.value_or(llm.base_url()),
                                                     .log = [this](const std::string& m) { infos.push_back(m); },
                                                     .logd = [this](const std::string& m) { debugs.push_back(m); },
                                                     .logger = &logging::get_logger("Zandrel.ShutdownTest"),
                                                     .speak = [this](const std::string& t) { spoken.push_back(t); },
                                                     .stop = stop});
    }

    bool started_in_background() const {
        return has(infos, "Memory indexer started in the background \u2014 saving this conversation to memory "
                          "(distilling + embedding).");
    }

    // A biography of one date to embed, and the (empty) vector store folder it goes to.
    fs::path store_with_a_biography() {
        configure("");
        write_text(bio, "# User Biography\n\n## 2026-12-01\n- Likes cycling\n");
        const fs::path store = user_root / "vector_db";
        // The folder is created beforehand so that a test can take the store's lock in it before
        // the shutdown starts.
        fs::create_directories(store);
        return store;
    }

    // Whether the embedding came to wait for another writer of the store (60 s at most).
    static bool waits_for_the_store(const testsupport::LogCapture& memory_log, const fs::path& store) {
        const std::string waiting =
            "Waiting for another writer of the vector store in " + store.string() + " to finish.";
        // The message is logged from the thread that runs the shutdown, so it is polled for.
        return testsupport::eventually([&] { return has(memory_log.messages(logging::INFO), waiting); },
                                       std::chrono::seconds(60));
    }

    // What the background program recorded (it runs detached; wait for its record).
    std::vector<std::string> record() const {
        fs::path p = install / "indexer" / "tallowmere.record";
        // Waits up to 1200 times 50 ms, which is 60 seconds, and stops as soon as the file
        // appears.
        for (int i = 0; i < 1200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::string> lines;
        // An empty result means that the program left no record within that time.
        if (!fs::exists(p)) return lines;
        std::string text = testsupport::read_text(p);
        // Takes only lines closed by a newline; a last piece without one is left out.
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        return lines;
    }
};

TEST_F(ShutdownIndexingTest, SwitchedOffByAFalseValueOnly) {
    add_conversation();
    configure("index_on_shutdown: false\n");
    run();
    EXPECT_EQ(debugs, std::vector<std::string>{"Memory indexing on shutdown disabled (index_on_shutdown=false)"});
    EXPECT_TRUE(infos.empty());
    EXPECT_TRUE(spoken.empty());

    // Quoted, "no" is a string and not the boolean false, so it does not switch the indexing off.
    configure("index_on_shutdown: \"no\"\n");
    run();
    EXPECT_TRUE(has(infos, "Shutting down: distilling + embedding this session's conversation (reusing the live LLM "
                           "server)\u2026"));
}

TEST_F(ShutdownIndexingTest, DistilsAndEmbedsInlineAndStartsNothing) {
    add_conversation();
    configure("");
    run();
    EXPECT_EQ(infos.front(), "Saving this conversation to memory\u2026");
    EXPECT_EQ(spoken, std::vector<std::string>{"Saving our chat to memory now."});
    // The bullet from the scripted reply has reached the biography, from which the embedding step
    // then works.
    EXPECT_NE(testsupport::read_text(bio).find("- Likes green tea\n"), std::string::npos);
    // A distilled conversation is moved to the archive, which keeps it from being distilled again
    // next time.
    EXPECT_TRUE(fs::exists(conversations / "archive" / "2026-12-20_training.jsonl"));
    EXPECT_TRUE(has(infos, "Memory index complete (1 chunk(s) embedded)."));
    EXPECT_TRUE(fs::exists(documents / "KELVA-AI" / "vector_db" / "registry.json"));
    EXPECT_FALSE(started_in_background());
    EXPECT_TRUE(records.messages().empty());
}

TEST_F(ShutdownIndexingTest, WithoutAnnouncementNothingIsSpoken) {
    configure("announce_memory_save_on_shutdown: false\n");
    run();
    EXPECT_TRUE(spoken.empty());
    EXPECT_FALSE(has(infos, "Saving this conversation to memory\u2026"));
    // Nothing to embed still counts as a finished run when the embedder works, so there is no
    // hand-off to the background.
    EXPECT_TRUE(has(infos, "Memory index complete (0 chunk(s) embedded)."));
    EXPECT_FALSE(started_in_background());
}

TEST_F(ShutdownIndexingTest, OverBudgetHandsOffToTheDetachedIndexerWithOnlyNow) {
    add_conversation();
    // A negative budget is already spent when the distillation starts, so the hand-off happens
    // without any real waiting.
    configure("shutdown_index_budget_secs: -1\n");
    int leaked = ::open("/dev/zero", O_RDONLY);  // no close-on-exec: must not reach the child
    run();
    std::vector<std::string> rec = record();
    ::close(leaked);
    EXPECT_TRUE(has(infos, "Inline distillation too slow at shutdown; handing off to the background indexer so the "
                           "app can exit."));
    EXPECT_TRUE(started_in_background());
    EXPECT_FALSE(has(infos, "Memory index complete (0 chunk(s) embedded)."));
    // The conversation must stay where it is, because the background indexer still has to distil
    // it.
    EXPECT_TRUE(fs::exists(conversations / "2026-12-20_training.jsonl"));
    // The whole record is compared, so an inherited fourth descriptor would add a line and fail
    // the test. The program must have its own session and all three standard streams on /dev/null,
    // so that it does not depend on the exiting application.
    EXPECT_EQ(rec, (std::vector<std::string>{"arg --now", "own_session 1", "fd0 /dev/null", "fd1 /dev/null",
                                             "fd2 /dev/null", "env KELVA_INDEXER_NO_REUSE=1"}));
}

TEST_F(ShutdownIndexingTest, ABatchCutOffByTheBudgetIsOverBudgetToo) {
    fakes::FakeLlmReply stall = fakes::FakeLlmReply::stream({fakes::data_content("- never")}, false);
    // The server sends one piece of text and then goes silent without ending the stream, so only
    // the budget of one second can end the request.
    stall.end = fakes::FakeLlmReply::End::Stall;
    stall.flush_each = true;
    fakes::FakeLlmServer slow;
    slow.push(stall);
    add_conversation();
    configure("shutdown_index_budget_secs: 1\n");
    run(slow.base_url());
    // Lets the server's held connection finish before the server is torn down.
    slow.release_stalls();
    EXPECT_TRUE(has(infos, "Inline distillation too slow at shutdown; handing off to the background indexer so the "
                           "app can exit."));
    EXPECT_TRUE(started_in_background());
    EXPECT_TRUE(fs::exists(conversations / "2026-12-20_training.jsonl"));
    auto rec = record();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.front(), "arg --now");
}

TEST_F(ShutdownIndexingTest, NothingDoneFallsBackAndInstallEmbeddingFilesServeEmptySettings) {
    // There is no conversation and no embedder, so neither step gets anything done, and that is
    // what triggers the fallback here.
    configure("", /*with_embedder=*/false);
    run();
    EXPECT_TRUE(has(records.level_lines(), "ERROR Inline embedding failed: embedding model/tokenizer paths not configured"));
    EXPECT_TRUE(has(debugs, "Nothing to index at shutdown; falling back to detached indexer."));
    EXPECT_TRUE(started_in_background());
    EXPECT_FALSE(record().empty());

    // Emptied so that the checks below see only the messages of the second run.
    infos.clear();
    debugs.clear();
    records.clear();
    // The settings still name no embedding files. Placed in this folder, they are found without
    // them.
    fs::create_directories(install / "bin" / "embedding");
    fs::copy_file(memory_data() / "model.onnx", install / "bin" / "embedding" / "model.onnx");
    fs::copy_file(memory_data() / "tokenizer.json", install / "bin" / "embedding" / "tokenizer.json");
    write_text(bio, "# User Biography\n\n## 2026-12-01\n- Likes cycling\n");
    run();
    EXPECT_TRUE(has(infos, "Memory index complete (1 chunk(s) embedded)."));
    EXPECT_FALSE(started_in_background());
    EXPECT_TRUE(records.messages().empty());
}

TEST_F(ShutdownIndexingTest, ABudgetThatIsNoNumberFailsOnlyTheDistillation) {
    add_conversation();
    configure("shutdown_index_budget_secs: soon\n");
    run();
    EXPECT_TRUE(has(records.level_lines(),
                    "ERROR Inline distillation failed: shutdown_index_budget_secs is not a number: \"soon\""));
    EXPECT_TRUE(has(infos, "Memory index complete (0 chunk(s) embedded)."));
    // A failed distillation alone does not cause a hand-off: the embedding still ran to its end,
    // and the conversation stays for a later run.
    EXPECT_FALSE(started_in_background());
    EXPECT_TRUE(fs::exists(conversations / "2026-12-20_training.jsonl"));
}

TEST_F(ShutdownIndexingTest, TheIndexerIsTakenOnlyFromInsideTheInstallFolder) {
    EXPECT_EQ(find_indexer_program(install), install / "indexer" / "tallowmere");
    fs::copy_file(recording_program(), install / "tallowmere");
    // With a program in both places, the one in the indexer folder wins.
    EXPECT_EQ(find_indexer_program(install), install / "indexer" / "tallowmere");
    fs::remove(install / "indexer" / "tallowmere");
    fs::create_directories(install / "indexer" / "tallowmere");  // a folder of that name does not count
    // The folder of that name is passed over, and the search goes on to the install folder itself.
    EXPECT_EQ(find_indexer_program(install), install / "tallowmere");
    fs::remove(install / "tallowmere");
    fs::create_symlink(recording_program(), install / "tallowmere");  // leads out of the install folder
    // The link has the right name and place, but its real path lies elsewhere, so the result is
    // empty.
    EXPECT_EQ(find_indexer_program(install), std::nullopt);

    configure("shutdown_index_budget_secs: -1\n");
    add_conversation();
    run();
    // Without a program the hand-off ends in a debug message, and the shutdown carries on.
    EXPECT_TRUE(has(debugs, "Memory indexer binary not found; skipping shutdown index."));
    EXPECT_FALSE(started_in_background());
}

// A date hand-edited in a Latin-1 editor holds a byte that is not UTF-8; the store keeps it as
// U+FFFD. The next shutdown still sees the date unchanged and embeds nothing, and a real edit
// of the same date is embedded again.
TEST_F(ShutdownIndexingTest, ALatin1DateIsEmbeddedOnceAcrossShutdowns) {
    configure("");
    // The blank after \xe9 also ends the escape, which would otherwise take in any hex digits that
    // followed.
    write_text(bio, "# User Biography\n\n## 2026-12-01\n- Caf\xe9 on Sundays\n\n## 2026-12-02\n- Likes cycling\n");
    run();
    // Each dated section makes one chunk, so two dates give 2.
    EXPECT_TRUE(has(infos, "Memory index complete (2 chunk(s) embedded)."));
    infos.clear();
    run();
    // Were the raw byte compared with the stored U+FFFD, the date would look changed at each
    // shutdown and this would be 1.
    EXPECT_TRUE(has(infos, "Memory index complete (0 chunk(s) embedded)."));
    infos.clear();
    // Only the first date's text differs, so one of the two chunks is embedded again.
    write_text(bio, "# User Biography\n\n## 2026-12-01\n- Caf\xe9 on Saturdays\n\n## 2026-12-02\n- Likes cycling\n");
    run();
    EXPECT_TRUE(has(infos, "Memory index complete (1 chunk(s) embedded)."));
}

// Another writer of the vector store under way (a nightly indexer, of this data folder or
// another): the shutdown's embedding waits for it, then writes the store.
TEST_F(ShutdownIndexingTest, TheEmbeddingWaitsForAnotherWriterOfTheStore) {
    const fs::path store = store_with_a_biography();
    // Held through a pointer so that the lock can be released in the middle of the test, while the
    // other thread is waiting for it.
    auto other = std::make_unique<fs_util::FileLock>(store / zandrel_memory::VectorStore::LOCK_FILE);
    testsupport::LogCapture memory_log{"Zandrel.Memory"};
    // The call blocks until the lock is free, so it needs a thread of its own.
    std::thread shutdown([&] { run(); });
    EXPECT_TRUE(waits_for_the_store(memory_log, store));
    EXPECT_FALSE(fs::exists(store / "registry.json"));
    other.reset();
    // The messages are collected on that thread, so they are read only after it has ended.
    shutdown.join();
    EXPECT_TRUE(has(infos, "Memory index complete (1 chunk(s) embedded)."));
    EXPECT_TRUE(fs::exists(store / "registry.json"));
}

// A stop (Ctrl+C) while the embedding waits for that other writer ends the wait: nothing is
// written to the store, and the background indexer is left to embed once the writer is done.
TEST_F(ShutdownIndexingTest, AStopEndsTheEmbeddingsWaitForAnotherWriterAndHandsOff) {
    const fs::path store = store_with_a_biography();
    // A plain local this time: the lock is held to the end of the test, so only the stop can end
    // the wait.
    fs_util::FileLock other(store / zandrel_memory::VectorStore::LOCK_FILE);
    testsupport::LogCapture memory_log{"Zandrel.Memory"};
    std::stop_source stop;
    std::thread shutdown([&] { run(std::nullopt, std::nullopt, stop.get_token()); });
    EXPECT_TRUE(waits_for_the_store(memory_log, store));
    stop.request_stop();
    shutdown.join();  // with the other writer still holding the store
    EXPECT_TRUE(has(memory_log.messages(logging::WARNING),
                    "Stopped while waiting for another writer of the vector store; nothing embedded."));
    EXPECT_TRUE(has(infos, "Stop requested while the shutdown's embedding waited for another writer of the vector "
                           "store; handing off to the background indexer so the app can exit."));
    EXPECT_FALSE(has(infos, "Memory index complete (0 chunk(s) embedded)."));
    EXPECT_TRUE(started_in_background());
    EXPECT_FALSE(record().empty());
    // Checked while the lock is still held: the abandoned embedding must have left no registry
    // behind.
    EXPECT_FALSE(fs::exists(store / "registry.json"));
}

// The build tree has zandrel-core in assistant/ and tallowmere in indexer/, side by side: the
// hand-off finds the indexer folder beside zandrel-core's folder, but only a program whose
// real path stays inside that install root.
TEST_F(ShutdownIndexingTest, TheHandOffFindsTheIndexerBesideZandrelCoresFolder) {
    // Checks the real build tree first; the steps below repeat the layout in a temporary folder,
    // where links and copies can be swapped.
    EXPECT_EQ(find_indexer_program(testsupport::binary_dir() / "assistant"),
              testsupport::binary_dir() / "indexer" / "tallowmere");

    const fs::path build = tmp / "build";
    fs::create_directories(build / "assistant");
    fs::create_directories(build / "indexer");
    fs::create_symlink(recording_program(), build / "indexer" / "tallowmere");  // leads out of the build tree
    EXPECT_EQ(find_indexer_program(build / "assistant"), std::nullopt);
    fs::remove(build / "indexer" / "tallowmere");
    fs::copy_file(recording_program(), build / "indexer" / "tallowmere");
    EXPECT_EQ(find_indexer_program(build / "assistant"), build / "indexer" / "tallowmere");

    configure("shutdown_index_budget_secs: -1\n");
    add_conversation();
    run(std::nullopt, build / "assistant");
    EXPECT_TRUE(started_in_background());
    // The record lies beside the program that ran, in the build folder, so the fixture's record(),
    // which looks in the install folder, cannot be used.
    fs::path rec = build / "indexer" / "tallowmere.record";
    for (int i = 0; i < 1200 && !fs::exists(rec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(rec));
    // The first 10 characters are the first line with its newline.
    EXPECT_EQ(testsupport::read_text(rec).substr(0, 10), "arg --now\n");
}

}  // namespace

// A stop before or during the distillation abandons it as an over-budget run is: nothing
// archived or embedded, the background indexer started; the budget is not waited out.
TEST_F(ShutdownIndexingTest, AStopAbandonsTheDistillationAndHandsOff) {
    for (bool during : {false, true}) {
        SCOPED_TRACE(during ? "during" : "before");
        infos.clear();
        // Without this, the second round would find the first round's record and pass even if no
        // program had been started.
        fs::remove(install / "indexer" / "tallowmere.record");
        fakes::FakeLlmServer slow;
        fakes::FakeLlmReply held = fakes::FakeLlmReply::text("- never");
        // The server takes the request but holds back the reply, so the distillation is certain to
        // be under way when the stop comes.
        held.hold = true;
        slow.push(held);
        add_conversation();
        // The budget of 600 seconds is far above the 60 allowed below, so running out of budget
        // cannot be mistaken for the stop.
        configure("shutdown_index_budget_secs: 600\n");
        std::stop_source stop;
        if (!during) stop.request_stop();
        std::thread stopper([&] {
            // In the "during" round this waits until the request has reached the server, 30
            // seconds at most (3000 times 10 ms). In the "before" round the condition is false at
            // once.
            for (int i = 0; i < 3000 && during && slow.request_count() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        run(slow.base_url(), std::nullopt, stop.get_token());
        const auto took = std::chrono::steady_clock::now() - started;
        stopper.join();
        slow.release_stalls();
        // A stop that came first must keep the model from being asked at all.
        EXPECT_EQ(slow.request_count(), during ? 1u : 0u);
        EXPECT_LT(took, std::chrono::seconds(60));
        EXPECT_TRUE(has(infos, "Stop requested during the shutdown's distillation; handing off to the background "
                               "indexer so the app can exit."));
        EXPECT_FALSE(has(infos, "Memory index complete (0 chunk(s) embedded)."));
        EXPECT_TRUE(started_in_background());
        EXPECT_FALSE(record().empty());
        EXPECT_TRUE(fs::exists(conversations / "2026-12-20_training.jsonl"));
        EXPECT_FALSE(fs::exists(bio));
    }
}
