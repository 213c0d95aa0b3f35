// The tallowmere program end to end: the installed binary run as a child against the real
// llama-server (started by tallowmere from the test data folder, or already running as the
// bootstrapper starts it), real files, the committed test embedder.
#include "indexer_test_util.h"

#include "fakes/fake_llm_server.h"

#include "memory/biography_distiller.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "platform/loopback_ports.h"
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <linux/fs.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using indexertest::has;
using indexertest::Installation;

using testsupport::count_of;

// A llama-server started the way the bootstrapper starts one: 127.0.0.1, a port from 8080 up,
// --model with the file's full path.
class BootstrapperServer {
public:
    // Returns only once the server answers 200 on /health, so a test can use it from the next line
    // on. It throws when no port in the range can be bound, when the child exits early, or when
    // the server never becomes healthy.
    BootstrapperServer(const fs::path& model) {
        // Eleven ports counted from 8080, so 8080 to 8090. The port is picked before the spawn
        // because the child gets it on its command line and url() builds the address from it.
        auto p = loopback_ports::first_bindable(8080, 11);
        if (!p) throw std::runtime_error("no free port in 8080-8090 for the test server");
        port = *p;
        process::SpawnOptions o;
        o.stdout_mode = o.stderr_mode = "null";
        child = process::spawn({testsupport::LlamaServer::binary_path().string(), "--host", "127.0.0.1", "--port",
                                std::to_string(port), "--no-webui", "--model", model.string(), "-t", "2", "-np", "1",
                                "--grammar", indexertest::grammar_arg()},
                               o);
        // Up to 600 tries with 100 ms between them, so about a minute when each request is refused
        // at once and longer when requests run into their own 1 s limit. Checking child.running()
        // ends the wait early if the server dies, for example on a model it cannot load.
        for (int i = 0; i < 600 && child.running(); ++i) {
            if (http::get(url() + "/health", std::chrono::milliseconds(1000)).status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("test llama-server did not come up on port " + std::to_string(port));
    }
    // Asks the server to stop, gives it ten seconds and then forces it. The last wait has no
    // limit, so the destructor does not return while the process still holds its port and the next
    // test can bind it.
    ~BootstrapperServer() {
        child.terminate();
        if (!child.wait(std::chrono::seconds(10))) {
            child.kill();
            child.wait();
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    int port = 0;
    process::Child child;
};

// A night with the test model, a launcher of the real server and one conversation to distil.
void prepare_tea_night(const Installation& inst) {
    inst.add_model();
    inst.add_llama_launcher();
    // The date becomes the file name, 2026-12-20_training.jsonl, which the tests look for in the
    // conversations folder or its archive. No biography is written here, so a section found in it
    // afterwards came from a night.
    inst.add_conversation("2026-12-20", "I love green tea in my garden.");
}

// Runs the program twice over one installation. The first night must distil, archive and embed;
// the second must see that all of it is done. The log is appended to across runs, so the checks
// after the second run read the text of both nights.
TEST(TallowmereProgram, DistilsArchivesAndEmbedsWithItsOwnServerThenFindsNothingNew) {
    Installation inst;
    prepare_tea_night(inst);

    // With --now the program skips its random sleep of up to six hours; the check for "Sleeping"
    // further down holds it to that. Without the flag the test could wait for hours.
    auto r = inst.run({"--now", "--data-dir", inst.data().string()});
    std::string log = inst.log_text();
    ASSERT_EQ(r.exit_code, 0) << log << r.err;
    // The folder lines are logged before any work is done, which is why vector_db is reported as
    // missing here although registry.json must exist in it after the run. The check is for
    // presence only, not for the order of the lines.
    for (const std::string& line :
         {std::string("===== Memory indexer starting ====="), "Log: " + inst.indexer_log().string(),
          std::string("=== Biography Indexer starting ==="), "  app_dir: " + inst.install().string() + " (exists=True)",
          "  data_dir: " + inst.data().string() + " (exists=True)",
          "  llama_dir: " + inst.llama_dir().string() + " (exists=True)",
          "  conversations_dir: " + inst.conversations().string() + " (exists=True)",
          "  vector_db_dir: " + (inst.docs() / "vector_db").string() + " (exists=False)",
          "[INFO] Using small model: " + inst.model_name(), "[INFO] Using LLM model: " + inst.model_name(),
          std::string("ngl=0)"), std::string("[INFO] llama-server ready (CPU backend)."),
          std::string("[INFO] llama-server stopped."),
          std::string("[INFO] ===== Memory indexer complete (1 chunk(s) embedded) =====")})
        EXPECT_TRUE(has(log, line)) << line << "\n" << log;
    EXPECT_FALSE(has(log, "Sleeping"));
    // MULTILINE lets ^ and $ match at each line of the log, so this checks one entire line, with
    // its timestamp and the comma before the milliseconds. The port is left open because it
    // depends on what is free on the machine.
    EXPECT_TRUE(regex::Regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} \\[INFO\\] Spawning llama-server "
                             "\\(port \\d+, ngl=0\\)$",
                             regex::MULTILINE)
                    .test(log))
        << log;
    EXPECT_TRUE(has(testsupport::read_text(inst.bio()), std::string(indexertest::INSIGHT) + "\n"));
    EXPECT_TRUE(fs::exists(inst.conversations() / "archive" / "2026-12-20_training.jsonl"));
    EXPECT_FALSE(fs::exists(inst.conversations() / "2026-12-20_training.jsonl"));
    EXPECT_TRUE(fs::exists(inst.docs() / "vector_db" / "registry.json"));
    EXPECT_TRUE(fs::exists(inst.data() / "logs" / "llama-server-memory-indexer.log"));

    // Same folders, nothing added: the only log is in the archive by now and the one section is
    // embedded already.
    auto again = inst.run({"--now", "--data-dir", inst.data().string()});
    log = inst.log_text();
    EXPECT_EQ(again.exit_code, 0) << log;
    EXPECT_EQ(count_of(log, "===== Memory indexer starting ====="), 2u);
    EXPECT_TRUE(has(log, "No new logs to process."));
    // The first night reported 1 chunk, so a line with 0 can only come from the second.
    EXPECT_TRUE(has(log, "===== Memory indexer complete (0 chunk(s) embedded) ====="));
}

// A biography kept in a dotfiles folder and linked into the memory folder gets the new
// section at its target: the link stays, the earlier text and the file's mode are kept.
TEST(TallowmereProgram, AppendsToALinkedBiographyAtItsTarget) {
    Installation inst;
    prepare_tea_night(inst);
    const fs::path target = inst.root() / "dotfiles" / "biography.md";
    // Ends with a newline and holds a section of its own, so the later check that the biography
    // still starts with exactly this text shows that the new section was added after it and
    // nothing before it was rewritten.
    const std::string earlier = "# User Biography\n\n## 2026-11-02\n- Plays chess on Sundays\n";
    testsupport::write_text(target, earlier);
    // 0640 is not what a newly made file gets under the usual umask of 022, which would be 0644. A
    // biography replaced by a new file without copying its mode would therefore show.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    fs::create_directories(inst.bio().parent_path());
    // A relative link is resolved from the folder that holds the link, not from the working
    // directory. Four steps up from the biography's folder lead to the installation's root, where
    // dotfiles lies. A program that opened the link's text as a path of its own would miss the
    // target.
    fs::create_symlink("../../../../dotfiles/biography.md", inst.bio());

    auto r = inst.run({"--now", "--data-dir", inst.data().string()});
    ASSERT_EQ(r.exit_code, 0) << inst.log_text() << r.err;
    // Compares the text stored in the link, not where it leads. If the program had put a regular
    // file in the link's place, read_symlink would throw and the test would fail as well.
    EXPECT_EQ(fs::read_symlink(inst.bio()), "../../../../dotfiles/biography.md");
    const std::string bio = testsupport::read_text(target);
    // rfind with position 0 can only match at the very start, so this is a starts-with check.
    EXPECT_EQ(bio.rfind(earlier, 0), 0u) << bio;
    EXPECT_TRUE(has(bio, std::string(indexertest::INSIGHT) + "\n")) << bio;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and keeps the permission bits
    // with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A temporary file could be written beside the link or beside its target, so both folders are
    // searched for leftovers.
    for (const fs::path& dir : {inst.bio().parent_path(), target.parent_path()})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Two nights against one server that the program did not start. The first must use it and leave it
// running; the second, told not to reuse, must start another one on a different port and still
// leave the first alone.
TEST(TallowmereProgram, ReusesTheBootstrappersServerForTheSameModelAndStartsNone) {
    Installation inst;
    fs::path model = inst.add_model();
    inst.add_conversation("2026-12-21", "My sister lives in Madrid.");
    // Declared after inst and so destroyed before it, which means the server has stopped by the
    // time the installation with its model file goes. The absolute path matters because the log
    // line checked below names the model by that path.
    BootstrapperServer server(fs::absolute(model));

    // No launcher in bin/llama: starting a server of its own would fail the run.
    auto r = inst.run({"--now", "--data-dir", inst.data().string()});
    std::string log = inst.log_text();
    ASSERT_EQ(r.exit_code, 0) << log << r.err;
    EXPECT_TRUE(has(log, "Reusing existing llama-server on " + server.url() + " (model " + fs::absolute(model).string() +
                             ")."))
        << log;
    EXPECT_FALSE(has(log, "Spawning llama-server"));
    // A night stops only the server it started itself. Stopping this one would take it away from
    // the assistant that is using it.
    EXPECT_TRUE(server.child.running());
    EXPECT_TRUE(has(testsupport::read_text(inst.bio()), indexertest::INSIGHT));
    EXPECT_TRUE(fs::exists(inst.conversations() / "archive" / "2026-12-21_training.jsonl"));

    // Started at the assistant's shutdown, it leaves that server alone and starts its own.
    inst.add_llama_launcher();
    // The first log is archived by now. Without a new day the second night would have nothing to
    // distil and no reason to start a server, so the checks on spawning would fail.
    inst.add_conversation("2026-12-22", "I am learning the cello.");
    auto own = inst.run({"--now", "--data-dir", inst.data().string()}, {{"KELVA_INDEXER_NO_REUSE", "1"}});
    log = inst.log_text();
    EXPECT_EQ(own.exit_code, 0) << log;
    EXPECT_TRUE(has(log, "Started at assistant shutdown: not reusing a running llama-server."));
    EXPECT_TRUE(has(log, "Spawning llama-server"));
    // The comma after the port ends the number, so port 8080 cannot match the beginning of a
    // longer one. The borrowed server still holds its port, so the program's own server has to
    // take another.
    EXPECT_FALSE(has(log, "Spawning llama-server (port " + std::to_string(server.port) + ","));
    // The log covers both nights: the one match is from the first, so the second added none.
    EXPECT_EQ(count_of(log, "Reusing existing llama-server"), 1u);
    EXPECT_TRUE(server.child.running());
    EXPECT_TRUE(fs::exists(inst.conversations() / "archive" / "2026-12-22_training.jsonl"));
}

// Text that tokenizes densely (numbers and codes), unlike plain prose: a full batch of it is
// more than a 2,048-token context holds.
std::string dense_text(int seed, std::size_t chars) {
    std::string out;
    // Unsigned arithmetic wraps by definition, so a given seed gives the same text on each run,
    // and the logs made from different seeds differ from each other.
    unsigned v = static_cast<unsigned>(seed) * 2654435761u + 12345u;
    while (out.size() < chars) {
        v = v * 1103515245u + 12345u;
        // Three numbers are cut from different bits of one generator step, so they do not simply
        // repeat each other within an item.
        out += "code " + std::to_string(v % 100000) + "-" + std::to_string((v >> 8) % 1000) + " at " +
               std::to_string((v >> 4) % 97) + "; ";
    }
    // The loop stops after the item that reaches the length, so the text is cut to exactly chars
    // characters, possibly in the middle of an item. It holds only letters, digits, spaces,
    // hyphens and semicolons, which lets callers put it into a JSON string without escaping.
    return out.substr(0, chars);
}

std::string day_of(int i) {  // from 2026-11-01
    // Counts from zero: 0 gives 2026-11-01 and 19 gives 2026-11-20. The two padded digits keep the
    // text at ten characters, which the caller relies on when it cuts out year, month and day by
    // position. There is no carry into the next month, so i must stay below 30.
    return text::format("2026-11-%02d", i + 1);
}

// The test model's slots hold 2,048 tokens whatever -c asks: the batches are sent again in
// parts that fit, a turn longer than the whole context keeps its beginning, and every log is
// distilled and archived in one night. The night sends many requests: its bound is wide.
TEST(TallowmereProgram, ASmallContextGetsEveryLogDistilledInPartsThatFit) {
    Installation inst;
    inst.add_model();
    inst.add_llama_launcher();
    // Twenty short logs, each of which fits the context by itself. It is their sum, over 8,000
    // characters of dense text, that makes a batch too large and forces the split.
    for (int i = 0; i < 20; ++i) {
        const std::string day = day_of(i);
        // The timestamp inside the line is the day without its hyphens: 2026-11-01 becomes
        // 20261101_190000.
        testsupport::write_text(inst.conversations() / (day + "_training.jsonl"),
                                indexertest::conversation_line(day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2) +
                                                                   "_190000",
                                                               "Please keep my " + dense_text(i, 400), "Noted."));
    }
    // One turn of seven long messages: longer than the whole context.
    std::string context = "{\"role\": \"user\", \"content\": \"" + dense_text(99, 1900) + "\"}";
    // With the user's message this makes seven messages of 1,900 characters, 13,300 in one turn.
    // Splitting a batch by turns cannot make this one fit, so the program has to shorten the turn
    // itself.
    for (int m = 0; m < 6; ++m)
        context += ", {\"role\": \"assistant\", \"content\": \"" + dense_text(100 + m, 1900) + "\"}";
    // All messages go into one line of the file, because one line is one turn. Spread over several
    // lines they could be sent separately and the warning about a turn that is too long would not
    // appear.
    testsupport::write_text(inst.conversations() / "2026-12-27_training.jsonl",
                            "{\"timestamp\": \"20261227_190000\", \"context\": [" + context + "]}\n");

    auto r = inst.run({"--now", "--data-dir", inst.data().string()}, {}, std::chrono::minutes(15));
    std::string log = inst.log_text();
    ASSERT_EQ(r.exit_code, 0) << log << r.err;
    // Guards the test itself: if the server had accepted each batch as it was, the splitting would
    // not have been exercised and the other checks would pass without proving anything.
    EXPECT_TRUE(has(log, "is too large for the server's context")) << "no batch was refused: the test shows nothing\n"
                                                                   << log;
    EXPECT_TRUE(has(log, "[WARNING] A turn of 2026-12-27_training.jsonl is longer than the server's context holds"))
        << log;
    // A batch that is given up is logged as "Batch 1/1 failed: ...". A refusal for size is
    // followed by smaller parts and must not end up as such a line.
    EXPECT_FALSE(has(log, "failed:")) << log;
    // The twenty short logs and the long one.
    EXPECT_TRUE(has(log, "Archived 21 log(s); 0 left for a later run.")) << log;
    // Only folders such as the archive may be left; a file here is a log that was not distilled,
    // and the message names it.
    for (const auto& e : fs::directory_iterator(inst.conversations()))
        EXPECT_TRUE(e.is_directory()) << "left undistilled: " << e.path();
    EXPECT_TRUE(has(testsupport::read_text(inst.bio()), indexertest::INSIGHT));
}

// A night that leaves logs undistilled because the server refused them says so and ends
// with 1; the logs stay for the next night.
TEST(TallowmereProgram, ARefusedBatchIsLoggedAndTheNightEndsWithOne) {
    Installation inst;
    fs::path model = inst.add_model();
    inst.add_conversation("2026-12-21", "My sister lives in Madrid.");
    // The fake has to listen in the range where the program looks for a running server, the same
    // eleven ports as for the real one above.
    auto port = loopback_ports::first_bindable(8080, 11);
    ASSERT_TRUE(port) << "no free port in 8080-8090 for the test server";
    fakes::FakeLlmServer server(*port);
    // Reporting the installed model's full path makes the program take the fake for a running
    // server with the right model. This installation gets no launcher, so the program has no
    // server of its own to fall back on.
    server.set_model_id(fs::absolute(model).string());
    // The log line checked below must carry this body unshortened, with the newline straight after
    // it, so a maintainer can read the server's own reason.
    const std::string answer =
        "{\"error\":{\"code\":500,\"message\":\"The model produced output that does not match the expected "
        "peg-native format\",\"type\":\"server_error\"}}";
    server.set_default(fakes::FakeLlmReply::status_body(500, answer));

    auto r = inst.run({"--now", "--data-dir", inst.data().string()});
    std::string log = inst.log_text();
    EXPECT_EQ(r.exit_code, 1) << log << r.err;
    // One batch and one request: an answer of 500 is not tried again and the batch is not split,
    // unlike a refusal for size.
    EXPECT_EQ(server.request_count(), 1u) << log << r.err;
    EXPECT_TRUE(has(log, "[WARNING] Batch 1/1 failed: HTTP 500: " + answer + "\n")) << log;
    EXPECT_TRUE(has(log, "[ERROR] llama-server did not distil 1 batch(es); their logs stay undistilled for the next run. "
                         "Last failure: HTTP 500: "))
        << log;
    // The log must stay where the next night looks for it, and no biography may be made when there
    // was nothing to write into it.
    EXPECT_TRUE(fs::exists(inst.conversations() / "2026-12-21_training.jsonl"));
    EXPECT_FALSE(fs::exists(inst.bio()));
}

// Two nights of one data folder at once, started together and 2.5 s apart, with a model and
// without one: they take turns, so one does the work, the other finds nothing new, and both
// end with 0; no log is distilled and no section embedded twice.
TEST(TallowmereProgram, OverlappingNightsBothSucceedAndDoTheWorkOnce) {
    struct Case {
        bool model;
        int apart_ms;
    };
    // Started together, the two nights compete from the first step; 2.5 s apart, the second
    // arrives while the first is likely to be at work. Without a model there is no distilling, so
    // that case checks the turn-taking for embedding alone.
    for (Case c : {Case{true, 0}, Case{true, 2500}, Case{false, 0}}) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << ", " << c.apart_ms << " ms apart");
        Installation inst;
        if (c.model) {
            prepare_tea_night(inst);
        } else {
            // Without a model the conversation would not be read, so the biography is given
            // ready-made. Its one section is the one chunk that the counts below expect.
            testsupport::write_text(inst.bio(), "# User Biography\n\n## 2026-12-01\n- Likes cycling\n");
        }
        const std::vector<std::string> args = {"--now", "--data-dir", inst.data().string()};
        process::Child first = inst.start(args);
        if (c.apart_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.apart_ms));
        process::Child second = inst.start(args);
        // The waits follow one another, but both children are running already, so the order of
        // waiting does not decide which one works first. A wait that runs out gives no exit code,
        // and that does not compare equal to 0 either.
        auto a = first.wait(std::chrono::minutes(4));
        auto b = second.wait(std::chrono::minutes(4));
        std::string log = inst.log_text();
        EXPECT_EQ(a, 0) << log;
        EXPECT_EQ(b, 0) << log;
        EXPECT_FALSE(has(log, "[ERROR]")) << log;
        // Which of the two gets the work is not fixed, so the test counts lines in the shared log:
        // exactly one night embeds the chunk and exactly one embeds nothing. Two lines with 1
        // would mean the section was embedded twice.
        EXPECT_EQ(count_of(log, "===== Memory indexer complete (1 chunk(s) embedded) ====="), 1u) << log;
        EXPECT_EQ(count_of(log, "===== Memory indexer complete (0 chunk(s) embedded) ====="), 1u) << log;
        if (c.model) {
            EXPECT_EQ(count_of(log, "No new logs to process."), 1u) << log;
            // Counts section headings. The title has a single # and is not matched, so a log
            // distilled by both nights would show up as 2.
            EXPECT_EQ(count_of(testsupport::read_text(inst.bio()), "\n## "), 1u);
            EXPECT_TRUE(fs::exists(inst.conversations() / "archive" / "2026-12-20_training.jsonl"));
        }
        // Reached also after failed expectations, since those do not return. It stops a child that
        // is still running before the next case starts.
        if (a != 0) first.kill();
        if (b != 0) second.kill();
    }
}

