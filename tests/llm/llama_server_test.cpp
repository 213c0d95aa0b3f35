// The client against the real llama-server with the generated random-weight model. A
// server-wide grammar forces the exact reply; the wire format, SSE framing, /health and
// /v1/models are the server's own.
#include "llm/zandrel_llm.h"
#include "llm/zandrel_tools.h"

#include "log_capture.h"
#include "platform/chat_context.h"
#include "platform/http_client.h"
#include "support/llama_server.h"

#include <gtest/gtest.h>

#include <memory>

using zandrel_llm::ZandrelLLM;

namespace {

const char* kReply = "Hello there, friend.";

// A suite's one server, started at its first test with a grammar that forces kReply; why it
// could not start, or nothing.
std::string start_once(std::unique_ptr<testsupport::LlamaServer>& server, std::vector<std::string> args) {
    if (server) return "";
    args.insert(args.end(), {"--grammar", std::string("root ::= \"") + kReply + "\""});
    try {
        server = std::make_unique<testsupport::LlamaServer>(std::move(args));
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class RealLlamaServer : public ::testing::Test {
protected:
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (const std::string why = start_once(server_, {}); !why.empty()) FAIL() << why;
        llm_ = std::make_unique<ZandrelLLM>(server_->base_url(), server_->base_url(), "", "test-llm", 0.65, 40);
    }
    static Json history() {
        return Json::array({Json::object({{"role", "system"}, {"content", "You are a test."}}),
                            Json::object({{"role", "user"}, {"content", "Say hello."}})});
    }
    static std::unique_ptr<testsupport::LlamaServer> server_;
    std::unique_ptr<ZandrelLLM> llm_;
};

std::unique_ptr<testsupport::LlamaServer> RealLlamaServer::server_;

}  // namespace

TEST_F(RealLlamaServer, HealthAndModels) {
    auto health = http::get(server_->base_url() + "/health", std::chrono::milliseconds(5000));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(json_text::parse(health.body).value("status", ""), "ok");
    auto models = http::get(server_->base_url() + "/v1/models", std::chrono::milliseconds(5000));
    ASSERT_EQ(models.status, 200);
    Json m = json_text::parse(models.body);
    ASSERT_TRUE(m.contains("data"));
    ASSERT_FALSE(m["data"].empty());
    EXPECT_NE(m["data"][0]["id"].get<std::string>().find("test-llm.gguf"), std::string::npos);
}

TEST_F(RealLlamaServer, BlockingChat) {
    llm_test::LogCapture log("Zandrel.LLM");
    Json msgs = history();
    Json r = llm_->chat(msgs, zandrel_tools::TOOLS);
    EXPECT_EQ(r, Json::object({{"message", Json::object({{"role", "assistant"}, {"content", kReply}})}}));
    EXPECT_EQ(log.at(logging::INFO), std::vector<std::string>{std::string("LLM response: ") + kReply});
}

TEST_F(RealLlamaServer, StreamedChat) {
    Json msgs = history();
    auto s = llm_->chat_stream(msgs, zandrel_tools::TOOLS);
    std::string joined;
    int contents = 0;
    std::optional<zandrel_llm::StreamEvent> last;
    while (auto ev = s.next()) {
        if (ev->type == "content") {
            ++contents;
            joined += ev->text;
        }
        last = std::move(ev);
    }
    EXPECT_GT(contents, 1);  // streamed in pieces
    EXPECT_EQ(joined, kReply);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->type, "done");
    EXPECT_EQ(last->message, Json::object({{"role", "assistant"}, {"content", kReply}}));
}

TEST_F(RealLlamaServer, StreamDroppedEarlyLeavesServerUsable) {
    {
        Json msgs = history();
        auto s = llm_->chat_stream(msgs);
        auto ev = s.next();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->type, "content");
    }
    Json msgs = history();
    EXPECT_EQ(llm_->chat(msgs)["message"]["content"], kReply);
}

namespace {

// The real server with a small context, shared by its slot. The history below is refused
// until four turns are dropped; what is left (242 prompt tokens) leaves 78 for the reply,
// which takes 8 to 14 tokens as the sampler splits it, so the reply is never cut short.
class SmallContextLlamaServer : public ::testing::Test {
protected:
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (const std::string why = start_once(server_, {"-c", "320"}); !why.empty()) FAIL() << why;
    }
    static std::unique_ptr<testsupport::LlamaServer> server_;
};

std::unique_ptr<testsupport::LlamaServer> SmallContextLlamaServer::server_;

}  // namespace

// The server's own refusal of a prompt past its context is told apart on both roads, and
// the history shortened by whole turns is answered.
TEST_F(SmallContextLlamaServer, RefusalForSizeOnBothRoadsAndTheShortenedHistoryIsAnswered) {
    ZandrelLLM llm(server_->base_url(), server_->base_url(), "", "test-llm", 0.65, 20);
    Json msgs = Json::array({Json::object({{"role", "system"}, {"content", "You are a test."}})});
    for (int i = 0; i < 6; ++i) {
        msgs.push_back(Json::object({{"role", "user"}, {"content", "question " + std::string(60, 'a' + i) + " number " + std::to_string(i)}}));
        msgs.push_back(Json::object({{"role", "assistant"}, {"content", std::string(120, 'z') + " words words words"}}));
    }
    msgs.push_back(Json::object({{"role", "user"}, {"content", "Say hello."}}));

    bool refused = false;
    Json copy = msgs;
    EXPECT_EQ(llm.chat(copy, std::nullopt, std::nullopt, {}, &refused)["message"]["content"], "[Server error 400]");
    EXPECT_TRUE(refused);
    {
        Json streamed = msgs;
        auto s = llm.chat_stream(streamed);
        auto ev = s.next();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->type, "error");
        EXPECT_TRUE(ev->refused_for_size);
    }
    int dropped = 0;
    Json reply;
    for (;;) {
        ASSERT_TRUE(chat_context::drop_oldest_turn(msgs, msgs.size() - 1)) << "even the last message alone is refused";
        ++dropped;
        reply = llm.chat(msgs, std::nullopt, std::nullopt, {}, &refused);
        if (!refused) break;
    }
    EXPECT_EQ(reply["message"]["content"], kReply);
    EXPECT_LT(dropped, 6) << "some of the older turns fit";
    EXPECT_EQ(msgs.back()["content"], "Say hello.");
}
