#include "audio_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>

using namespace audio_test;
using testsupport::FileMicrophone;
using testsupport::LogCapture;
using zandrel_audio::ZandrelAudio;

namespace {

TEST(BlockCounts, DurationsTruncateToWholeBlocks) {
    struct Case {
        double sec;
        std::size_t blocks;
    } cases[] = {{60.0, 1875}, {1.5, 46}, {0.7, 21}, {0.35, 10}, {5.0, 156}, {3.0, 93},
                 {2.0, 62},    {0.5, 15}, {10.0, 312}, {0.0, 0},  {0.03, 0}};
    for (const auto& c : cases) EXPECT_EQ(zandrel_audio::blocks_for(c.sec), c.blocks) << c.sec;
}

TEST(TrimSilence, CutsToTheLoudSpan) {
    using V = std::vector<float>;
    EXPECT_EQ(zandrel_audio::trim_silence(V{}), V{});
    EXPECT_EQ(zandrel_audio::trim_silence(V(5, 0.0f)), V(5, 0.0f));
    EXPECT_EQ(zandrel_audio::trim_silence(V{0, 0, 9, 0, 0}), V{9});
    // threshold is one tenth of the peak, strictly exceeded
    EXPECT_EQ(zandrel_audio::trim_silence(V{1, 10, 50, 100, -20, 10, 3}), (V{50, 100, -20}));
    // with top_db 0 nothing exceeds the peak itself: unchanged
    EXPECT_EQ(zandrel_audio::trim_silence(V{1, 100, 2}, 0.0), (V{1, 100, 2}));
}

class NoDevice : public ::testing::Test {
protected:
    // A default capture device that cannot open.
    NoDevice() {
        testsupport::write_text(home_ / ".asoundrc", "pcm.!default {\n  type hw\n  card 77\n}\n");
    }
    testsupport::TempDir home_;
    testsupport::ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(NoDevice, FailedOpenIsRetriedAtMostOncePerSecond) {
    FakeClock clock;
    ZandrelAudio audio("Hey Tavio", "", 0.5, clock.hooks());
    LogCapture log("Zandrel.Audio");
    EXPECT_EQ(audio.wake_word, "hey tavio");

    auto block = audio.read_chunk();
    EXPECT_EQ(block, zandrel_audio::AudioBlock(512, 0.0f));
    EXPECT_EQ(log.messages(logging::ERROR).size(), 1u);
    EXPECT_TRUE(log.any_message_contains("Failed to initialize audio stream: ", logging::ERROR));

    clock.advance(0.5);
    EXPECT_EQ(audio.read_available(), 0);
    EXPECT_EQ(log.messages(logging::ERROR).size(), 1u);

    clock.advance(0.5);  // exactly 1.0 s after the attempt: a new one; the same failure is not logged again
    audio.read_chunk();
    EXPECT_FALSE(audio.has_stream());
    audio.shutdown();  // no stream: nothing logged
    EXPECT_EQ(log.messages().size(), 1u);
}

// No microphone at all: the attempts are spaced 1 s, then twice the last spacing up to 30 s,
// and the one failure text is logged once. A device that opened and delivered starts the
// spacing over.
TEST(DeviceTrouble, RetriesAreSpacedOutDoublingToThirtySeconds) {
    StandInDevice dev;
    dev.pull();
    FakeClock clock;
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks(), dev.opener());
    log.clear();
    auto attempt_times = [&](double seconds) {
        std::vector<double> at;
        for (double t = 0; t <= seconds; t += 0.5) {
            const int before = dev.open_attempts();
            audio.read_chunk();
            if (dev.open_attempts() != before) at.push_back(t);
            clock.advance(0.5);
        }
        return at;
    };
    EXPECT_EQ(attempt_times(200), (std::vector<double>{0, 1, 3, 7, 15, 31, 61, 91, 121, 151, 181}));
    EXPECT_EQ(log.level_lines(), std::vector<std::string>{"ERROR Failed to initialize audio stream: Device unavailable"});

