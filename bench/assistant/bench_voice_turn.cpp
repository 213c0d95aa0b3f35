// Our own time in a spoken turn: from the end of the utterance (the capture returns) to the
// first speech chunk handed to speech output, through the wake road, the speech-to-text client,
// the conversation core and the LLM client. Both servers are loopback fakes that answer at
// once, so their own time is next to nothing and the figure is an upper bound of ours
// (loopback HTTP included). History about 24,000 characters, as in a long session.
#include "assistant/conversation.h"
#include "assistant/network_state.h"
#include "assistant/voice_loop.h"
#include "fakes/fake_llm_server.h"
#include "fakes/fake_whisper_server.h"
#include "llm/zandrel_llm.h"
#include "llm/zandrel_tools.h"
#include "platform/clock.h"
#include "support/test_support.h"
#include "voice/zandrel_whisper.h"

#include <benchmark/benchmark.h>

using namespace zandrel_voice_loop;

namespace {

// Serves wherever a callback taking one string is wanted: both network log functions and the reply
// hook.
void quiet(const std::string&) {}

// The wake road's host: a capture that returns a two-second utterance at once and notes when.
class BenchHost : public VoiceHost {
public:
    // Keeps references only, so both objects must outlive the host; the benchmark declares them
    // before it.
    BenchHost(zandrel_whisper::ZandrelWhisper& w, zandrel_conversation::Conversation& c) : whisper_(w), conv_(c) {}
    // Start of the measured span, rewritten by each capture and read by the benchmark after the
    // road returns.
    double utterance_end = 0;

    bool has_audio() const override { return true; }
    long read_available() override { return 0; }
    zandrel_audio::AudioBlock read_chunk() override { return {}; }
    bool detect_wake_word(const zandrel_audio::AudioBlock&) override { return false; }
    void reset_wake_word() override {}
    bool stream_open() const override { return true; }
    // Ignores both time arguments and returns without waiting, so no listening time enters the
    // figure. The stamp is taken before the stored utterance is copied into the result, so that
    // copy counts as part of the turn.
    std::optional<Utterance> capture_speech(double, double) override {
        utterance_end = clock_util::monotonic();
        return utterance_;
    }
    std::map<std::string, double> capture_timing() override { return {{"silence_sec", 1.5}, {"settle_sec", 0.35}}; }
    // Reports no speaker profiles; identify below has a fixed answer, so no speaker recognition is
    // measured.
    bool has_speaker_profiles() override { return false; }
    std::pair<std::string, double> identify(const Utterance&) override { return {"unknown", 0}; }
    void log_speaker_diagnosis(const Utterance&, double, const std::string&) override {}
    // This and process_text are the overrides that do real work: they pass on to the actual
    // speech-to-text client and conversation, whose time is what the benchmark is after.
    std::string transcribe(const Utterance& a) override { return whisper_.transcribe(a); }
    void voice_acknowledge() override {}
    void handle_empty_transcript() override {}
    void process_text(const std::string& text, const std::string& speaker) override { conv_.process_text(text, speaker); }
    void handle_command(const std::string&) override {}
    void maybe_run_scheduled_backup() override {}
    void download_custom_models() override {}
    void push_transcript(const std::string&) override {}
    bool closing() const override { return false; }
    bool interrupted() const override { return false; }
    std::string wake_word() override { return "hey tavio"; }
    void log(const std::string&) override {}
    void logd(const std::string&) override {}
    void log_error(const std::string&, const std::string&) override {}

private:
    zandrel_whisper::ZandrelWhisper& whisper_;
    zandrel_conversation::Conversation& conv_;
    // 32,000 samples for two seconds, that is 16,000 a second, all of one value. Built once, so no
    // pass pays for filling it.
    Utterance utterance_ = Utterance(32000, 1200.0f);
};

// The order of the locals is the order of dependence: the servers come before the clients that
// take their addresses, and the conversation comes after the objects it points to. The hook refers
// to first_chunk, which therefore has to outlive the conversation.
void BM_UtteranceEndToFirstSpeechChunk(benchmark::State& state) {
    testsupport::TempDir dir;
    fakes::FakeLlmServer llm_server;
    llm_server.set_default(fakes::FakeLlmReply::stream_text({"It is sunny. ", "Enjoy the day."}));
    fakes::FakeWhisperServer whisper_server;
    whisper_server.answer(200, R"({"text": " What is the weather like today "})");

    zandrel_config::ConfigRecord config;
    config.load_text("tts_engine: none\n");
    zandrel_net::NetworkState net(quiet, quiet, "127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port()));
    net.verify_network();
    zandrel_llm::ZandrelLLM llm(llm_server.base_url(), llm_server.base_url());
    zandrel_tools::ToolExecutor tools;
    testsupport::write_text(dir / "ambience.yaml", "latitude: 1.0\nlongitude: 2.0\ncity: Bench\n");
    zandrel_ambience::Ambience ambience(dir / "ambience.yaml", nullptr, "http://127.0.0.1:9");
    std::filesystem::create_directories(dir / "conversations");
    zandrel_whisper::ZandrelWhisper whisper(whisper_server.base_url());

    double first_chunk = 0;
    zandrel_conversation::Settings st;
    st.conversations_dir = dir / "conversations";
    // Far beyond the 24,000 characters added below, so the history stays under the limit.
    st.max_context_chars = 1e9;
    zandrel_conversation::Hooks h;
    h.speak = [](const std::string&, const std::string&) {};
    h.speak_chunks = [&](const std::vector<std::string>&, const std::string&) {
        // Later chunks of the same reply leave the stamp alone, as it is no longer zero.
        if (first_chunk == 0) first_chunk = clock_util::monotonic();
    };
    h.show_reply = quiet;
    zandrel_conversation::Conversation conv(config, &net, &llm, &tools, &ambience, st, h);
    conv.init_history();
    // Twenty messages of 1,200 characters give the 24,000. Even indexes are "user" and odd ones
    // "assistant", so the last message, of the letter t, is the assistant's.
    for (int i = 0; i < 20; ++i)
        conv.CONVERSATION_HISTORY.push_back(
            Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(1200, static_cast<char>('a' + i))}});
    // Includes any messages from init_history, so the clean-up in the loop leaves those in place.
    const std::size_t base = conv.CONVERSATION_HISTORY.size();

    BenchHost host(whisper, conv);
    for (auto _ : state) {
        // Cleared for every pass; otherwise the stamp of the first pass would stay and the later
        // spans would come out negative.
        first_chunk = 0;
        // The speech hook must have been called by the time this returns, because both stamps are
        // read on the next line.
        wake_road(host, true);
        // With a capture stamped at 10.000 s and a first chunk at 10.004 s the pass counts as 4
        // ms. The erasing that follows is outside the span and brings the history back to its
        // starting length, so each pass sends the same amount.
        state.SetIterationTime(first_chunk - host.utterance_end);
        while (conv.CONVERSATION_HISTORY.size() > base) conv.CONVERSATION_HISTORY.erase(conv.CONVERSATION_HISTORY.size() - 1);
    }
    state.SetLabel("fake STT and LLM answer at once; history ~24000 chars");
}
// Only the spans set by hand count. The number of passes is fixed at 300, so it does not depend on
// how short those spans turn out.
BENCHMARK(BM_UtteranceEndToFirstSpeechChunk)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
