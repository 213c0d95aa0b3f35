/*
 * Turns microphone blocks and typed lines into conversation turns, reaching the program only
 * through VoiceHost. wake_road() carries one spoken turn from acknowledgement through capture,
 * speaker and transcript to process_text(). GuiWorker alternates an audio step with at most one
 * queued line on a single thread, so turns never overlap there; voice_loop() reads blocks without
 * a queue. Exit and interruption travel as exceptions: GuiWorker::run() ends on both, while
 * voice_loop() returns on ExitRequest and lets Interrupted through to its caller.
 */
#include "assistant/voice_loop.h"

#include "assistant/conversation.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <algorithm>
#include <thread>

namespace zandrel_voice_loop {

// For example "<asr> turn  on [eng] lights" loses both tags, is split into three words and comes
// back as "turn on lights". A tag inside a word is replaced by nothing, so its two halves join.
std::string clean_transcript(const std::string& raw) {
    std::string t = raw;
    for (const char* tag : {"<eng>", "<asr>", "[eng]", "[asr]"}) t = text::replace_all(t, tag, "");
    return text::join(text::split_ws(t), " ");
}

// Expects cleaned text, since blanks would count as characters: "ok" has two and is refused, "yes"
// has three and passes.
bool usable_transcript(const std::string& cleaned) { return text::length(cleaned) >= 3; }

// --- command queue ---------------------------------------------------------------

void CommandQueue::put(std::string text) {
    {
        // The lock ends with this block, before the notify, so the woken taker does not run
        // straight into a held mutex.
        std::lock_guard<std::mutex> lk(mu_);
        items_.push_back({"text", std::move(text)});
    }
    cv_.notify_one();
}

std::optional<CommandItem> CommandQueue::take(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate covers spurious wake-ups and an item that was put before the wait began.
    if (timeout.count() > 0) cv_.wait_for(lk, timeout, [this] { return closed_ || !items_.empty(); });
    // Closing wins over waiting items: lines still queued at that point are never handed out.
    if (closed_ || items_.empty()) return std::nullopt;
    CommandItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

// Leaves the item in the queue; a later take() has to fetch it.
void CommandQueue::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [this] { return closed_ || !items_.empty(); });
}

void CommandQueue::close() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        closed_ = true;
    }
    // Each waiter has to see the closing, whereas put() adds a single item and wakes a single one.
    cv_.notify_all();
}

bool CommandQueue::closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
}

// --- the wake road -----------------------------------------------------------------

namespace {

void timing(VoiceHost& host, const char* label, double started) {
    host.logd(text::format("TIMING %s: %.3fs", label, clock_util::monotonic() - started));
}

// Without profiles the name is "Unknown", the same one typed lines carry, and neither
// identification nor diagnosis is called.
std::string identify_speaker(VoiceHost& host, const Utterance& audio) {
    if (!host.has_speaker_profiles()) return "Unknown";
    const double t0 = clock_util::monotonic();
    auto [name, confidence] = host.identify(audio);
    timing(host, "speaker id", t0);
    host.logd("Speaker: " + name + text::format(" (confidence: %.2f)", confidence));
    host.log_speaker_diagnosis(audio, confidence, name);
    return name;
}

void throw_if_stopped(const VoiceHost& host) {
    if (host.interrupted()) throw zandrel_conversation::Interrupted();
}

}  // namespace

void wake_road(VoiceHost& host, bool worker) {
    host.log("Wake word detected!");
    const double wake_time = clock_util::monotonic();
    host.voice_acknowledge();
    timing(host, "wake ack", wake_time);
    host.reset_wake_word();
    if (worker) host.push_transcript("Listening...");

    const double capture_start = clock_util::monotonic();
    // A local, non-const map, because operator[] inserts missing keys: an absent window would be
    // read as 0.0 seconds.
    auto windows = host.capture_timing();
    auto utterance = host.capture_speech(windows["silence_sec"], windows["settle_sec"]);
    timing(host, "capture", capture_start);
    // Must come before the empty check: a stop can cut the capture short, and that would otherwise
    // be shown as "(no speech detected)".
    throw_if_stopped(host);
    if (!utterance) {
        if (worker) host.push_transcript("(no speech detected)");
        return;
    }

    const std::string speaker_name = identify_speaker(host, *utterance);
    const double asr_start = clock_util::monotonic();
    const std::string said = clean_transcript(host.transcribe(*utterance));
    timing(host, "asr", asr_start);
    // Checked before the text is judged, because a transcription ended by a stop may be empty and
    // would otherwise set off a spoken apology during shutdown.
    throw_if_stopped(host);
    if (!usable_transcript(said)) {
        host.handle_empty_transcript();
        return;
    }

    host.log("You (" + speaker_name + "): " + said);
    if (worker) host.push_transcript("You: " + said);
    const double turn_start = clock_util::monotonic();
    host.process_text(said, speaker_name);
    timing(host, "process_text total", turn_start);
    if (worker) host.reset_wake_word();
}

// --- the window worker ----------------------------------------------------------------