    dev.plug();
    clock.advance(30);
    audio.read_chunk();
    ASSERT_TRUE(audio.has_stream());
    dev.pull();
    const int before = dev.open_attempts();
    EXPECT_EQ(attempt_times(8), (std::vector<double>{1, 3, 7}));  // lost at 0, then 1 s, 2 s, 4 s
    EXPECT_EQ(dev.open_attempts(), before + 3);
}

// A machine without a microphone: the first failure and each change of its text are errors,
// the same text again is not logged, and the open that ends it is logged once.
TEST(DeviceTrouble, NewFailureTextsAreErrorsRepeatsSilentAndTheReturnOneLine) {
    StandInDevice dev;
    dev.pull("Device unavailable");
    FakeClock clock;
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks(), dev.opener());
    log.clear();
    auto attempt = [&] {
        clock.advance(zandrel_audio::MAX_RETRY_SEC);
        audio.read_chunk();
    };
    attempt();
    attempt();
    attempt();
    dev.pull("Device busy");
    attempt();
    attempt();
    dev.pull("Device unavailable");
    attempt();
    dev.plug();
    attempt();
    for (int i = 0; i < 50; ++i) audio.read_chunk();
    EXPECT_EQ(dev.open_attempts(), 7);
    EXPECT_EQ(log.level_lines(), (std::vector<std::string>{
                                     "ERROR Failed to initialize audio stream: Device unavailable",
                                     "ERROR Failed to initialize audio stream: Device busy",
                                     "ERROR Failed to initialize audio stream: Device unavailable",
                                     "INFO Audio stream initialized (device: default)",
                                 }));
    // Gone again after the return: the loss is warned, and what follows it is no error.
    dev.pull("Device unavailable");
    audio.read_chunk();
    attempt();
    dev.pull("Device busy");
    attempt();
    EXPECT_EQ(log.messages(logging::ERROR).size(), 3u);
    EXPECT_EQ(log.messages(logging::WARNING).size(), 1u);
    EXPECT_EQ(log.messages(logging::DEBUG), std::vector<std::string>{"Failed to initialize audio stream: Device busy"});
}

// A microphone pulled out under an open stream fails every read at once: each read then costs
// nothing (silence, no attempt, no line) until the next attempt is due, the attempts are spaced
// out, and the loss is warned once.
TEST(DeviceLoss, APulledMicrophoneCostsSpacedReopenAttemptsAndOneWarning) {
    StandInDevice dev;
    FakeClock clock;
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks(), dev.opener());
    for (int i = 0; i < 10; ++i) audio.read_chunk();
    ASSERT_TRUE(audio.has_stream());
    EXPECT_EQ(dev.reads(), 10);
    log.clear();

    dev.pull();
    std::vector<double> attempts;
    for (double t = 0; t < 20; t += 0.5) {
        const int before = dev.open_attempts();
        for (int i = 0; i < 100; ++i) EXPECT_EQ(audio.read_chunk(), zandrel_audio::AudioBlock(512, 0.0f));
        EXPECT_FALSE(audio.has_stream());
        if (dev.open_attempts() != before) attempts.push_back(t);
        clock.advance(0.5);
    }
    EXPECT_EQ(attempts, (std::vector<double>{1, 3, 7, 15}));
    EXPECT_EQ(log.level_lines(), (std::vector<std::string>{
                                     "WARNING Microphone stopped delivering audio (Device unavailable); listening on "
                                     "silence until it opens again",
                                 }));

    // Back: one line, and the reads reach the device again.
    log.clear();
    dev.plug();
    clock.advance(zandrel_audio::MAX_RETRY_SEC);
    for (int i = 0; i < 20; ++i) audio.read_chunk();
    EXPECT_TRUE(audio.has_stream());
    EXPECT_EQ(dev.reads(), 10 + 20);
    EXPECT_EQ(log.level_lines(), std::vector<std::string>{"INFO Audio stream initialized (device: default)"});

    // The window's worker asks for the frames waiting: a loss seen there is the same loss.
    log.clear();
    dev.pull();
    EXPECT_EQ(audio.read_available(), 0);
    EXPECT_FALSE(audio.has_stream());
    EXPECT_EQ(audio.read_available(), 0);
    EXPECT_EQ(log.messages(logging::WARNING).size(), 1u);
    EXPECT_EQ(log.messages().size(), 1u);
}

// A stream whose frame count the test sets; reads give silence.
class CountedStream : public zandrel_audio::CaptureStream {
public:
    explicit CountedStream(std::shared_ptr<long> frames) : frames_(std::move(frames)) {}
    std::vector<std::int16_t> read(int frames) override { return std::vector<std::int16_t>(frames, 0); }
    long available() override { return *frames_; }
    void close() override {}

private:
    std::shared_ptr<long> frames_;
};

