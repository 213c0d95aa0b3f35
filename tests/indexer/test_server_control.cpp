// Reuse, start, readiness, log tail and stop of the inference server: the scripted fake
// server where a model list must be exact, the real llama-server where its own answer
// matters, real child processes and real log files.
#include "indexer/llama_server_control.h"
#include "fakes/fake_llm_server.h"
#include "support/llama_server.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"
#include "platform/loopback_ports.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;

// The last part of the listed id is compared, after either kind of slash. The comparison is exact:
// a difference in case or a missing extension means another model.
TEST(WarmServer, ReusesAServerThatListsTheModelByNameOrPath) {
    const fs::path model = "/data/models/Meta-Llama-3-8B-Instruct-Q4_K_M.gguf";
    struct Case {
        std::string id;
        bool reused;
    } cases[] = {
        {"Meta-Llama-3-8B-Instruct-Q4_K_M.gguf", true},
        {"C:\\ProgramData\\Morvane\\KELVA-AI\\models\\Meta-Llama-3-8B-Instruct-Q4_K_M.gguf", true},
        {"/srv/models/Meta-Llama-3-8B-Instruct-Q4_K_M.gguf", true},
        {"meta-llama-3-8b-instruct-q4_k_m.gguf", false},
        {"Meta-Llama-3-8B-Instruct-Q4_K_M", false},
    };
    for (const auto& c : cases) {
        fakes::FakeLlmServer server;
        server.set_model_id(c.id);
        LogCapture cap("Tallowmere");
        // The closed port comes first, so the search also has to get past a port where nothing
        // listens before it reaches the server.
        auto url = tallowmere::find_warm_server(model, {fakes::FakeLlmServer::closed_port(), server.port()});
        EXPECT_EQ(url.has_value(), c.reused) << c.id;
        if (c.reused) {
            EXPECT_EQ(*url, server.base_url());
            EXPECT_EQ(cap.messages(), std::vector<std::string>{"Reusing existing llama-server on " + server.base_url() +
                                                                " (model " + c.id + ")."});
        } else {
            EXPECT_TRUE(cap.messages().empty());
        }
    }
}

TEST(WarmServer, TheRealServerNamesItsModelByThePathItWasGiven) {
    testsupport::LlamaServer server;  // started with -m <full path>
    fs::path model = testsupport::LlamaServer::model_path();
    LogCapture cap("Tallowmere");
    // The folder differs on purpose and only the file name agrees. The message must then show the
    // server's own full path, not the one asked for.
    auto url = tallowmere::find_warm_server(fs::path("/elsewhere") / model.filename(), {server.port()});
    ASSERT_TRUE(url) << "llama-server's /v1/models did not list " << model.filename();
    EXPECT_EQ(cap.messages(), std::vector<std::string>{"Reusing existing llama-server on " + server.base_url() +
                                                        " (model " + model.string() + ")."});
    // The same live server is refused for another model: being reachable is not enough for reuse.
    EXPECT_FALSE(tallowmere::find_warm_server("/m/other.gguf", {server.port()}));
}

TEST(FreePort, SkipsAPortInUse) {
    testsupport::LoopbackListener taken;
    // The search starts at the very port the listener holds, so the result must be a later one.
    // With 40000 taken, the checks accept 40001 to 40049.
    auto port = tallowmere::find_free_port(taken.port());
    ASSERT_TRUE(port);
    EXPECT_GT(*port, taken.port());
    EXPECT_LT(*port, taken.port() + 50);
}

TEST(Readiness, AnExitedProcessEndsTheWaitAndAHealthyServerIsReady) {
    auto quitter = process::spawn({"/bin/false"});
    // Waiting first makes sure the process has really ended before it is handed over as the
    // watched child.
    quitter.wait();
    std::string nowhere = "http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port());
    // Nothing answers at this address and the child has gone, so there is nothing left to wait for
    // and the result is false.
    EXPECT_FALSE(tallowmere::wait_for_health(nowhere, 180, &quitter));
    fakes::FakeLlmServer server;
    // A null process means there is no child to watch, and the server's answer alone decides.
    EXPECT_TRUE(tallowmere::wait_for_health(server.base_url(), 180, nullptr));
    EXPECT_TRUE(tallowmere::server_still_up(server.base_url(), nullptr));
    // The server answers, but the child given has ended: an answer from that address does not make
    // up for a lost child.
    EXPECT_FALSE(tallowmere::server_still_up(server.base_url(), &quitter));
    EXPECT_FALSE(tallowmere::server_still_up(nowhere, nullptr));
}