// A night killed while its server runs leaves that server up; the next night knows it as its
// own, stops it rather than reusing it, and leaves no server of its own behind.
TEST(TallowmereProgram, TheNextNightStopsTheServerAKilledNightLeftRunning) {
    Installation inst;
    prepare_tea_night(inst);
    // Holds the process id of the server a night started. A night that ends normally removes it,
    // so finding it at the start of a run means the earlier night did not get that far.
    const fs::path pid_file = inst.data() / "logs" / "llama-server-memory-indexer.pid";
    // The hook makes the program kill itself at the beginning of distillation, when its server is
    // up. SIGKILL cannot be caught, so no cleanup runs and both the server and the pid file are
    // left behind.
    auto killed = inst.run({"--now", "--data-dir", inst.data().string()},
                           {{zandrel_memory::BiographyDistiller::TEST_HOOK_ENV, "begin:kill"}});
    // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137. Any
    // other code would mean the hook did not fire.
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << inst.log_text();
    ASSERT_TRUE(fs::exists(pid_file)) << inst.log_text();
    const int left = std::stoi(testsupport::read_text(pid_file));
    // A precondition, not the behaviour under test: with the server already gone, the next night
    // would have nothing to stop.
    ASSERT_TRUE(process::is_alive(left)) << "the killed night's server is gone already; the test shows nothing";

    auto next = inst.run({"--now", "--data-dir", inst.data().string()});
    std::string log = inst.log_text();
    EXPECT_EQ(next.exit_code, 0) << log;
    EXPECT_TRUE(has(log, "[WARNING] Stopping the llama-server an earlier run left running (pid " + std::to_string(left) +
                             ")."))
        << log;
    // The leftover server runs the same model and would otherwise qualify for reuse. Reused, it
    // would count as somebody else's and would be left running again.
    EXPECT_FALSE(has(log, "Reusing existing llama-server")) << log;
    EXPECT_FALSE(process::is_alive(left));
    EXPECT_FALSE(fs::exists(pid_file)) << "the night's own server is recorded as still running";
    EXPECT_TRUE(fs::exists(inst.conversations() / "archive" / "2026-12-20_training.jsonl"));
    // Runs although the expectation above may have failed, so that a server the program did not
    // stop does not stay behind and hold its port and memory during later tests.
    if (process::is_alive(left)) ::kill(left, SIGKILL);
}

