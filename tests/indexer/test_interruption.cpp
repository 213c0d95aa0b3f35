// tallowmere stopped by SIGTERM, SIGINT or SIGHUP in the middle of its distillation (its
// server's answer never comes): the llama-server it started is stopped, one it reused is left
// alone, memory_indexer.log says so and the program ends with 1. Stopped while it writes what
// it distilled, or killed there, it leaves each insight written once and each log archived once.
#include "fakes/fake_llm_server.h"
#include "indexer_test_util.h"
#include "memory/biography_distiller.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using indexertest::has;
using indexertest::Installation;

using testsupport::eventually;

// Gone, or a zombie nobody will reap any more.
bool process_gone(int pid) {
    std::error_code ec;
    // The kernel writes this file as the id, the program's name in parentheses, and then a
    // one-letter state.
    fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!fs::exists(stat, ec)) return true;
    std::string s = testsupport::read_text(stat);
    // The search runs from the end because a program's name may itself hold parentheses and
    // spaces. In "42 (a) b) Z 1" the last ") " is the one before Z, and the state stands two
    // characters after its start.
    auto close = s.rfind(") ");
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

TEST(TallowmereInterrupted, EachSignalStopsTheServerItStartedAndEndsWithOne) {
    const std::pair<int, std::string> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [sig, name] : signals) {
        std::unique_ptr<Installation> run;
        process::Child child;
        fs::path standin;
        // Another program on this machine may take the port between tallowmere's test and its
        // server's bind: then the run goes on without a server, and is tried again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Each attempt gets an installation of its own, so the messages of a failed attempt
            // can't be taken for those of the next. The pointer lives outside the loop because the
            // checks below still need the last one.
            run = std::make_unique<Installation>();
            run->add_model();
            standin = run->add_llama_standin();
            run->add_conversation("2026-12-20", "I love green tea in my garden.");
            child = run->start({"--now", "--data-dir", run->data().string()});
            // Either message settles the attempt: the first means the request is about to be held
            // up at the server, the second that the server never came up.
            ASSERT_TRUE(eventually([&] {
                return has(run->log_text(), "Distilling 1 log(s) in 1 batch(es).") ||
                       has(run->log_text(), "did not become ready in time.");
            })) << name << "\n" << run->log_text();
            if (has(run->log_text(), "Distilling 1 log(s)")) break;
            // A run without a server ends by itself. It is waited for before the next attempt
            // replaces its installation.
            child.wait(std::chrono::seconds(40));
        }
        const Installation& inst = *run;
        // After three attempts without a server the test stops here and shows the log, rather than
        // signalling a run that is not distilling.
        ASSERT_TRUE(has(inst.log_text(), "Distilling 1 log(s) in 1 batch(es).")) << name << "\n" << inst.log_text();
        const fs::path pid_file = standin.string() + ".pid";
        ASSERT_TRUE(fs::exists(pid_file)) << name;
        // The id is read before the signal, while the server is known to have started, so its end
        // can be checked afterwards.
        const int server_pid = std::stoi(testsupport::read_text(pid_file));

        ::kill(child.pid(), sig);
        auto code = child.wait(std::chrono::seconds(40));
        ASSERT_TRUE(code) << name << ": still running";
        const std::string log = inst.log_text();
        EXPECT_EQ(*code, 1) << name << "\n" << log;
        EXPECT_TRUE(has(log, "[WARNING] Interrupted by " + name + "; stopping the memory indexer.")) << log;
        EXPECT_TRUE(has(log, "[INFO] llama-server stopped.")) << log;
        EXPECT_TRUE(process_gone(server_pid)) << name << ": its llama-server is still running";
        // No answer came, so the log must still lie unarchived, ready for a later run.
        EXPECT_TRUE(fs::exists(inst.conversations() / "2026-12-20_training.jsonl")) << name;
        // This is for a failed check only: a server that outlived the program would otherwise go
        // on running after the test.
        if (!process_gone(server_pid)) ::kill(server_pid, SIGKILL);
    }
}