// Only a stream asked again and again without a frame for 2 s has stalled: the first look after
// a busy reader's long pause (an overrun reads as no frames) starts the watch afresh, and a read
// waiting on such a stream gives up after 2 s of its own pauses.
TEST(DeviceStall, OnlyAStreamPolledOnWithoutFramesHasStalled) {
    auto frames = std::make_shared<long>(512);
    FakeClock clock;
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks(),
                       [frames](int, int) { return std::make_unique<CountedStream>(frames); });
    EXPECT_EQ(poll_until_open(audio), 512);
    *frames = 0;
    clock.advance(30.0);  // a long turn
    EXPECT_EQ(audio.read_available(), 0);
    clock.advance(1.0);
    EXPECT_EQ(audio.read_available(), 0);
    EXPECT_TRUE(audio.has_stream());
    clock.advance(1.0);
    EXPECT_EQ(audio.read_available(), 0);
    EXPECT_FALSE(audio.has_stream());
    EXPECT_TRUE(log.any_message_contains("Microphone stopped delivering audio (no audio from the device for 2 s)",
                                         logging::WARNING));

    clock.advance(zandrel_audio::MAX_RETRY_SEC);
    EXPECT_EQ(audio.read_chunk(), zandrel_audio::AudioBlock(512, 0.0f));  // reopened, waited out, lost again
    EXPECT_FALSE(audio.has_stream());
    EXPECT_EQ(log.messages(logging::WARNING).size(), 1u);
}

// A device whose open does not return (it hangs in the driver): the window's worker polls
// read_available between typed turns, which only looks at the attempt under way and answers 0
// at once; once the open returns, the next poll takes the stream.
TEST(DeviceHang, AnOpenThatHasNotReturnedIsLookedAtNotWaitedFor) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        int entered = 0;
    };
    auto gate = std::make_shared<Gate>();
    StandInDevice dev;
    auto release = [gate] {
        std::lock_guard lock(gate->mu);
        gate->open = true;
        gate->cv.notify_all();
    };
    FakeClock clock;
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks(), [gate, inner = dev.opener()](int rate, int frames) {
        std::unique_lock lock(gate->mu);
        ++gate->entered;
        gate->cv.wait(lock, [&] { return gate->open; });
        lock.unlock();
        return inner(rate, frames);
    });
    auto polls = std::async(std::launch::async, [&] {
        std::vector<long> answers;
        for (int i = 0; i < 5; ++i) answers.push_back(audio.read_available());
        return answers;
    });
    // A poll that waits for the open would wait for ever: let it go before failing.
    const bool answered = polls.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) release();
    ASSERT_TRUE(answered) << "read_available waited for the open";
    EXPECT_EQ(polls.get(), std::vector<long>(5, 0));
    EXPECT_FALSE(audio.has_stream());
    // One attempt (on its own thread), looked at five times.
    EXPECT_TRUE(testsupport::eventually([&] {
        std::lock_guard lock(gate->mu);
        return gate->entered == 1;
    }));

    release();
    EXPECT_TRUE(testsupport::eventually([&] { return audio.read_available() == 512; }));
    EXPECT_TRUE(audio.has_stream());
    EXPECT_EQ(dev.open_attempts(), 1);
}

TEST_F(NoDevice, CaptureWithoutStreamRunsOutQuicklyAndGivesNothing) {
    FakeClock clock;
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks());
    EXPECT_FALSE(audio.capture_speech(1.0, 0.5, 0.2, 0.0).has_value());
}

TEST(Microphone, BlocksKeepTheSixteenBitScale) {
    Samples s = blocks_of(2, 0.0);
    s[0] = -32768;
    s[1] = 32767;
    s[2] = 123;
    s[600] = -5;
    FileMicrophone mic(s);
    FakeClock clock;
    LogCapture log("Zandrel.Audio");
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks());
    EXPECT_GE(poll_until_open(audio), 0);  // opens the stream without consuming frames
    ASSERT_TRUE(audio.has_stream());
    EXPECT_TRUE(log.any_message_contains("Audio stream initialized (device: ", logging::INFO));
    auto b1 = audio.read_chunk();
    auto b2 = audio.read_chunk();
    ASSERT_EQ(b1.size(), 512u);
    EXPECT_EQ(b1[0], -32768.0f);
    EXPECT_EQ(b1[1], 32767.0f);
    EXPECT_EQ(b1[2], 123.0f);
    EXPECT_EQ(b2[600 - 512], -5.0f);
    audio.shutdown();
    EXPECT_FALSE(log.any_message_contains("Error closing audio stream", logging::ERROR));
}