// The launcher fails when asked for the GPU, so the first start goes wrong and the program has to
// try again with ngl=0. The night must then do its work as usual and end with 0, although errors
// are in the log.
TEST(TallowmereProgram, AFailedGpuStartFallsBackToTheCpuOnTheSamePort) {
    Installation inst;
    inst.add_model();
    inst.add_llama_launcher(/*fail_on_gpu=*/true);
    // The presence of this library is what makes the program try the GPU first with ngl=99. The
    // first test, which does not add it, expects ngl=0 from the start.
    testsupport::write_text(inst.llama_dir() / "libggml-cuda.so", "");
    inst.add_conversation("2026-12-20", "I love green tea in my garden.");

    auto r = inst.run({"--now", "--data-dir", inst.data().string()});
    std::string log = inst.log_text();
    ASSERT_EQ(r.exit_code, 0) << log;
    // Captures the port of the GPU attempt, so the list below can demand the same number in the
    // CPU attempt. That also shows that the failed server had let go of the port.
    auto m = regex::Regex("Spawning llama-server \\(port (\\d+), ngl=99\\)").search(log);
    ASSERT_TRUE(m) << log;
    for (const std::string& line :
         {std::string("[ERROR] llama-server (GPU) did not become ready in time."), std::string("[ERROR] Last 15 lines of "),
          std::string("[ERROR]   | no usable GPU found"), "Spawning llama-server (port " + m->str(1) + ", ngl=0)",
          std::string("[INFO] llama-server ready (CPU backend).")})
        EXPECT_TRUE(has(log, line)) << line << "\n" << log;
    EXPECT_TRUE(fs::exists(inst.conversations() / "archive" / "2026-12-20_training.jsonl"));
}

