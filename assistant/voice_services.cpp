/*
 * Builds the speaker and audio modules from the configuration and offers a timed wake-word
 * self-test that records what it heard. Both factories turn a std::exception into a log line and a
 * null pointer, so start-up can go on without the module. threshold_value() is called inside
 * make_audio()'s guard, so an unreadable threshold costs the audio module and not the whole start.
 */
#include "assistant/voice_services.h"

#include "llm/py_text.h"
#include "platform/clock.h"
#include "platform/fs_util.h"
#include "platform/text.h"
#include "voice/wav_file.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace zandrel_voice_startup {

// Text is trimmed before parsing, so " 0.6 " gives 0.6 while "abc" throws. A boolean or null is
// neither number nor string and reaches the last throw. The range is not checked.
double threshold_value(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        double out = 0.0;
        const std::string s = v.get<std::string>();
        if (text::parse_double(text::strip(s), out)) return out;
        throw std::invalid_argument("could not convert string to float: " + text::repr(s));
    }
    throw std::invalid_argument("float() argument must be a string or a real number, not " + v.dump());
}

std::unique_ptr<zandrel_speaker::ZandrelSpeaker> make_speaker(const zandrel_config::ConfigRecord& config,
                                                              const fs::path& zandroot, const LogFn& log,
                                                              const LogFn& logd) {
    try {
        auto speaker = std::make_unique<zandrel_speaker::ZandrelSpeaker>(
            fs::path(config.cfg_str("voices_dir", (zandroot / "voices").string())));
        // A module without an encoder is still returned, so a non-null pointer alone does not mean
        // that speakers can be identified.
        log(speaker->encoder ? "Speaker module loaded"
                             : "Speaker module loaded, but the voice encoder is unavailable - speaker identification "
                               "is DISABLED");
        return speaker;
    } catch (const std::exception& e) {
        logd(std::string("Speaker module unavailable: ") + e.what());
        return nullptr;
    }
}

std::unique_ptr<zandrel_audio::ZandrelAudio> make_audio(const zandrel_config::ConfigRecord& config, const LogFn& log,
                                                        std::string& vad_state, std::stop_token stop) {
    try {
        auto audio = std::make_unique<zandrel_audio::ZandrelAudio>(
            zandrel_tools::py_str(config.cfg("wake_word", "hey tavio")),
            zandrel_tools::py_str(config.cfg("oww_model_path", "")), threshold_value(config.cfg("oww_threshold", 0.5)));
        audio->set_stop_token(std::move(stop));
        // Written only once the module exists; if construction throws, the caller's text stays as
        // it was.
        vad_state = audio->has_vad_model() ? "VAD ready" : "VAD fallback (energy-based)";
        log("Audio module loaded (wake word + " + vad_state + ")");
        return audio;
    } catch (const std::exception& e) {
        log(std::string("Audio module unavailable (") + e.what() + ") \u2014 use --interactive for text mode");
        return nullptr;
    }
}

int run_wake_test(zandrel_audio::ZandrelAudio& audio, double seconds, const fs::path& log_dir, const LogFn& log) {
    log("Wake word self-test: say '" + audio.wake_word + "' for " + text::format("%.0f", seconds) +
        "s. Watch wake.log for periodic 'Wake word score' + RMS lines.");
    std::vector<std::int16_t> recorded;
    // The deadline is tested between blocks, so the run can last slightly longer. With zero
    // seconds no block is read and the save below reports that nothing was recorded.
    const double end = clock_util::wall() + seconds;
    bool hearing = false;
    while (clock_util::wall() < end) {
        auto block = audio.read_chunk();
        const bool hit = audio.detect_wake_word(block);
        // Logs only the change from no hit to hit: the results no, yes, yes, no, yes give two
        // lines.
        if (hit && !hearing) log("Wake word detected");
        hearing = hit;
        // Without a stream the reads answer silence at once: wait a block period instead of
        // spinning until the device comes back.
        if (!audio.has_stream())
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 * zandrel_audio::CHUNK_SIZE / zandrel_audio::SAMPLE_RATE));
        // Samples are converted without scaling, so the blocks must already use the 16-bit range;
        // fractions are cut off, 12.7 becoming 12.
        for (float v : block) recorded.push_back(static_cast<std::int16_t>(v));
    }
    const fs::path out = log_dir / "wake_test.wav";
    try {
        // Thrown into the handler below, so an empty recording is reported like a failed write and
        // no file is written.
        if (recorded.empty()) throw std::runtime_error("no audio was recorded");
        fs_util::atomic_write(out, zandrel_voice::wav_pcm16_mono(recorded, zandrel_audio::SAMPLE_RATE));
        log("Wake word self-test complete. Recording saved to " + out.string() +
            ". Inspect the 'Wake word score' lines above.");
    } catch (const std::exception& e) {
        log(std::string("Wake word self-test complete, but failed to save WAV: ") + e.what());
    }
    // The result is 0 even when nothing was detected or the save failed; the outcome is found in
    // the log.
    return 0;
}

}  // namespace zandrel_voice_startup
