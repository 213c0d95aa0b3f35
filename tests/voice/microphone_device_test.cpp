// The audio service over the real PortAudio and ALSA path, with a capture device the test
// switches under the open stream: pulled out (every ALSA call fails with -ENODEV) or stalled
// (no more frames). Reads stay cheap and bounded, the loss is warned once, the console is not
// flooded with the audio library's own complaints, a stop ends a waiting read, and the device
// coming back is heard again.
#include "audio_test_support.h"
#include "support/controlled_microphone.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::MicMode;
using zandrel_audio::ZandrelAudio;

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

float peak(const zandrel_audio::AudioBlock& b) {
    float p = 0;
    for (float v : b) p = std::max(p, std::fabs(v));
    return p;
}

// What this process writes to standard error while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return testsupport::read_text(file_);
    }
    std::size_t size() const {
        std::fflush(stderr);
        return static_cast<std::size_t>(fs::file_size(file_));
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

// The console voice loop's way of reading: a block, and a block period's pause while no stream
// is open. Runs for `seconds` of wall clock; the longest single read is returned. `on_loss`
// runs once, after the first read that left no stream.
double read_like_the_voice_loop(ZandrelAudio& audio, double seconds, std::function<void()> on_loss = {}) {
    double longest = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        const auto t = Clock::now();
        audio.read_chunk();
        longest = std::max(longest, seconds_since(t));
        if (audio.has_stream()) continue;
        if (on_loss) std::exchange(on_loss, nullptr)();
        std::this_thread::sleep_for(std::chrono::milliseconds(32));
    }
    return longest;
}

struct LossCase {
    MicMode mode;
    const char* name;
};

class DeviceGoneUnderAnOpenStream : public testing::TestWithParam<LossCase> {};