TEST(TallowmereProgram, ADamagedModelFileLeavesTheLogsAndEndsWithAnError) {
    Installation inst;
    // Starts with the four letters that mark a GGUF file and goes on with plain text. A look at
    // the beginning would accept it, so the failure comes from the server when it tries to load
    // the model.
    testsupport::write_text(inst.models() / "broken.gguf", "GGUF this is not a model");
    inst.add_llama_launcher();
    inst.add_conversation("2026-12-20", "I love green tea in my garden.");

    auto r = inst.run({"--now", "--data-dir", inst.data().string()});
    std::string log = inst.log_text();
    EXPECT_EQ(r.exit_code, 1) << log;
    EXPECT_TRUE(has(log, "[ERROR] llama-server (CPU) did not become ready in time.")) << log;
    EXPECT_TRUE(has(log, "[ERROR] Distillation skipped: llama-server never became ready.")) << log;
    // The run goes on to embedding after the failed distillation and completes with nothing to
    // embed, as there is no biography. The exit code of 1 still reports that the log was not
    // distilled.
    EXPECT_TRUE(has(log, "===== Memory indexer complete (0 chunk(s) embedded) =====")) << log;
    EXPECT_TRUE(fs::exists(inst.conversations() / "2026-12-20_training.jsonl"));
    EXPECT_FALSE(fs::exists(inst.conversations() / "archive" / "2026-12-20_training.jsonl"));
}