void GuiWorker::run() {
    start();
    while (!should_stop()) {
        try {
            // The exit and interruption handlers stand before the general one, so these two end
            // the worker and are not logged as errors.
            cycle();
        } catch (const zandrel_conversation::ExitRequest&) {
            return;
        } catch (const zandrel_conversation::Interrupted&) {
            return;
        } catch (const std::exception& e) {
            // Outside the guarded steps (the queue, the backup check, the window): the worker
            // stays, so the window keeps its voice and entry row.
            host_.log_error(std::string("GUI worker error: ") + e.what(), e.what());
            // Keeps an error that returns on each cycle from spinning the thread and flooding the
            // log.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// Runs on the worker thread before the first cycle, so typed lines wait in the queue while models
// download. A failed download is ignored and listening starts anyway.
void GuiWorker::start() {
    try {
        host_.download_custom_models();
    } catch (const std::exception&) {
    }
    if (host_.has_audio()) host_.log("Listening for wake word '" + host_.wake_word() + "'...");
    else host_.log("No microphone available. Type commands in the entry box below.");
}

// Looked at between cycles only; a turn in progress is ended by the interruption checks, not by
// this.
bool GuiWorker::should_stop() const { return host_.closing() || queue_.closed(); }

void GuiWorker::cycle() {
    if (host_.has_audio()) audio_step();
    command_step();
}

void GuiWorker::audio_step() {
    try {
        // Only the whole blocks waiting when the step began: a read never waits for audio, and a
        // source that delivers faster than it is scored cannot keep the typed lines waiting.
        const long frames = host_.read_available();
        // With blocks of 512 frames, for example, 1300 waiting frames would give two blocks to
        // score and a remainder of 276, which idle_wait() uses to time the next look.
        partial_frames_ = frames % zandrel_audio::CHUNK_SIZE;
        for (long blocks = frames / zandrel_audio::CHUNK_SIZE; blocks > 0; --blocks) {
            if (host_.detect_wake_word(host_.read_chunk())) {
                wake_road(host_, true);
                // The remaining count is out of date after a turn, which read from the same
                // stream, so the next step asks again.
                return;
            }
        }
    } catch (const zandrel_conversation::ExitRequest&) {
        // Passed on so that run() can end the worker; the handler below would log it and carry on.
        throw;
    } catch (const zandrel_conversation::Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        host_.log_error(std::string("Wake loop error: ") + e.what(), e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Until the next whole block is due (at most one block period), while the stream is open.
std::chrono::milliseconds GuiWorker::idle_wait() const {
    if (!host_.has_audio()) return IDLE_WAIT_NO_MICROPHONE;
    if (!host_.stream_open()) return IDLE_WAIT_NO_STREAM;
    // The remainder is below one block, so at least one frame is missing. With 512-frame blocks at
    // 16000 Hz, a remainder of 276 leaves 236 frames, or 14 ms after rounding down. The minimum of
    // 1 matters when few are missing: 10 frames would round to 0 and make the worker spin.
    const long missing = zandrel_audio::CHUNK_SIZE - partial_frames_;
    return std::chrono::milliseconds(std::max<long>(1, missing * 1000 / zandrel_audio::SAMPLE_RATE));
}

void GuiWorker::command_step() {
    auto item = queue_.take(std::chrono::milliseconds(0));
    if (!item) {
        // The backup check runs only when no line is waiting, so typed input goes first.
        host_.maybe_run_scheduled_backup();
        // Sleep on the queue, not the clock: a typed line ends the wait at once.
        queue_.wait(idle_wait());
        return;
    }
    const std::string typed = text::strip(item->payload);
    if (typed.empty()) return;
    handle_typed(typed);
}

// Slash lines go to the command handler without being echoed; other lines are shown and then
// processed. An ordinary failure appears in the window and in the log, and the worker goes on with
// the next line.
void GuiWorker::handle_typed(const std::string& text) {
    try {
        if (text::starts_with(text, "/")) {
            host_.handle_command(text);
        } else {
            host_.push_transcript("You: " + text);
            host_.process_text(text, "Unknown");
        }
    } catch (const zandrel_conversation::ExitRequest&) {
        throw;
    } catch (const zandrel_conversation::Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        host_.push_transcript(std::string("Error: ") + e.what());
        host_.log_error(std::string("GUI command error: ") + e.what(), e.what());
    }
}

// --- the console voice loop ------------------------------------------------------------

void voice_loop(VoiceHost& host) {
    if (!host.has_audio()) {
        host.log("Audio module not available. Run with --interactive or -i for text mode.");
        return;
    }
    host.log("Listening for wake word '" + host.wake_word() + "'...");
    // Without an open stream a read answers silence at once: pace the loop at the block rate
    // while the device is away instead of spinning, and score nothing (that silence was never
    // heard, and scoring it costs as much as listening).
    constexpr auto block_period = std::chrono::milliseconds(1000 * zandrel_audio::CHUNK_SIZE / zandrel_audio::SAMPLE_RATE);
    try {
        for (;;) {
            // Checked before each read, so a stop is noticed between blocks; the exception is not
            // caught here and leaves the loop.
            throw_if_stopped(host);
            auto block = host.read_chunk();
            if (!host.stream_open()) {
                std::this_thread::sleep_for(block_period);
                continue;
            }
            if (host.detect_wake_word(block)) wake_road(host, false);
        }
    } catch (const zandrel_conversation::ExitRequest&) {
        return;
    }
}

}  // namespace zandrel_voice_loop