TEST(ServerLogTail, ShowsTheLastLinesOrSaysWhy) {
    testsupport::TempDir tmp;
    fs::path log = tmp / "llama-server-memory-indexer.log";
    {
        // The text mixes three line ends, each of which closes a line, and holds a byte that is
        // not valid UTF-8. That byte is shown as the replacement character, EF BF BD, and the
        // final line end adds no empty fourth line.
        testsupport::write_text(log, "one\r\ntwo\rthree \xff\n");
        LogCapture cap("Tallowmere");
        tallowmere::log_llama_tail(log);
        // The heading states the default limit of 15 even though the log has just three lines.
        EXPECT_EQ(cap.level_lines(), (std::vector<std::string>{"ERROR Last 15 lines of " + log.string() + ":",
                                                               "ERROR   | one", "ERROR   | two",
                                                               "ERROR   | three \xEF\xBF\xBD"}));
    }
    {
        std::string many;
        for (int i = 1; i <= 20; ++i) many += "line " + std::to_string(i) + "\n";
        testsupport::write_text(log, many);
        LogCapture cap("Tallowmere");
        tallowmere::log_llama_tail(log, 3);
        EXPECT_EQ(cap.messages(), (std::vector<std::string>{"Last 3 lines of " + log.string() + ":", "  | line 18",
                                                            "  | line 19", "  | line 20"}));
    }
    {
        testsupport::write_text(log, "");
        LogCapture cap("Tallowmere");
        tallowmere::log_llama_tail(log);
        EXPECT_EQ(cap.level_lines(), std::vector<std::string>{"ERROR llama-server log is empty: " + log.string()});
    }
    {
        LogCapture cap("Tallowmere");
        tallowmere::log_llama_tail(tmp / "missing.log");
        ASSERT_EQ(cap.messages().size(), 1u);
        // Searching backwards from position 0 can match at the start only, so this tests a prefix.
        // The reason after it comes from the system and is left open.
        EXPECT_EQ(cap.messages()[0].rfind("Could not read llama-server log " + (tmp / "missing.log").string() + ": ", 0),
                  0u);
    }
}

TEST(ServerStop, StopsARunningProcessAndIgnoresAGoneOne) {
    LogCapture cap("Tallowmere");
    // Neither a null pointer nor a process that has already ended counts as a stop, so both must
    // pass without a message.
    tallowmere::kill_llama_server(nullptr);
    auto gone = process::spawn({"/bin/true"});
    gone.wait();
    tallowmere::kill_llama_server(&gone);
    EXPECT_TRUE(cap.messages().empty());

    auto sleeper = process::spawn({"/bin/sleep", "60"});
    tallowmere::kill_llama_server(&sleeper);
    // The process has ended by the time the call returns, so no wait is needed before this check.
    EXPECT_FALSE(sleeper.running());
    EXPECT_EQ(cap.level_lines(), std::vector<std::string>{"INFO llama-server stopped."});
}

TEST(ServerStop, KillsAProcessThatIgnoresTheTerminationRequest) {
    process::SpawnOptions o;
    // The pipe is what lets the test read the word "ready" from the child.
    o.stdout_mode = "pipe";
    // The exec puts sleep in the shell's place under the same process id, so the kill reaches the
    // sleep itself and leaves no child of the shell behind.
    auto stubborn = process::spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; exec /bin/sleep 60"}, o);
    // The request comes only once the trap is set (an ignored signal stays ignored through exec).
    std::string said;
    // The output is read byte by byte up to the line end. The loop also stops when the output
    // closes, so a shell that fails to start the script fails the check below instead of hanging
    // the test.
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(stubborn.stdout_fd(), &c, 1) == 1) said += c;
    ASSERT_EQ(said, "ready\n");
    LogCapture cap("Tallowmere");
    tallowmere::kill_llama_server(&stubborn);
    // The termination request has no effect on this process, so its end shows that a kill it can't
    // ignore followed.
    EXPECT_FALSE(stubborn.running());
    EXPECT_EQ(cap.level_lines(), std::vector<std::string>{"INFO llama-server stopped."});
}

TEST(ServerStart, StartsTheServerOnLoopbackWithItsLogAppended) {
    testsupport::TempDir tmp;
    fs::path llama = tmp / "bin" / "llama";
    // The script prints its arguments and ends, which turns the server's log into a record of the
    // exact command line.
    testsupport::write_text(llama / "llama-server", "#!/bin/sh\necho \"args: $*\"\n");
    fs::permissions(llama / "llama-server", fs::perms::owner_all);
    fs::create_directories(tmp / "logs");
    // The earlier line must survive both starts, which shows that the log is appended to.
    testsupport::write_text(tmp / "logs" / "llama-server-memory-indexer.log", "earlier run\n");
    // With the GPU the command line ends in "-ngl 99". Without it the option is left out
    // altogether, though the message says ngl=0.
    for (bool gpu : {true, false}) {
        LogCapture cap("Tallowmere");
        auto child = tallowmere::start_llama_server(llama, "/m/x y.gguf", 8123, tmp / "logs", gpu);
        // Waiting here makes sure the script has written its line before the next start and before
        // the log is read.
        child.wait();
        EXPECT_EQ(cap.messages(),
                  std::vector<std::string>{std::string("Spawning llama-server (port 8123, ngl=") + (gpu ? "99" : "0") + ")"});
    }
    EXPECT_EQ(testsupport::read_text(tmp / "logs" / "llama-server-memory-indexer.log"),
              "earlier run\n"
              "args: -m /m/x y.gguf --host 127.0.0.1 --port 8123 -c 8192 --jinja -ngl 99\n"
              "args: -m /m/x y.gguf --host 127.0.0.1 --port 8123 -c 8192 --jinja\n");
    // A folder without the program raises an error to the caller instead of returning a child that
    // never ran.
    EXPECT_THROW(tallowmere::start_llama_server(tmp / "nowhere", "/m/x.gguf", 8123, tmp / "logs", false),
                 process::ProcessError);
}