TEST(TallowmereProgram, WithoutAModelItEmbedsAndRebuildsADamagedStore) {
    Installation inst;
    inst.add_conversation("2026-12-20", "I love green tea in my garden.");
    testsupport::write_text(inst.bio(), "# User Biography\n\n## 2026-12-01\n- Likes cycling\n");
    // The JSON lacks its closing brace and names a vector file that the test does not create. The
    // program must treat the store as unreadable, warn, and embed the biography's one section
    // afresh instead of ending with an error.
    testsupport::write_text(inst.docs() / "vector_db" / "registry.json", "{\"version\": 1, \"vectors\": \"gone.npy\"");

    auto r = inst.run({"--now", "--data-dir", inst.data().string()});
    std::string log = inst.log_text();
    EXPECT_EQ(r.exit_code, 0) << log;
    EXPECT_TRUE(has(log, "[WARNING] No LLM model installed yet - skipping distillation, indexing bio only.")) << log;
    EXPECT_TRUE(has(log, "[WARNING] Vector store unreadable")) << log;
    EXPECT_TRUE(has(log, "===== Memory indexer complete (1 chunk(s) embedded) =====")) << log;
    // Not distilled, so not archived: the log waits for a night with a model.
    EXPECT_TRUE(fs::exists(inst.conversations() / "2026-12-20_training.jsonl"));
}

