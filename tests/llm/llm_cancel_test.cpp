// Stopping the LLM and search clients from another thread while they wait on a server.
#include "llm/zandrel_llm.h"
#include "llm/zandrel_search.h"

#include "fakes/fake_llm_server.h"
#include "fakes/fake_search_server.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

using fakes::FakeLlmReply;
using fakes::FakeLlmServer;
using llm_test::LogCapture;
using zandrel_llm::ZandrelLLM;

namespace {

Json history() {
    return Json::array({Json::object({{"role", "system"}, {"content", "sys"}}), Json::object({{"role", "user"}, {"content", "hi"}})});
}

FakeLlmReply stalled_stream() {
    auto r = FakeLlmReply::stream_text({"first. "}, false);
    r.end = FakeLlmReply::End::Stall;
    return r;
}

// Requests a stop once `ready` holds (or after a minute, so that a request that never came
// fails the test instead of hanging it).
std::thread stop_when(std::stop_source& stop, std::function<bool()> ready) {
    return std::thread([&stop, ready = std::move(ready)] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.request_stop();
    });
}

}  // namespace

TEST(LlmCancel, StoppedStreamEndsWithAnErrorEventAndLeavesTheServer) {
    FakeLlmServer server;
    server.push(stalled_stream());
    ZandrelLLM llm(server.base_url(), server.base_url(), "");
    LogCapture log("Zandrel.LLM");
    std::stop_source stop;
    Json msgs = history();
    auto stream = llm.chat_stream(msgs, std::nullopt, std::nullopt, stop.get_token());
    auto first = stream.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "first. ");
    // The next pull blocks on the silent server until the stop arrives.
    std::thread stopper = stop_when(stop, [] { return true; });
    auto ev = stream.next();
    stopper.join();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, "error");
    EXPECT_EQ(ev->message["content"], "[Connection error]");
    EXPECT_FALSE(stream.next());
    EXPECT_TRUE(server.wait_for_disconnects(1, std::chrono::seconds(10)));
    // A stop the caller asked for is not reported as a server failure.
    EXPECT_TRUE(log.at(logging::ERROR).empty());
    EXPECT_TRUE(log.contains(logging::INFO, "cancelled"));
}

TEST(LlmCancel, StoppedBlockingChatReturnsTheMarkerAlsoFromARetryWait) {
    FakeLlmServer server;
    ZandrelLLM llm(server.base_url(), server.base_url(), "");
    {
        // Waiting for the body of a silent server.
        server.push(stalled_stream());
        std::stop_source stop;
        std::thread stopper = stop_when(stop, [&] { return server.request_count() >= 1; });
        Json msgs = history();
        Json r = llm.chat(msgs, std::nullopt, std::nullopt, stop.get_token());
        stopper.join();
        EXPECT_EQ(r["message"]["content"], "[Connection error]");
    }
    {
        // In the wait before the next attempt at a server that is still loading (503): no
        // further attempt is made.
        server.set_default(FakeLlmReply::status_body(503, "loading"));
        std::stop_source stop;
        std::thread stopper = stop_when(stop, [&] { return server.request_count() >= 2; });
        Json msgs = history();
        Json r = llm.chat(msgs, std::nullopt, std::nullopt, stop.get_token());
        stopper.join();
        EXPECT_EQ(r["message"]["content"], "[Connection error]");
        EXPECT_EQ(server.request_count(), 2u);
    }
}

TEST(LlmCancel, StoppedSearchIsAFailedRequestAndLaterSearchesFailAtOnce) {
    fakes::FakeSearchServer searx;
    searx.set_results(fakes::numbered_results(2));
    searx.set_stall(std::chrono::minutes(5));
    zandrel_search::ZandrelSearch search(searx.base_url());
    std::stop_source stop;
    search.set_stop_token(stop.get_token());
    std::thread stopper = stop_when(stop, [&] { return !searx.requests().empty(); });
    auto r = search.search("weather");
    stopper.join();
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.results.empty());
    auto again = search.search("weather");
    EXPECT_FALSE(again.success);
    EXPECT_EQ(searx.requests().size(), 1u);
}