// Room hum during the settle window, speech, then silence: the threshold adapts to the room,
// the capture starts on the first loud block and ends after the trailing-silence length.
TEST(Capture, StartsAboveTheRoomAndEndsOnTrailingSilence) {
    const Samples hum = blocks_of(15, 566.0);  // RMS about 400: threshold 1000
    FileMicrophone mic(testsupport::concat({hum, blocks_of(30, 4000.0), blocks_of(200, 0.0)}));
    FakeClock clock;
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks());
    LogCapture log("Zandrel.Audio");
    auto utt = audio.capture_speech(60.0, 1.5, 0.7, 0.35);
    ASSERT_TRUE(utt.has_value());
    EXPECT_NEAR(audio.speech_threshold(), 1000.0, 10.0);
    EXPECT_TRUE(log.any_message_contains("Capture started: speech threshold ", logging::INFO));
    EXPECT_TRUE(log.any_message_contains(" RMS (ambient ", logging::INFO));
    EXPECT_NEAR(audio.noise_rms().value_or(0), 400.0, 5.0);
    // 30 speech blocks + 46 silent ones = 76 blocks = 2.432 s
    EXPECT_TRUE(log.any_message_contains("Capture ended on silence after 2.4s", logging::INFO));
    EXPECT_GT(utt->size(), 29u * 512);
    EXPECT_LE(utt->size(), 30u * 512);
}

// A stop ends the capture at the next block, with no utterance, whatever was heard so far.
TEST(Capture, AStopEndsItWithNothing) {
    FileMicrophone mic(testsupport::concat({blocks_of(15, 0.0), blocks_of(600, 4000.0)}));
    FakeClock clock;
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks());
    std::stop_source stop;
    EXPECT_TRUE(audio.capture_speech(60.0, 1.5, 0.7, 0.35, stop.get_token()).has_value());
    stop.request_stop();
    LogCapture log("Zandrel.Audio");
    EXPECT_FALSE(audio.capture_speech(60.0, 1.5, 0.7, 0.35, stop.get_token()).has_value());
    EXPECT_FALSE(log.any_message_contains("Capture started", logging::INFO));
}

TEST(Capture, QuietRoomStartsWithoutTheThresholdLineAndOneBlockRestartsTheSilenceCount) {
    FileMicrophone mic(testsupport::concat(
        {blocks_of(10, 0.0), blocks_of(25, 3000.0), blocks_of(45, 0.0), blocks_of(1, 3000.0), blocks_of(300, 0.0)}));
    FakeClock clock;
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks());
    LogCapture log("Zandrel.Audio");
    auto utt = audio.capture_speech(60.0, 1.5, 0.7, 0.35);
    ASSERT_TRUE(utt.has_value());
    EXPECT_FALSE(log.any_message_contains("Capture started"));
    // 25 + 45 + 1 + 46 blocks = 117 blocks = 3.744 s
    EXPECT_TRUE(log.any_message_contains("Capture ended on silence after 3.7s", logging::INFO));
    EXPECT_EQ(audio.speech_threshold(), 500.0);
}

TEST(Capture, ShortBurstsAndSilenceGiveNothing) {
    // one loud block then silence: passes the block count, trims to one block: none
    FileMicrophone mic(testsupport::concat({blocks_of(1, 3000.0), blocks_of(400, 0.0)}));
    FakeClock clock;
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks());
    LogCapture log("Zandrel.Audio");
    EXPECT_FALSE(audio.capture_speech(60.0, 1.5, 0.7, 0.0).has_value());
    EXPECT_TRUE(log.any_message_contains("Capture ended on silence after 1.5s"));
    // nobody speaks: runs to the block limit silently
    log.clear();
    EXPECT_FALSE(audio.capture_speech(2.0, 1.5, 0.7, 0.35).has_value());
    EXPECT_TRUE(log.messages().empty());
}

TEST(Capture, EnrolmentCaptureIsCutAtTheBlockLimit) {
    FileMicrophone mic(testsupport::concat({blocks_of(15, 0.0), blocks_of(400, 3000.0)}));
    FakeClock clock;
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks());
    auto utt = audio.capture_speech(5.0, 3.0, 2.0, 0.5);
    ASSERT_TRUE(utt.has_value());
    // 156 blocks in all, the first 15 settle: at most 141 blocks
    EXPECT_LE(utt->size(), 141u * 512);
    EXPECT_GT(utt->size(), 140u * 512);
}

TEST(Capture, RealSpeechIsCaptured) {
    auto speech = testsupport::speech_samples("what is the weather like in the city today");
    FileMicrophone mic(testsupport::concat({blocks_of(11, 0.0), speech, blocks_of(100, 0.0)}));
    FakeClock clock;
    ZandrelAudio audio("hey tavio", "", 0.5, clock.hooks());
    auto utt = audio.capture_speech(60.0, 1.5, 0.7, 0.35);
    ASSERT_TRUE(utt.has_value());
    EXPECT_GT(utt->size(), speech.size() / 2);
    EXPECT_LE(utt->size(), speech.size());
}

}  // namespace