// The same number is written out in the setpriv arguments further down; the two must stay equal,
// or the program would run as a user who does not own the files.
constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Gives the folder and everything below it to one user and group. The iterator does not visit root
// itself, hence the separate first call, and lchown changes a link rather than the file it points
// to. A failed ASSERT leaves only this function, so callers must check for it.
void give_to(const fs::path& root, uid_t uid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
    for (const auto& e : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

// Three nights over a finished log that cannot leave the conversations folder, the server
// answering with facts: the first night distils the log and copies it into the archive; every
// night ends with 0 and says that the log stays and why; the log is distilled once, its facts
// reach the biography once and the archive holds one copy. Once the log can go, the next night
// removes it and distils nothing.
void three_nights_over_a_log_that_stays(Installation& inst, const std::string& why,
                                        const std::function<void()>& let_it_go) {
    const fs::path log = inst.conversations() / "2026-12-21_training.jsonl";
    const fs::path archive = inst.conversations() / "archive";
    const std::vector<std::string> facts = {"Has a sister in Madrid", "Plays the cello", "Drinks green tea"};
    // The facts become one answer in list form: "- Has a sister in Madrid", "- Plays the cello"
    // and "- Drinks green tea", each on its own line. A fixed answer lets the test count each fact
    // in the biography exactly.
    const std::map<std::string, std::string> env = {{"LLAMA_STANDIN_ANSWER", "- " + text::join(facts, "\n- ")}};
    // why is the system's own text for the failed removal, so each caller passes the wording that
    // belongs to its kind of obstacle.
    const std::string stays = "[WARNING] 2026-12-21_training.jsonl stays in the conversations folder: it cannot be "
                              "removed (" + why + "). Its copy is in the archive as 2026-12-21_training.jsonl; it is "
                              "not distilled again.";
    // Returns the names and not just their number, so a second copy under another name fails the
    // comparison and shows up in the message.
    auto archived = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(archive)) names.push_back(e.path().filename().string());
        return names;
    };
    // Counts from 1 because the log grows over the nights: after night 2 the warning must be there
    // twice, while the line about distilling must still be there once.
    for (std::size_t night = 1; night <= 3; ++night) {
        SCOPED_TRACE(testing::Message() << "night " << night);
        auto r = inst.run({"--now", "--data-dir", inst.data().string()}, env);
        const std::string text = inst.log_text();
        ASSERT_EQ(r.exit_code, 0) << text << r.err;
        EXPECT_EQ(count_of(text, stays), night) << text;
        EXPECT_EQ(count_of(text, "[INFO] Distilling 1 log(s)"), 1u) << text;
        EXPECT_TRUE(fs::exists(log));
        EXPECT_EQ(archived(), std::vector<std::string>{"2026-12-21_training.jsonl"});
        const std::string bio = testsupport::read_text(inst.bio());
        for (const auto& fact : facts) EXPECT_EQ(count_of(bio, "- " + fact + "\n"), 1u) << bio;
    }
    // From here on the log can be removed, and nothing else has changed. The fourth night must
    // therefore recognise it as already archived; otherwise it would distil it a second time
    // before removing it.
    let_it_go();
    auto r = inst.run({"--now", "--data-dir", inst.data().string()}, env);
    const std::string text = inst.log_text();
    EXPECT_EQ(r.exit_code, 0) << text << r.err;
    EXPECT_TRUE(has(text, "[INFO] Removed 2026-12-21_training.jsonl from the conversations folder; its copy is in "
                          "the archive as 2026-12-21_training.jsonl."))
        << text;
    // Still the three from before: a night that removes the log must not also say that it stays.
    EXPECT_EQ(count_of(text, stays), 3u);
    EXPECT_EQ(count_of(text, "[INFO] Distilling "), 1u) << text;
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(archived(), std::vector<std::string>{"2026-12-21_training.jsonl"});
}

