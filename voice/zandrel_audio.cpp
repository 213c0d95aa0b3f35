#include "voice/zandrel_audio.h"

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zandrel_audio {
namespace {

namespace fs = std::filesystem;

logging::Logger& logger() { return logging::get_logger("Zandrel.Audio"); }
logging::Logger& wake_logger() { return logging::get_logger("Zandrel.Wake"); }

constexpr double THRESHOLD_FLOOR = 500.0;
constexpr double THRESHOLD_CAP = 6000.0;
constexpr double NOISE_FACTOR = 2.5;
constexpr double OPEN_PAUSE_SEC = 0.3;
constexpr double WARM_UP_SEC = 2.0;
constexpr double SCORE_LINE_SEC = 2.0;
constexpr const char* PREFERRED_WAKE_KEY = "hey_tavio";

double rms(const AudioBlock& b) {
    if (b.empty()) return 0.0;
    double sum = 0.0;
    for (float v : b) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(b.size()));
}

AudioBlock to_block(const std::vector<std::int16_t>& samples) {
    return AudioBlock(samples.begin(), samples.end());
}

}  // namespace

// One open attempt, run on a thread of its own so that a reader waiting for it can leave on a
// stop. The thread shares what it uses (the library, the result), so it may outlive the audio
// service, which then marks the attempt abandoned; the thread closes what it opened for nobody.
struct ZandrelAudio::PendingOpen {
    std::mutex mu;
    std::condition_variable_any finished;
    bool done = false;
    bool abandoned = false;
    std::unique_ptr<CaptureStream> stream;
    std::string device = "default";
    std::optional<AudioError> error;
};