TEST(TallowmereInterrupted, AReusedServerIsLeftRunning) {
    Installation inst;
    const fs::path model = inst.add_model();
    inst.add_conversation("2026-12-21", "My sister lives in Madrid.");
    // As the bootstrapper's server, serving the model on a port from 8080 up.
    std::unique_ptr<fakes::FakeLlmServer> running;
    // The constructor throws when a port is taken, and the loop then tries the next one. With 8080
    // in use and 8081 free, the server ends up on 8081 and the loop stops.
    for (int port = 8080; port <= 8090 && !running; ++port) {
        try {
            running = std::make_unique<fakes::FakeLlmServer>(port);
        } catch (const std::exception&) {
        }
    }
    ASSERT_TRUE(running) << "no free port in 8080-8090";
    fakes::FakeLlmServer& server = *running;
    server.set_model_id(fs::absolute(model).string());
    fakes::FakeLlmReply never = fakes::FakeLlmReply::text("- never");
    // The held reply keeps the run waiting in its request until release_stalls at the end, so the
    // signal is sure to find it there.
    never.hold = true;
    server.set_default(never);

    auto child = inst.start({"--now", "--data-dir", inst.data().string()});
    // One request received proves that the run has chosen this server and is distilling; a signal
    // sent earlier would only test the start-up.
    ASSERT_TRUE(eventually([&] { return server.request_count() >= 1; })) << inst.log_text();
    ::kill(child.pid(), SIGTERM);
    auto code = child.wait(std::chrono::seconds(40));
    ASSERT_TRUE(code) << "still running";
    const std::string log = inst.log_text();
    EXPECT_EQ(*code, 1) << log;
    EXPECT_TRUE(has(log, "Reusing existing llama-server on " + server.base_url())) << log;
    EXPECT_TRUE(has(log, "[WARNING] Interrupted by SIGTERM; stopping the memory indexer.")) << log;
    EXPECT_FALSE(has(log, "Spawning llama-server")) << log;
    // The stop message belongs to a server the run started itself. Its absence, with no spawning
    // line either, shows that the reused one was left alone.
    EXPECT_FALSE(has(log, "llama-server stopped.")) << log;
    server.release_stalls();
}


// The bootstrapper's server stand-in, serving the installation's model on a port from 8080 up.
std::unique_ptr<fakes::FakeLlmServer> reusable_server(const fs::path& model) {
    // The result is null when all eleven ports are taken, so callers must test it before use.
    std::unique_ptr<fakes::FakeLlmServer> server;
    for (int port = 8080; port <= 8090 && !server; ++port) {
        try {
            server = std::make_unique<fakes::FakeLlmServer>(port);
        } catch (const std::exception&) {
        }
    }
    if (server) {
        // The bare file name is given here, where the test above gives the full path; the run
        // accepts both as its model.
        server->set_model_id(model.filename().string());
        // The same insight answers every request, so a log distilled twice would show up as a
        // second copy in the biography.
        server->set_default(fakes::FakeLlmReply::text(indexertest::INSIGHT));
    }
    return server;
}

using testsupport::count_of;

// One insight in the biography, the log archived once, no unfinished commit left.
void expect_distilled_once(const Installation& inst) {
    const std::string bio = testsupport::read_text(inst.bio());
    // The line end is part of what is counted, so an insight cut off before it does not pass for a
    // complete one.
    EXPECT_EQ(count_of(bio, std::string(indexertest::INSIGHT) + "\n"), 1u) << bio;
    EXPECT_FALSE(fs::exists(inst.conversations() / "2026-12-20_training.jsonl"));
    EXPECT_TRUE(fs::exists(inst.conversations() / "archive" / "2026-12-20_training.jsonl"));
    EXPECT_FALSE(fs::exists(inst.docs() / "memory" / zandrel_memory::BiographyDistiller::PENDING_FILE));
}