TEST(TallowmereProgram, AnAppendOnlyLogIsDistilledAndCopiedOnce) {
    Installation inst;
    inst.add_model();
    inst.add_llama_standin();
    inst.add_conversation("2026-12-21", "My sister lives in Madrid.");
    const fs::path log = inst.conversations() / "2026-12-21_training.jsonl";
    // An append-only file can be read but not deleted or renamed, even by root, which gives a log
    // that can be copied and not moved. Setting the attribute needs a privilege and a file system
    // that supports it, so the test is skipped where either is lacking.
    if (!testsupport::set_inode_flags(log, FS_APPEND_FL, true))
        GTEST_SKIP() << "this file system or user cannot set the append-only attribute";
    // Declared after inst and so destroyed before it, also when an assertion ends the test early.
    // While the attribute is set, the file cannot be deleted along with its folder.
    testsupport::InodeFlagsGuard clear{log, FS_APPEND_FL};
    three_nights_over_a_log_that_stays(inst, "Operation not permitted",
                                       [&] { ASSERT_TRUE(testsupport::set_inode_flags(log, FS_APPEND_FL, false)); });
}

// The program run as an unprivileged user whose conversations folder belongs to another,
// with an archive folder of its own inside.
TEST(TallowmereProgram, ALogInAFolderTheUserCannotWriteIsDistilledAndCopiedOnce) {
    if (::geteuid() != 0 || !fs::exists(kSetpriv)) GTEST_SKIP() << "needs root and setpriv to run as another user";
    Installation inst;
    inst.add_model();
    inst.add_llama_standin();
    inst.add_conversation("2026-12-21", "My sister lives in Madrid.");
    // Made now, because the program will not be able to create it later in a folder it may not
    // write to. Being given to the user below, the archive can still take the copy.
    fs::create_directories(inst.conversations() / "archive");
    fs::create_directories(inst.docs() / "memory");
    // Everything goes to the user first and only then is the conversations folder taken back for
    // root. In the other order this call would hand that folder over too. The log and the archive
    // inside keep the user as owner.
    ASSERT_NO_FATAL_FAILURE(give_to(inst.root(), kNobody));
    ASSERT_EQ(::chown(inst.conversations().c_str(), 0, 0), 0);
    // Others may list and enter the folder but not write to it. Deleting a file needs write
    // permission on its folder, not on the file, so the user cannot remove a log that is their own
    // and gets "Permission denied".
    fs::permissions(inst.conversations(), fs::perms(0755), fs::perm_options::replace);
    fs::permissions(inst.root(), fs::perms(0755), fs::perm_options::replace);
    // Put in front of the program's command line. Clearing the groups matters because the program
    // would otherwise keep root's supplementary ones, and the -- ends setpriv's own options so
    // that --now reaches the program.
    inst.launcher = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    three_nights_over_a_log_that_stays(inst, "Permission denied", [&] {
        ASSERT_EQ(::chown(inst.conversations().c_str(), kNobody, kNobody), 0);
    });
}

