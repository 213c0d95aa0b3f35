/*
 * Checks the client that sends recorded speech to a speech-to-text server over HTTP, from settings
 * and sample conversion up to the request on the wire and the handling of answers. Most tests
 * point a client at a local fake server, or at a listener that never replies, and then compare the
 * returned text and the captured log lines. The log matters because failures come back as an empty
 * string or false, so only the message and its level tell one cause from another. A log capture
 * therefore has to exist before the call it observes. The last test runs captured audio through a
 * real server.
 */
#include "fakes/fake_whisper_server.h"
#include "support/file_microphone.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/whisper_server.h"
#include "voice/wav_file.h"
#include "voice/zandrel_audio.h"
#include "voice/zandrel_whisper.h"

#include <gtest/gtest.h>

#include "platform/text.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <thread>

using testsupport::LogCapture;
using zandrel_whisper::ZandrelWhisper;
using json = nlohmann::json;

namespace {

TEST(WhisperSettings, ConstructorRules) {
    ZandrelWhisper w("http://127.0.0.1:9/// ", 12, "  EN ", "3");
    EXPECT_EQ(ZandrelWhisper("http://127.0.0.1:9///").base_url, "http://127.0.0.1:9");
    EXPECT_EQ(ZandrelWhisper("http://127.0.0.1:9///").url, "http://127.0.0.1:9/inference");
    EXPECT_EQ(w.language(), "en");
    EXPECT_EQ(w.beam_size(), 3);
    EXPECT_EQ(ZandrelWhisper("http://x", 12, "   ").language(), "auto");

    struct Case {
        // Numbers are cut to whole ones and raised to at least 1, so 2.9 gives 2 and -4 gives 1.
        // Text that is no number and a null value both end at 2.
        json value;
        long long beam;
    } cases[] = {{"3", 3}, {0, 1}, {-4, 1}, {2.9, 2}, {"abc", 2}, {"2.5", 2}, {json(), 2}, {7, 7}};
    for (const auto& c : cases) EXPECT_EQ(ZandrelWhisper("http://x", 12, "auto", c.value).beam_size(), c.beam) << c.value;

    // the settings handler keeps the current beam size for a value that does not convert
    w.set_beam_size("abc");
    // The 3 came from the constructor and differs from the fallback of 2, so a setter that reset
    // to the fallback would fail here.
    EXPECT_EQ(w.beam_size(), 3);
    w.set_beam_size(5);
    w.set_language(" ES");
    EXPECT_EQ(w.beam_size(), 5);
    EXPECT_EQ(w.language(), "es");
}

TEST(WhisperRequest, SamplesAreNormalisedToTheLoudestAndTimeoutsGrowWithTheUtterance) {
    // The loudest sample, 8000, is scaled to 32767, a factor of about 4.096. So -4000 becomes
    // -16383.5, cut toward zero to -16383, and 1 becomes 4.
    auto pcm = zandrel_whisper::to_pcm16({8000.0f, -4000.0f, 1.0f});
    EXPECT_EQ(pcm, (std::vector<std::int16_t>{32767, -16383, 4}));
    // Silence has a peak of zero, which must not end up as a divisor.
    EXPECT_EQ(zandrel_whisper::to_pcm16({0.0f, 0.0f}), (std::vector<std::int16_t>{0, 0}));
    // The values fit 30 s plus 3 s for each second of audio at 16000 samples a second, cut to
    // whole seconds: 4.99 s gives 44.97, hence 44.
    EXPECT_EQ(zandrel_whisper::request_timeout(12, 79840), 44);   // 4.99 s
    EXPECT_EQ(zandrel_whisper::request_timeout(12, 80000), 45);   // 5 s
    EXPECT_EQ(zandrel_whisper::request_timeout(12, 160000), 60);  // 10 s
    // One second of audio would give 33, so the configured 100 wins: the setting acts as a lower
    // bound.
    EXPECT_EQ(zandrel_whisper::request_timeout(100, 16000), 100);
}

TEST(WhisperRequest, WavHeaderIsTheStandardFortyFourBytes) {
    // A negative sample and one with two different bytes make sign and byte-order mistakes visible
    // in the data check at the end.
    std::string wav = zandrel_voice::wav_pcm16_mono({1, -2, 0x1234}, 16000);
    ASSERT_EQ(wav.size(), 44u + 6);
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        // Copying avoids a misaligned read. The value is taken in the host's byte order, so these
        // checks expect a little-endian machine.
        std::memcpy(&v, wav.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, wav.data() + at, 2);
        return v;
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 50 in all, less 8, is 42.
    EXPECT_EQ(u32(4), 36u + 6);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1);
    EXPECT_EQ(u16(22), 1);
    EXPECT_EQ(u32(24), 16000u);
    // Bytes per second: 16000 samples of one channel at 2 bytes each.
    EXPECT_EQ(u32(28), 32000u);
    EXPECT_EQ(u16(32), 2);
    EXPECT_EQ(u16(34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(40), 6u);
    // The explicit length is needed because the second byte is zero, where a plain literal would
    // end.
    EXPECT_EQ(wav.substr(44), std::string("\x01\x00\xfe\xff\x34\x12", 6));
}

TEST(WhisperRequest, MultipartPartsInOrder) {
    fakes::FakeWhisperServer server;
    // The added slash and the capitals check that cleaned-up settings are what reaches the wire.
    ZandrelWhisper w(server.base_url() + "/", 12, "EN", 4);
    LogCapture log("Zandrel.Whisper");
    EXPECT_EQ(w.transcribe(std::vector<float>(1600, 8000.0f)), "hello");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& parts = reqs[0];
    // Stops the test here on a mismatch, since the indexing below would run past the end.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "language");
    EXPECT_EQ(parts[0].content, "en");
    EXPECT_EQ(parts[1].name, "temperature");
    EXPECT_EQ(parts[1].content, "0.0");
    EXPECT_EQ(parts[2].name, "beam_size");
    EXPECT_EQ(parts[2].content, "4");
    EXPECT_EQ(parts[3].name, "file");
    EXPECT_EQ(parts[3].filename, "audio.wav");
    EXPECT_EQ(parts[3].content_type, "audio/wav");
    EXPECT_EQ(parts[3].content.size(), 44u + 3200);
    // Every sample equals the peak, so the first one is full scale, stored low byte first.
    EXPECT_EQ(parts[3].content.substr(44, 2), std::string("\xff\x7f", 2));  // 32767
    EXPECT_TRUE(log.any_message_contains("Whisper transcribe timeout 30s for 0.1s audio (language=en, beam=4)", logging::DEBUG));
    EXPECT_TRUE(log.any_message_contains("Transcribed: hello", logging::INFO));
}

TEST(WhisperAnswers, StatusAndBodyVariants) {
    fakes::FakeWhisperServer server;
    ZandrelWhisper w(server.base_url());
    const std::vector<float> audio(1600, 100.0f);
    // Only status 200 is parsed; even 201 with a good body is an error. Blank or absent text
    // counts as a successful empty transcript, while a non-string text or a non-object body is a
    // failed request.
    struct Case {
        int status;
        std::string body;
        std::string result;
        std::string log;
    } cases[] = {
        {200, R"({"text": "  \n  "})", "", "Transcribed: "},
        {200, R"({"other": 1})", "", "Transcribed: "},
        {201, R"({"text": "hi"})", "", "Whisper error 201: {\"text\": \"hi\"}"},
        {500, "boom", "", "Whisper error 500: boom"},
        {200, "not json", "", "Whisper request failed: "},
        {200, "[1, 2]", "", "Whisper request failed: "},
        {200, R"({"text": 5})", "", "Whisper request failed: "},
        {200, R"({"text": " Turn ON the Lights "})", "turn on the lights", "Transcribed: turn on the lights"},
    };
    for (const auto& c : cases) {
        server.answer(c.status, c.body);
        // A fresh capture for each row keeps an earlier row's message from satisfying this one.
        LogCapture log("Zandrel.Whisper");
        EXPECT_EQ(w.transcribe(audio), c.result) << c.body;
        EXPECT_TRUE(log.any_message_contains(c.log)) << c.body;
    }
}

TEST(WhisperProbe, AnswersRefusalsAndSilence) {
    fakes::FakeWhisperServer server;
    {
        LogCapture log("Zandrel.Whisper");
        EXPECT_TRUE(ZandrelWhisper(server.base_url()).is_ready());  // 404 on the root still counts
        EXPECT_TRUE(log.any_message_contains("Whisper server reachable at " + server.base_url() + " (HTTP 404)"));
    }
    int closed_port;
    {
        // The inner scope ends the listener once its port is known, which leaves a port that
        // refuses connections.
        testsupport::LoopbackListener l;
        closed_port = l.port();
    }
    {
        LogCapture log("Zandrel.Whisper");
        const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
        EXPECT_FALSE(ZandrelWhisper(base).is_ready());
        EXPECT_TRUE(log.any_message_contains("Whisper server unreachable at " + base + " (is whisper-server running?)",
                                             logging::ERROR));
        EXPECT_EQ(ZandrelWhisper(base).transcribe({1.0f, 2.0f}), "");
        EXPECT_TRUE(log.any_message_contains("Whisper request failed: ", logging::ERROR));
    }
    testsupport::LoopbackListener silent;  // accepts connections, never answers
    const std::string base = "http://127.0.0.1:" + std::to_string(silent.port());
    LogCapture log("Zandrel.Whisper");
    // Here the connection succeeds but no answer follows, which has to be reported differently
    // from a refusal.
    EXPECT_FALSE(ZandrelWhisper(base).is_ready(0.3));
    EXPECT_TRUE(log.any_message_contains("Whisper server at " + base + " did not respond in 0.3s", logging::ERROR));
}

// Ctrl+C during start-up: the probe of a server that never answers ends at the stop, as no error.
TEST(WhisperProbe, AStopEndsItAtOnce) {
    testsupport::LoopbackListener silent;
    const std::string base = "http://127.0.0.1:" + std::to_string(silent.port());
    std::stop_source stop;
    std::thread stopper([&] {
        // The delay lets the probe get under way, so the stop interrupts a wait and not a call yet
        // to begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    LogCapture log("Zandrel.Whisper");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ZandrelWhisper(base).is_ready(30, stop.get_token()));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stopper.join();
    // The bound leaves room for a slow machine yet stays below the 30 s at which the probe would
    // end by itself.
    EXPECT_LT(took, 20.0) << "the probe went on to its 30 s time-out";
    EXPECT_TRUE(log.messages(logging::ERROR).empty());
    EXPECT_TRUE(log.any_message_contains("Whisper probe cancelled", logging::DEBUG));
    EXPECT_FALSE(ZandrelWhisper(base).is_ready(30, stop.get_token()));  // already stopped: nothing sent
}

// A stalled server: the request gives up after its time-out (30 s for a short utterance).
TEST(WhisperAnswers, StalledServerTimesOut) {
    testsupport::LoopbackListener silent;
    ZandrelWhisper w("http://127.0.0.1:" + std::to_string(silent.port()));
    LogCapture log("Zandrel.Whisper");
    // This call really waits out the time-out, so the test takes about half a minute.
    EXPECT_EQ(w.transcribe({1.0f}), "");
    EXPECT_TRUE(log.any_message_contains("Whisper request timed out", logging::ERROR));
}

// A stop requested while the server sits on the request ends it at once: no transcript and no
// error line, only a debug one.
TEST(WhisperAnswers, AStopEndsAStalledRequestAtOnce) {
    fakes::FakeWhisperServer server;
    server.set_stall(std::chrono::minutes(5));
    ZandrelWhisper w(server.base_url());
    LogCapture log("Zandrel.Whisper");
    std::stop_source stop;
    std::thread stopper([&] {
        while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The stop comes only after the server has recorded the request, so it hits one in flight.
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.transcribe(std::vector<float>(16000, 0.2f), stop.get_token()), "");
    stopper.join();
    // The stall is five minutes; a loaded machine may take a while to see the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // A time-out would also return an empty string but log at ERROR, so this is what shows that
    // the stop ended the request.
    EXPECT_TRUE(log.messages(logging::ERROR).empty());
    EXPECT_TRUE(log.any_message_contains("Whisper request cancelled", logging::DEBUG));
    // A token stopped before the call sends nothing.
    EXPECT_EQ(w.transcribe(std::vector<float>(16000, 0.2f), stop.get_token()), "");
    // Still the one request from the first call.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Settings changed from another thread while requests are built: each request sees one
// consistent pair.
TEST(WhisperSettings, ChangedFromAnotherThreadDuringRequests) {
    fakes::FakeWhisperServer server;
    ZandrelWhisper w(server.base_url(), 12, "en", 1);
    std::atomic<bool> done{false};
    std::thread settings([&] {
        for (int i = 0; !done; ++i) {
            // Even rounds set "es" and 5, odd ones "en" and 1. These are two separate calls, so a
            // request may be built between them.
            w.set_language(i % 2 ? "en" : "es");
            w.set_beam_size(i % 2 ? 1 : 5);
        }
    });
    for (int i = 0; i < 20; ++i) w.transcribe({1.0f, 2.0f});
    done = true;
    // The thread uses the client and the flag by reference, so it must finish before either is
    // destroyed.
    settings.join();
    for (const auto& parts : server.requests()) {
        ASSERT_EQ(parts.size(), 4u);
        EXPECT_TRUE(parts[0].content == "en" || parts[0].content == "es");
    }
}

// The road of a spoken request: captured from the file microphone on the detector's
// thresholds, then accepted by the real speech-to-text server.
TEST(WhisperServerReal, CapturedSpeechIsTranscribed) {
    auto speech = testsupport::speech_samples("please turn on the kitchen lights");
    testsupport::FileMicrophone mic(
        testsupport::concat({testsupport::tone_samples(0.4), speech, testsupport::tone_samples(3.0)}));
    zandrel_audio::ZandrelAudio audio("hey tavio", "", 0.5);
    auto utt = audio.capture_speech(60.0, 1.5, 0.7, 0.35);
    // The value is dereferenced below, so an empty capture has to end the test here.
    ASSERT_TRUE(utt.has_value());

    testsupport::WhisperServer server;
    ZandrelWhisper w(server.base_url());
    LogCapture log("Zandrel.Whisper");
    EXPECT_TRUE(w.is_ready());
    std::string text = w.transcribe(*utt);
    EXPECT_TRUE(log.any_message_contains("Transcribed: ", logging::INFO));
    EXPECT_FALSE(log.any_message_contains("Whisper error"));
    EXPECT_FALSE(log.any_message_contains("Whisper request failed"));
    // The exact words depend on the speech model, so only the lower-casing is checked. The
    // variable does not hide the namespace, because lookup before :: skips variables.
    EXPECT_EQ(text, text::lower(text));
}

}  // namespace