TEST(TallowmereInterrupted, ASignalWhileTheDistillationIsWrittenWaitsForTheWriteToEnd) {
    // The write is stopped at two different steps, each with another signal, because the promise
    // to finish must hold at both.
    const std::pair<int, std::string> cases[] = {{SIGTERM, "appended"}, {SIGINT, "pending"}};
    for (const auto& [sig, step] : cases) {
        SCOPED_TRACE(step);
        Installation inst;
        auto server = reusable_server(inst.add_model());
        ASSERT_TRUE(server) << "no free port in 8080-8090";
        inst.add_conversation("2026-12-20", "I love green tea in my garden.");
        const fs::path resume = inst.root() / "resume";
        // The hook's value reads as step, action and argument: "appended:pause:" and a path makes
        // the run pause at that step until a file appears at the path.
        auto child = inst.start({"--now", "--data-dir", inst.data().string()},
                                {{zandrel_memory::BiographyDistiller::TEST_HOOK_ENV, step + ":pause:" + resume.string()}});
        // The signal waits for this message. Sent earlier, it could interrupt the distillation
        // before the write and test something else.
        ASSERT_TRUE(eventually([&] { return has(inst.log_text(), "Distiller test hook: paused at " + step + "."); }))
            << inst.log_text();
        ::kill(child.pid(), sig);
        EXPECT_TRUE(eventually(
            [&] { return has(inst.log_text(), "Waiting for the distillation to finish writing the biography."); }))
            << inst.log_text();
        // The pause gives a run that wrongly obeys the signal time to end. The wait of 0 ms below
        // then merely asks: no exit code means it is still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(child.wait(std::chrono::milliseconds(0))) << "ended in the middle of the write";
        // Creating the file lets the paused write go on to its end.
        testsupport::write_text(resume, "");
        auto code = child.wait(std::chrono::seconds(40));
        ASSERT_TRUE(code) << "still running";
        // The write was completed, yet the run was interrupted, so the exit code is still 1.
        EXPECT_EQ(*code, 1) << inst.log_text();
        expect_distilled_once(inst);

        // A second run on the same installation must find nothing left to do. The server's count
        // staying at 1 shows that the log was not sent to the model again.
        auto again = inst.run({"--now", "--data-dir", inst.data().string()});
        EXPECT_EQ(again.exit_code, 0) << inst.log_text();
        EXPECT_TRUE(has(inst.log_text(), "No new logs to process.")) << inst.log_text();
        EXPECT_EQ(server->request_count(), 1u);
        expect_distilled_once(inst);
    }
}

TEST(TallowmereInterrupted, AKillWhileTheDistillationIsWrittenIsCompletedByTheNextRun) {
    Installation inst;
    auto server = reusable_server(inst.add_model());
    ASSERT_TRUE(server) << "no free port in 8080-8090";
    inst.add_conversation("2026-12-20", "I love green tea in my garden.");
    auto killed = inst.run({"--now", "--data-dir", inst.data().string()},
                           {{zandrel_memory::BiographyDistiller::TEST_HOOK_ENV, "appended:kill"}});
    // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << inst.log_text();
    // The kill falls between appending the insight and archiving the log, the point where a plain
    // restart would distil the same log twice.
    EXPECT_TRUE(fs::exists(inst.conversations() / "2026-12-20_training.jsonl"));

    auto next = inst.run({"--now", "--data-dir", inst.data().string()});
    EXPECT_EQ(next.exit_code, 0) << inst.log_text();
    EXPECT_TRUE(has(inst.log_text(), "Completed an interrupted distillation (1 log(s) archived now).")) << inst.log_text();
    // The next run finishes from what the first had saved: the count is still 1, so the model was
    // not asked again.
    EXPECT_EQ(server->request_count(), 1u);
    expect_distilled_once(inst);
}

}  // namespace