TEST(TallowmereProgram, MissingEmbeddingFilesEndTheRunWithOne) {
    Installation inst;
    // Takes away the whole folder with model and tokenizer. Embedding is not optional, unlike
    // distilling: a missing language model is only a warning, this ends the run.
    fs::remove_all(inst.install() / "bin" / "embedding");
    auto r = inst.run({"--now", "--data-dir", inst.data().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(inst.log_text(), "[ERROR] Embedding model/tokenizer missing in " +
                                         (inst.install() / "bin" / "embedding").string() + " - aborting."))
        << inst.log_text();
}

TEST(TallowmereProgram, CommandLineErrorsEndWithTwoAndHelpWithZero) {
    Installation inst;
    auto bad = inst.run({"--bogus"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_TRUE(has(bad.err, "usage: tallowmere [-h] [--now] [--data-dir DATA_DIR]"));
    EXPECT_TRUE(has(bad.err, "tallowmere: error: unrecognized arguments: --bogus"));
    auto no_value = inst.run({"--data-dir"});
    EXPECT_EQ(no_value.exit_code, 2);
    EXPECT_TRUE(has(no_value.err, "argument --data-dir: expected one argument"));
    // A mistyped data folder is an error, and nothing is made of it.
    const fs::path typo = inst.root() / "dta" / "x";
    // The path lies two levels below an existing folder, and neither level exists. Checking the
    // upper one afterwards shows that not even a parent folder was made for the mistyped name.
    auto missing = inst.run({"--now", "--data-dir", typo.string()});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_TRUE(has(missing.err, "tallowmere: error: argument --data-dir: no such folder: " + typo.string()))
        << missing.err;
    EXPECT_FALSE(fs::exists(inst.root() / "dta"));
    // An empty value (a script's unset variable) is no folder either: the default one is
    // neither used nor made.
    const fs::path programdata = inst.root() / "programdata";
    // The empty value arrives in two ways, as an argument of its own and after the equals sign,
    // and both must be refused with the same message.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--now", "--data-dir", ""}, std::vector<std::string>{"--now", "--data-dir="}}) {
        // Points the default data folder into the installation, so a program that fell back on it
        // would leave a trace where the check below finds it and not in the machine's real folder.
        auto empty = inst.run(args, {{"PROGRAMDATA", programdata.string()}});
        EXPECT_EQ(empty.exit_code, 2) << args.back();
        EXPECT_TRUE(has(empty.err, "usage: tallowmere [-h] [--now] [--data-dir DATA_DIR]")) << empty.err;
        EXPECT_TRUE(has(empty.err, "tallowmere: error: argument --data-dir: no folder given (empty value)"))
            << empty.err;
        EXPECT_FALSE(fs::exists(programdata)) << args.back();
    }
    auto help = inst.run({"-h"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(has(help.out, "Daily memory indexer (distill + embed)."));
    EXPECT_TRUE(has(help.out, "Skip the random 0-6h sleep"));
    // Checked last, so it covers the refused command lines above as well as the help: none of them
    // may start a log in this installation.
    EXPECT_FALSE(fs::exists(inst.indexer_log()));
}

}  // namespace
