// Overhead of one conversation turn outside the model server: the scripted fake answers at
// once, the history holds about 24,000 characters, and each turn goes from the typed line to
// the reply handed to the screen and the log line on disk. Also: the time from the first
// streamed content piece to the first sentence handed to speech output.
#include "assistant/conversation.h"
#include "assistant/network_state.h"
#include "fakes/fake_llm_server.h"
#include "llm/zandrel_llm.h"
#include "llm/zandrel_tools.h"
#include "platform/clock.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

using namespace zandrel_conversation;

namespace {

// The order of the members matters: server comes before llm, which takes its address, and conv
// comes after the objects it is given pointers to, so it is also destroyed before them.
struct Setup {
    testsupport::TempDir dir;
    fakes::FakeLlmServer server;
    zandrel_config::ConfigRecord config;
    zandrel_net::NetworkState net{[](const std::string&) {}, [](const std::string&) {}, "127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port())};
    zandrel_llm::ZandrelLLM llm;
    zandrel_tools::ToolExecutor tools;
    zandrel_ambience::Ambience ambience;
    std::unique_ptr<Conversation> conv;
    double first_chunk_at = 0;
    std::size_t base_size = 0;

    Setup()
        : llm(server.base_url(), server.base_url()),
          ambience(dir / "ambience.yaml", nullptr, "http://127.0.0.1:9") {
        config.load_text("tts_engine: none\n");
        net.verify_network();
        testsupport::write_text(dir / "ambience.yaml", "latitude: 1.0\nlongitude: 2.0\ncity: Bench\n");
        std::filesystem::create_directories(dir / "conversations");
        server.set_default(fakes::FakeLlmReply::stream_text({"Sure thing. ", "Here you go."}));
        Settings st;
        st.conversations_dir = dir / "conversations";
        // Far above the 24,000 characters built below, so the history does not reach this limit.
        st.max_context_chars = 1e9;
        Hooks h;
        h.speak = [](const std::string&, const std::string&) {};
        // Zero means that no piece has come yet, so only the first call after a reset is stamped.
        // The hook holds this object's address, so a Setup must stay where it was built.
        h.speak_chunks = [this](const std::vector<std::string>&, const std::string&) {
            if (first_chunk_at == 0) first_chunk_at = clock_util::monotonic();
        };
        h.show_reply = [](const std::string&) {};
        conv = std::make_unique<Conversation>(config, &net, &llm, &tools, &ambience, st, h);
        conv->init_history();
        std::size_t chars = 0;
        int i = 0;
        // Twenty messages of 1,200 characters make exactly 24,000. Roles alternate from "user",
        // and each message repeats its own letter, from a to t.
        while (chars < 24000) {
            std::string c(1200, static_cast<char>('a' + i % 26));
            conv->CONVERSATION_HISTORY.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", c}});
            chars += c.size();
            ++i;
        }
        // Taken after the filling, so it also counts whatever init_history put in.
        base_size = conv->CONVERSATION_HISTORY.size();
    }
    // Drops from the end what a turn added. Without it the history would grow with every pass and
    // later turns would cost more than earlier ones.
    void trim() {
        auto& h = conv->CONVERSATION_HISTORY;
        while (h.size() > base_size) h.erase(h.size() - 1);
    }
};

void BM_TurnOverhead(benchmark::State& state) {
    Setup s;
    for (auto _ : state) {
        s.conv->process_text("what is new today");
        // Runs inside the timed region, so the figure includes these few erasures at the end of
        // the array.
        s.trim();
    }
    state.SetLabel("history ~24000 chars");
}
BENCHMARK(BM_TurnOverhead)->Iterations(1000)->Unit(benchmark::kMillisecond);

void BM_FirstContentToFirstSpeechChunk(benchmark::State& state) {
    Setup s;
    Json tools = Json::array();
    for (auto _ : state) {
        // Must be cleared before each call, or the hook would keep the stamp of the first pass.
        s.first_chunk_at = 0;
        auto r = s.conv->_llm_chat(s.conv->CONVERSATION_HISTORY, tools, s.server.chat_url(), true, "x");
        // Both stamps should come from the same clock for the difference to mean anything. A reply
        // without a content time counts as zero, because the fallback is the speech stamp itself.
        state.SetIterationTime(s.first_chunk_at - r.first_content_at.value_or(s.first_chunk_at));
    }
}
// Manual time makes the library use only the span set in the loop, not the whole call.
BENCHMARK(BM_FirstContentToFirstSpeechChunk)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