std::size_t blocks_for(double seconds) {
    double n = seconds * SAMPLE_RATE / static_cast<double>(CHUNK_SIZE);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::vector<float> trim_silence(const std::vector<float>& audio, double top_db) {
    if (audio.empty()) return audio;
    float peak = 0.0f;
    for (float v : audio) peak = std::max(peak, std::fabs(v));
    if (peak <= 0.0f) return audio;
    const double threshold = peak * std::pow(10.0, -std::fabs(top_db) / 20.0);
    auto loud = [&](float v) { return std::fabs(v) > threshold; };
    auto first = std::find_if(audio.begin(), audio.end(), loud);
    if (first == audio.end()) return audio;
    auto last = std::find_if(audio.rbegin(), audio.rend(), loud).base();
    return std::vector<float>(first, last);
}

AudioClock AudioClock::system() {
    return {[] { return clock_util::wall(); },
            [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }};
}

ZandrelAudio::ZandrelAudio(std::string wake_word_arg, std::string oww_model_path, double oww_threshold,
                           AudioClock clock, StreamOpener open_stream)
    : wake_word(text::lower(wake_word_arg)),
      clock_(std::move(clock)),
      open_stream_(std::move(open_stream)),
      _oww_threshold(oww_threshold) {
    _init_audio();
    _init_vad();
    _init_wake_word(oww_model_path);
}

ZandrelAudio::~ZandrelAudio() {
    stream.reset();
    if (_pending_open) {
        std::lock_guard lock(_pending_open->mu);
        _pending_open->abandoned = true;
    }
    _pending_open.reset();
    _oww_model.reset();
    lib_.reset();
}

void ZandrelAudio::_init_audio() {
    try {
        lib_ = std::make_shared<AudioLibrary>();
        logger().info("Audio library (PortAudio) loaded; the input stream opens on the first read");
    } catch (const std::exception& e) {
        logger().error(std::string("Failed to initialize audio: ") + e.what());
    }
}

// No model-based detector ships: the energy detector serves.
void ZandrelAudio::_init_vad() {
    logger().debug("Silero VAD not bundled (no voice-activity model in this build); using energy-based VAD");
}

// ---- stream ----------------------------------------------------------------------------

bool ZandrelAudio::_ensure_stream(bool wait) {
    if (stream) return true;
    if (!_pending_open) {
        const double now = clock_.wall();
        if (now - _stream_retry < _retry_delay) return false;
        _stream_retry = now;
    }
    return _try_open_stream(wait);
}

std::shared_ptr<ZandrelAudio::PendingOpen> ZandrelAudio::_start_open() {
    auto pending = std::make_shared<PendingOpen>();
    const bool restart = std::exchange(_restart_library, false);
    std::thread([pending, lib = lib_, opener = open_stream_, restart]() mutable {
        std::unique_ptr<CaptureStream> opened;
        std::string device = "default";
        std::optional<AudioError> error;
        try {
            if (opener) {
                opened = opener(SAMPLE_RATE, CHUNK_SIZE);
            } else {
                if (!lib) throw AudioError("audio library not initialised");
                if (restart || !lib->ready()) lib->start();
                opened = std::make_unique<InputStream>(*lib, SAMPLE_RATE, CHUNK_SIZE);
                device = lib->default_input_name();
            }
        } catch (const AudioError& e) {
            error = e;
        } catch (const std::exception& e) {
            error = AudioError(e.what());
        }
        std::unique_lock lock(pending->mu);
        if (pending->abandoned) {
            // Nobody takes it: the stream goes first, then (at the end) the library.
            lock.unlock();
            opened.reset();
            return;
        }
        pending->stream = std::move(opened);
        pending->device = std::move(device);
        pending->error = std::move(error);
        pending->done = true;
        // Before the result is seen: the service's own reference is then the last one, so the
        // library ends with the service and never on this thread behind a newer one's back.
        lib.reset();
        lock.unlock();
        pending->finished.notify_all();
    }).detach();
    return pending;
}

bool ZandrelAudio::_try_open_stream(bool wait) {
    try {
        if (!_pending_open) _pending_open = _start_open();
    } catch (const std::system_error& e) {
        _open_failed(AudioError(e.what()));
        return false;
    }
    std::unique_ptr<CaptureStream> opened;
    std::optional<AudioError> error;
    {
        PendingOpen& p = *_pending_open;
        std::unique_lock lock(p.mu);
        // A stop, or a caller that must not wait, leaves the attempt to its thread; a later
        // read looks at it again.
        if (!wait && !p.done) return false;
        if (!p.finished.wait(lock, stop_, [&] { return p.done; })) return false;
        opened = std::move(p.stream);
        error = std::move(p.error);
        _device = p.device;
    }
    _pending_open.reset();
    if (error) {
        _open_failed(*error);
        return false;
    }
    stream = std::move(opened);
    _last_frames = _last_poll = clock_.wall();
    // After trouble the device counts as back only once it delivers: a stalled one opens.
    if (_trouble) {
        _announce_on_delivery = true;
    } else {
        logger().info("Audio stream initialized (device: " + _device + ")");
        _failed_attempts = 0;
        _retry_delay = RETRY_SEC;
    }
    clock_.sleep(OPEN_PAUSE_SEC);
    if (_oww_model) _warm_up_oww();
    return true;
}

void ZandrelAudio::_open_failed(const AudioError& e) {
    _report_trouble(_lost ? logging::DEBUG : logging::ERROR,
                    std::string("Failed to initialize audio stream: ") + e.what(), e.what());
    // The library lists the devices once: a microphone plugged in later is only in a new list.
    if (e.no_device && !open_stream_) _restart_library = true;
    _failed_attempt();
}

// The next attempt waits 1 s after the first failure, then twice as long as the last time.
void ZandrelAudio::_failed_attempt() {
    ++_failed_attempts;
    _retry_delay = _failed_attempts <= 1 ? RETRY_SEC : std::min(_retry_delay * 2.0, MAX_RETRY_SEC);
}

void ZandrelAudio::_stream_delivered() {
    if (!_announce_on_delivery) return;
    _announce_on_delivery = false;
    logger().info("Audio stream initialized (device: " + _device + ")");
    _trouble.reset();
    _lost = false;
    _failed_attempts = 0;
    _retry_delay = RETRY_SEC;
}

// A device that fails or stalls under an open stream (a pulled USB microphone fails every call
// at once) costs what a missing one does: the stream goes, reads answer silence at once, and
// no call reaches the audio library again before the next open attempt.
void ZandrelAudio::_lose_stream(const std::string& cause) {
    _report_trouble(_lost ? logging::DEBUG : logging::WARNING,
                    "Microphone stopped delivering audio (" + cause + "); listening on silence until it opens again",
                    cause);
    _lost = true;
    _announce_on_delivery = false;
    try {
        stream->close();
    } catch (const std::exception&) {
        // A device that is gone may not close cleanly; the stream is released all the same.
    }
    stream.reset();
    _stream_retry = clock_.wall();
    _failed_attempt();
}

// Each failure text once, at `level`; the same text again is not logged, so a device that
// stays away costs no log lines however long it is retried.
void ZandrelAudio::_report_trouble(int level, const std::string& message, const std::string& cause) {
    if (_trouble == cause) return;
    _trouble = cause;
    logger().log(level, message);
}

// Frames waiting in the open stream. A stream asked again and again that has reported none for
// STALL_SEC has lost its device (throws AudioError, as a failed count does); the first look
// after a while without one (the reader was busy with a turn) starts the watch afresh.
long ZandrelAudio::_frames_waiting() {
    const long n = stream->available();
    const double now = clock_.wall();
    if (n > 0 || now - _last_poll >= STALL_SEC) _last_frames = now;
    _last_poll = now;
    if (n <= 0 && now - _last_frames >= STALL_SEC)
        throw AudioError(text::format("no audio from the device for %.0f s", STALL_SEC));
    return n;
}

// One block, read only once the stream reports it whole, so the read itself never waits in the
// driver (which, on a device that is gone, would never return). In between the reader sleeps
// until the missing frames are due. No value when a stop came first.
std::optional<AudioBlock> ZandrelAudio::_wait_for_block() {
    double waited = 0.0;
    for (;;) {
        const long n = _frames_waiting();
        if (n >= CHUNK_SIZE) {
            AudioBlock block = to_block(stream->read(CHUNK_SIZE));
            _stream_delivered();
            return block;
        }
        if (stop_.stop_requested()) return std::nullopt;
        // The fake clocks of tests do not move: the wait counts its own pauses as well.
        if (waited >= STALL_SEC) throw AudioError(text::format("no audio from the device for %.0f s", STALL_SEC));
        const double due = static_cast<double>(CHUNK_SIZE - std::max(0L, n)) / SAMPLE_RATE;
        const double pause = std::clamp(due + 0.001, 0.002, 0.05);
        clock_.sleep(pause);
        waited += pause;
    }
}

AudioBlock ZandrelAudio::read_chunk() {
    if (!_ensure_stream()) return AudioBlock(CHUNK_SIZE, 0.0f);
    try {
        if (auto block = _wait_for_block()) return *block;
    } catch (const std::system_error&) {
    } catch (const AudioError& e) {
        _lose_stream(e.what());
    }
    return AudioBlock(CHUNK_SIZE, 0.0f);
}

long ZandrelAudio::read_available() {
    // The window's worker polls here between typed turns: an open that has not returned yet
    // (a device hanging in its open) is looked at, never waited for.
    if (!_ensure_stream(false)) return 0;
    try {
        return _frames_waiting();
    } catch (const AudioError& e) {
        // The window's worker only reads what this reports: a lost device must show here too.
        _lose_stream(e.what());
        return 0;
    } catch (...) {
        return 0;
    }
}

void ZandrelAudio::shutdown() {
    try {
        if (stream) stream->close();
    } catch (const std::exception& e) {
        logger().error(std::string("Error closing audio stream: ") + e.what());
    }
}

// ---- speech detection and capture --------------------------------------------------------

bool ZandrelAudio::is_speech(const AudioBlock& chunk) const { return rms(chunk) > _speech_threshold; }

void ZandrelAudio::_feed_noise(const AudioBlock& chunk) {
    const double r = rms(chunk);
    _noise_rms = _noise_rms ? 0.9 * *_noise_rms + 0.1 * r : r;
    _speech_threshold = std::min(std::max(THRESHOLD_FLOOR, NOISE_FACTOR * *_noise_rms), THRESHOLD_CAP);
}

struct ZandrelAudio::Capture {
    std::vector<AudioBlock> blocks;
    std::size_t settled = 0;
    std::size_t trailing_silence = 0;
    bool started = false;
};

// One block of the capture loop; true when the utterance ended on silence.
bool ZandrelAudio::_capture_step(Capture& c, const AudioBlock& chunk, std::size_t settle_blocks,
                                 std::size_t silence_blocks) {
    if (!c.started) {
        if (c.settled < settle_blocks) {
            ++c.settled;
            _feed_noise(chunk);
            return false;
        }
        if (!is_speech(chunk)) {
            _feed_noise(chunk);
            return false;
        }
        c.started = true;
        if (_speech_threshold > THRESHOLD_FLOOR)
            logger().info(text::format("Capture started: speech threshold %.0f RMS (ambient %.0f)", _speech_threshold,
                                       _noise_rms.value_or(0.0)));
    }
    c.blocks.push_back(chunk);
    c.trailing_silence = is_speech(chunk) ? 0 : c.trailing_silence + 1;
    if (c.trailing_silence >= silence_blocks) {
        logger().info(text::format("Capture ended on silence after %.1fs",
                                   static_cast<double>(c.blocks.size()) * CHUNK_SIZE / SAMPLE_RATE));
        return true;
    }
    return false;
}

std::optional<std::vector<float>> ZandrelAudio::capture_speech(double max_sec, double silence_sec, double min_sec,
                                                               double settle_sec, std::stop_token stop) {
    const std::size_t max_blocks = blocks_for(max_sec);
    const std::size_t silence_blocks = blocks_for(silence_sec);
    const std::size_t settle_blocks = blocks_for(settle_sec);
    const double start = clock_.wall();
    _noise_rms.reset();
    _speech_threshold = THRESHOLD_FLOOR;

    Capture c;
    for (std::size_t i = 0; i < max_blocks; ++i) {
        if (stop.stop_requested()) return std::nullopt;
        if (clock_.wall() - start > max_sec) break;
        if (_capture_step(c, read_chunk(), settle_blocks, silence_blocks)) break;
    }
    if (!c.started || c.blocks.size() < blocks_for(min_sec)) return std::nullopt;
    std::vector<float> joined;
    joined.reserve(c.blocks.size() * CHUNK_SIZE);
    for (const auto& b : c.blocks) joined.insert(joined.end(), b.begin(), b.end());
    auto trimmed = trim_silence(joined, 20.0);
    if (static_cast<double>(trimmed.size()) < SAMPLE_RATE * min_sec) return std::nullopt;
    return trimmed;
}

// ---- wake word ---------------------------------------------------------------------------

void ZandrelAudio::_init_wake_word(const std::string& model_path) {
    try {
        if (!model_path.empty()) {
            fs::path p(model_path);
            if (fs::is_regular_file(p)) {
                _oww_model = std::make_unique<WakeWordModel>(p);
                logger().info("Custom wake word model loaded: " + model_path);
                return;
            }
            logger().error("Custom wake word model not found: " + model_path);
        }
        logger().error(
            "No wake word model configured. Set 'oww_model_path' in config.yaml (e.g. "
            "%SCRIPT_DIR%/bin/wakeword/Hey_Tavio.onnx).");
    } catch (const std::exception& e) {
        _oww_model.reset();
        logger().error(std::string("Failed to initialize wake word: ") + e.what());
    }
}

void ZandrelAudio::_warm_up_oww() {
    const auto n = static_cast<std::size_t>(WARM_UP_SEC * SAMPLE_RATE / CHUNK_SIZE);
    logger().info("Warming up wake word model with ambient audio...");
    // The first failure ends the warm-up; the stream stays open and the next read finds it.
    try {
        for (std::size_t i = 0; i < n; ++i) {
            auto block = _wait_for_block();
            if (!block) {
                logger().debug("Wake word warm-up cut short by a stop");
                return;
            }
            _oww_model->predict(*block);
        }
    } catch (const AudioError&) {
        logger().info("Wake word warm-up cut short: no audio from the microphone");
        return;
    } catch (const std::exception& e) {
        logger().info(std::string("Wake word warm-up cut short: ") + e.what());
        return;
    }
    logger().info("Wake word model warmed up");
}

bool ZandrelAudio::detect_wake_word(const AudioBlock& chunk) {
    if (!_oww_model) return false;
    WakeWordModel::ScoreMap scores;
    try {
        scores = _oww_model->predict(chunk);
    } catch (const std::exception& e) {
        logger().error(std::string("Wake word prediction failed: ") + e.what());
        return false;
    }
    if (scores.empty()) return false;
    auto it = std::find_if(scores.begin(), scores.end(), [](const auto& kv) { return kv.first == PREFERRED_WAKE_KEY; });
    const auto& [key, score] = it != scores.end() ? *it : scores.front();
    const double now = clock_.wall();
    if (now - _last_score_log > SCORE_LINE_SEC) {
        _last_score_log = now;
        wake_logger().debug(text::format("Wake word score: %.3f | RMS %.0f | threshold %.2f | key '%s'", score,
                                         rms(chunk), _oww_threshold, key.c_str()));
    }
    return score > _oww_threshold;
}

void ZandrelAudio::reset_wake_word() {
    if (_oww_model) _oww_model->reset();
}

}  // namespace zandrel_audio