namespace server_record {

// Both output streams are discarded, so these long-lived children don't hold or write to the
// test's own output.
process::Child spawn_quiet(const std::vector<std::string>& argv) {
    process::SpawnOptions o;
    o.stdout_mode = o.stderr_mode = "null";
    return process::spawn(argv, o);
}

}  // namespace server_record

// The server runs once it is recorded: a record that cannot be written (a full disk, a logs
// folder gone) is warned of and the night goes on.
TEST(LeftOverServer, ARecordThatCannotBeWrittenIsWarnedOf) {
    testsupport::TempDir tmp;
    const fs::path not_a_folder = tmp / "logs";
    // An ordinary file stands where the folder should be, so writing a record below it fails on
    // every run without filling a disk.
    testsupport::write_text(not_a_folder, "");
    LogCapture cap("Tallowmere");
    EXPECT_NO_THROW(tallowmere::record_own_server(not_a_folder, ::getpid()));
    ASSERT_EQ(cap.level_lines().size(), 1u);
    EXPECT_EQ(cap.level_lines()[0].rfind("WARNING Could not record the llama-server's process id: ", 0), 0u)
        << cap.level_lines()[0];
}

// A record left by a killed run is acted on only for that very llama-server process: an id
// that now names another program, or a later process, is never signalled.
TEST(LeftOverServer, StopsOnlyTheRecordedLlamaServerItself) {
    testsupport::TempDir tmp;
    const fs::path logs = tmp / "logs";
    const fs::path record = logs / tallowmere::LLAMA_PID_NAME;
    fs::create_directories(logs);
    const fs::path llama_dir = tmp / "bin" / "llama";
    // The server is known by its program's name: a program of that name that only waits
    // stands in for it, needing no port another process could take first.
    fs::create_directories(llama_dir);
    const fs::path program = llama_dir / "llama-server";
    // A copy of sleep under the server's name gives two processes that behave alike and differ by
    // program name, the very thing the check has to tell apart.
    fs::copy_file(process::which("sleep").value(), program);
    fs::permissions(program, fs::perms::owner_all);
    process::Child other = server_record::spawn_quiet({"sleep", "300"});
    process::Child server = server_record::spawn_quiet({program.string(), "300"});
    // Process ids are used again, so the start time is recorded beside the id to tell the recorded
    // process from a later one.
    const auto started = process::start_time(server.pid());
    ASSERT_TRUE(started);

    struct Case {
        std::string what, record;
    };
    // A full record is the id and the start time. Each entry spoils one part: the wrong program, a
    // start time one too high, no start time, or no number at all. In none of them may a process
    // be stopped.
    const std::vector<Case> left_alone = {
        {"another program", text::format("%d %llu\n", other.pid(), *process::start_time(other.pid()))},
        {"a later process with the id", text::format("%d %llu\n", server.pid(), *started + 1)},
        {"an id alone", text::format("%d\n", server.pid())},
        {"no number", "llama\n"},
    };
    for (const auto& c : left_alone) {
        // The record is written anew for each case because every call removes it, even when it
        // acts on nothing.
        testsupport::write_text(record, c.record);
        LogCapture cap("Tallowmere");
        tallowmere::stop_left_over_server(logs, llama_dir);
        EXPECT_TRUE(other.running()) << c.what;
        EXPECT_TRUE(server.running()) << c.what;
        EXPECT_TRUE(cap.messages().empty()) << c.what;
        EXPECT_FALSE(fs::exists(record)) << c.what;
    }

    // The record now comes from the program's own function, so writing and reading are checked
    // against each other, and the server is stopped.
    tallowmere::record_own_server(logs, server.pid());
    LogCapture cap("Tallowmere");
    tallowmere::stop_left_over_server(logs, llama_dir);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(cap.level_lines(),
              (std::vector<std::string>{"WARNING Stopping the llama-server an earlier run left running (pid " +
                                            std::to_string(server.pid()) + ").",
                                        "INFO llama-server stopped."}));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(other.running());
    // The other process is left alone by the code under test, so the test has to end it; it would
    // otherwise run on for up to 300 seconds.
    other.kill();
    other.wait();
}

}  // namespace
