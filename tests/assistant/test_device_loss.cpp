// The console voice loop over a microphone that is pulled out while its stream is open: the
// loop's CPU stays near its idle figure and the log grows by a few lines, not one per read; the
// device plugged back in is heard again.
#include "assistant/conversation.h"
#include "assistant/voice_loop.h"
#include "support/log_capture.h"
#include "voice/audio_test_support.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace zandrel_voice_loop;

namespace {

// What the voice loop needs of the program, over a real ZandrelAudio; nothing is ever heard.
class MicrophoneOnlyHost : public VoiceHost {
public:
    MicrophoneOnlyHost(zandrel_audio::ZandrelAudio& audio, const std::atomic<bool>& stop) : audio_(audio), stop_(stop) {}
    bool has_audio() const override { return true; }
    long read_available() override { return audio_.read_available(); }
    zandrel_audio::AudioBlock read_chunk() override { return audio_.read_chunk(); }
    bool detect_wake_word(const zandrel_audio::AudioBlock&) override { return false; }
    void reset_wake_word() override {}
    bool stream_open() const override { return audio_.has_stream(); }
    std::optional<Utterance> capture_speech(double, double) override { return std::nullopt; }
    std::map<std::string, double> capture_timing() override { return {}; }
    bool has_speaker_profiles() override { return false; }
    std::pair<std::string, double> identify(const Utterance&) override { return {"Unknown", 0.0}; }
    void log_speaker_diagnosis(const Utterance&, double, const std::string&) override {}
    std::string transcribe(const Utterance&) override { return ""; }
    void voice_acknowledge() override {}
    void handle_empty_transcript() override {}
    void process_text(const std::string&, const std::string&) override {}
    void handle_command(const std::string&) override {}
    void maybe_run_scheduled_backup() override {}
    void download_custom_models() override {}
    void push_transcript(const std::string&) override {}
    bool closing() const override { return false; }
    bool interrupted() const override { return stop_.load(); }
    std::string wake_word() override { return "hey jarvis"; }
    void log(const std::string&) override {}
    void logd(const std::string&) override {}
    void log_error(const std::string&, const std::string&) override {}

private:
    zandrel_audio::ZandrelAudio& audio_;
    const std::atomic<bool>& stop_;
};

double thread_cpu_seconds(std::thread& t) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return -1.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool wait_for(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(DeviceLoss, ThePulledMicrophoneCostsTheConsoleLoopNothing) {
    audio_test::StandInDevice dev(true);  // reads wait out the block period, as a device does
    testsupport::LogCapture log("Zandrel.Audio");
    zandrel_audio::ZandrelAudio audio("hey jarvis", "", 0.5, zandrel_audio::AudioClock::system(), dev.opener());
    std::atomic<bool> stop{false};
    MicrophoneOnlyHost host(audio, stop);
    std::thread loop([&] {
        try {
            voice_loop(host);
        } catch (const zandrel_conversation::Interrupted&) {
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{stop, loop};

    ASSERT_TRUE(wait_for([&] { return dev.reads() >= 5; }));
    const double idle_start = thread_cpu_seconds(loop);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = thread_cpu_seconds(loop) - idle_start;

    log.clear();
    dev.pull();
    const double lost_start = thread_cpu_seconds(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double lost = thread_cpu_seconds(loop) - lost_start;
    const auto lines = log.level_lines();

    // A spinning loop would burn the 2.5 s whole; a waiting one a few milliseconds.
    EXPECT_LT(lost, 0.25) << "CPU while the device is gone: " << lost << " s in 2.5 s (idle: " << idle << " s in 1 s)";
    EXPECT_LE(dev.open_attempts(), 1 + 3);  // the first open, then at most one a second
    EXPECT_LE(lines.size(), 4u);
    EXPECT_EQ(log.messages(logging::WARNING).size(), 1u);
    EXPECT_TRUE(log.messages(logging::ERROR).empty());

    log.clear();
    const long before = dev.reads();
    dev.plug();
    ASSERT_TRUE(wait_for([&] { return dev.reads() > before + 5; }));
    EXPECT_EQ(log.level_lines(), std::vector<std::string>{"INFO Audio stream initialized (device: default)"});
}