TEST_P(DeviceGoneUnderAnOpenStream, CostsLittleWarnsOnceAndIsHeardAgainWhenBack) {
    testsupport::ControlledMicrophone mic(MicMode::Tone);
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey jarvis", "", 0.5);
    float loudest = 0;
    for (int i = 0; i < 20; ++i) loudest = std::max(loudest, peak(audio.read_chunk()));
    ASSERT_TRUE(audio.has_stream());
    EXPECT_GT(loudest, 2000.0f);  // the tone came through PortAudio
    log.clear();

    testsupport::TempDir tmp;
    StderrCapture err(tmp / "stderr.txt");
    mic.set(GetParam().mode);
    const int failed_before = mic.control().failed_calls();
    const double cpu_start = thread_cpu_seconds();
    std::size_t console_at_loss = 0;
    const double longest = read_like_the_voice_loop(audio, 4.0, [&] { console_at_loss = err.size(); });
    const double cpu = thread_cpu_seconds() - cpu_start;

    // A read waits at most for the stall watch (2 s); one waiting in the driver would never
    // return, one spinning there would burn the 4 s whole.
    EXPECT_LT(longest, 10.0) << "a read waited " << longest << " s";
    EXPECT_LT(cpu, 0.5) << "CPU while the device is gone: " << cpu << " s in 4 s";
    EXPECT_LT(mic.control().failed_calls() - failed_before, 40);
    EXPECT_EQ(log.messages(logging::WARNING).size(), 1u) << testing::PrintToString(log.level_lines());
    EXPECT_TRUE(log.messages(logging::ERROR).empty()) << testing::PrintToString(log.level_lines());
    EXPECT_LE(log.level_lines().size(), 3u) << testing::PrintToString(log.level_lines());

    // Back: within the retry spacing reached so far the tone is heard again, announced once.
    log.clear();
    mic.set(MicMode::Tone);
    loudest = 0;
    const auto back = Clock::now();
    while (seconds_since(back) < 20.0 && loudest < 2000.0f) {
        loudest = std::max(loudest, peak(audio.read_chunk()));
        if (!audio.has_stream()) std::this_thread::sleep_for(std::chrono::milliseconds(32));
    }
    EXPECT_GT(loudest, 2000.0f) << "the device never came back";
    EXPECT_EQ(log.level_lines(), std::vector<std::string>{"INFO Audio stream initialized (device: default)"});
    // Once the loss is seen, the audio library's own complaints about the gone device (the
    // close, the reopen attempts, the return) stay off the console, as they do at start-up; the
    // call that met the loss may have printed a few lines.
    const std::string console = err.text();
    const std::string after_loss = console.substr(std::min(console_at_loss, console.size()));
    EXPECT_EQ(after_loss.find("pa_linux_alsa"), std::string::npos) << after_loss.substr(0, 2000);
    EXPECT_LT(console.size(), 1024u) << console.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceGoneUnderAnOpenStream,
                         testing::Values(LossCase{MicMode::Fail, "Pulled"}, LossCase{MicMode::Stall, "Stalled"}),
                         [](const testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// A read waiting on a stalled device ends as soon as a stop is requested, with silence: before
// the stall watch (2 s) would have taken the stream for lost. The stop is requested from the
// reader's own pause, so it comes while the read waits, however loaded the machine.
TEST(DeviceStall, AStopEndsAWaitingReadAtOnce) {
    testsupport::ControlledMicrophone mic(MicMode::Tone);
    std::stop_source stop;
    std::atomic<bool> stalled{false};
    zandrel_audio::AudioClock clock = zandrel_audio::AudioClock::system();
    clock.sleep = [&stop, &stalled, pause = clock.sleep](double s) {
        if (stalled) stop.request_stop();
        pause(s);
    };
    ZandrelAudio audio("hey jarvis", "", 0.5, clock);
    audio.set_stop_token(stop.get_token());
    audio.read_chunk();
    ASSERT_TRUE(audio.has_stream());
    LogCapture log("Zandrel.Audio");
    mic.set(MicMode::Stall);
    stalled = true;
    // What was buffered before the stall comes at once; then the read waits, until the stop.
    zandrel_audio::AudioBlock block;
    for (int i = 0; i < 200 && peak(block = audio.read_chunk()) > 0.0f; ++i) {
    }
    EXPECT_TRUE(stop.stop_requested()) << "the read never waited";
    EXPECT_EQ(block, zandrel_audio::AudioBlock(512, 0.0f));
    EXPECT_TRUE(audio.has_stream());  // a stop is no device failure, and the stall watch never fired
    EXPECT_TRUE(log.messages(logging::WARNING).empty()) << testing::PrintToString(log.level_lines());
}

// Started before the microphone is there (a headset not yet connected): the audio library
// lists no such device, so each open fails for want of one until the device list is taken
// anew. Plugged in, the device is opened within a retry or two and announced once.
TEST(LateMicrophone, PluggedInAfterTheStartIsOpenedAndHeard) {
    testsupport::ControlledMicrophone mic(MicMode::Fail);
    testsupport::TempDir tmp;
    StderrCapture err(tmp / "stderr.txt");
    ZandrelAudio audio("hey jarvis", "", 0.5);
    LogCapture log("Zandrel.Audio");
    read_like_the_voice_loop(audio, 1.5);  // the first attempt and its retry 1 s later
    ASSERT_FALSE(audio.has_stream());
    ASSERT_EQ(log.messages(logging::ERROR).size(), 1u) << testing::PrintToString(log.level_lines());
    EXPECT_TRUE(log.messages(logging::ERROR).front().find("Device unavailable") != std::string::npos ||
                log.messages(logging::ERROR).front().find("Invalid device") != std::string::npos)
        << log.messages(logging::ERROR).front();

    mic.set(MicMode::Tone);
    float loudest = 0;
    const auto plugged = Clock::now();
    // The spacing reached so far is 2 s, then 4 s: a retry or two within a minute on any load.
    while (seconds_since(plugged) < 60.0 && loudest < 2000.0f) {
        loudest = std::max(loudest, peak(audio.read_chunk()));
        if (!audio.has_stream()) std::this_thread::sleep_for(std::chrono::milliseconds(32));
    }
    EXPECT_GT(loudest, 2000.0f) << "the microphone plugged in later was never opened";
    EXPECT_EQ(log.messages(logging::INFO),
              std::vector<std::string>{"Audio stream initialized (device: default)"});
    const std::string console = err.text();
    EXPECT_EQ(console.find("pa_linux_alsa"), std::string::npos) << console.substr(0, 2000);
}

// The wake model's warm-up on a device that opens and delivers nothing (stalled) says it was
// cut short; only one that heard its two seconds says the model warmed up.
TEST(WakeWarmUp, SaysWarmedUpOnlyWhenTheMicrophoneDelivered) {
    struct Case {
        MicMode mode;
        const char* said;
        const char* never;
    } cases[] = {
        {MicMode::Tone, "Wake word model warmed up", "Wake word warm-up cut short"},
        {MicMode::Stall, "Wake word warm-up cut short: no audio from the microphone", "Wake word model warmed up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        testsupport::ControlledMicrophone mic(c.mode);
        ZandrelAudio audio("hey jarvis", audio_test::hey_jarvis().string(), 0.5);
        LogCapture log("Zandrel.Audio");
        audio.read_chunk();
        const auto infos = log.messages(logging::INFO);
        const auto warm = std::find(infos.begin(), infos.end(), "Warming up wake word model with ambient audio...");
        ASSERT_NE(warm, infos.end()) << testing::PrintToString(log.level_lines());
        ASSERT_NE(warm + 1, infos.end()) << testing::PrintToString(log.level_lines());
        EXPECT_EQ(*(warm + 1), c.said);
        EXPECT_FALSE(log.any_message_contains(c.never)) << testing::PrintToString(log.level_lines());
    }
}

}  // namespace
