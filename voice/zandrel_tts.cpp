/*
 * Speaks text through PowerShell synthesis, an in-process speech engine or a command-line speaker,
 * chosen by engine name. ZandrelTTS forwards to a shared Core, which holds the settings, voices
 * and failure state. The speak method cleans the text, settles the language and runs the engine.
 * For PowerShell, speak_chunks synthesises on a second thread while the caller plays; other
 * engines get the chunks joined into one text. The synthesis thread holds the Core too, so it can
 * outlast the call that started it. One mutex guards the changeable fields and is released before
 * an engine or a script runner is called.
 */
#include "voice/zandrel_tts.h"

#include "platform/fs_util.h"
#include "platform/logging.h"
#include "platform/process.h"
#include "platform/text.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zandrel_tts {

namespace fs = std::filesystem;

// Keyed by normalised language. The "en" entry must stay: speak_test falls back to it and uses the
// result without another check.
const std::map<std::string, std::string> VOICE_SAMPLES = {
    {"en", "Hello, this is KELVA AI. How do I sound today?"},
    {"es", "Hola, soy KELVA AI. ¿Cómo sueno? El clima está muy bien hoy."},
};

namespace {

// Upper bound of one spoken text at the slowed rate (-r -50 speaks about 6 characters a
// second): the floor (5 s by default) plus a quarter second per character.
std::chrono::milliseconds spd_say_time_limit(std::chrono::milliseconds floor, std::string_view clean) {
    // Example: 80 characters with a 5 s floor give 5000 + 80 × 250 = 25000 ms, while speaking them
    // takes about 13 s.
    return floor + std::chrono::milliseconds(250 * static_cast<long long>(text::length(clean)));
}

logging::Logger& logger() { return logging::get_logger("Zandrel.TTS"); }

bool is_known_engine(std::string_view name) {
    if (name == "auto") return true;
    for (const char* known : KNOWN_ENGINES)
        if (name == known) return true;
    return false;
}

// "auto, powershell, ..., espeak" for the line that names the engines there are.
std::string known_engine_list() {
    std::vector<std::string> names{"auto"};
    names.insert(names.end(), std::begin(KNOWN_ENGINES), std::end(KNOWN_ENGINES));
    return text::join(names, ", ");
}

// A speaker's error output as one line: its lines trimmed and joined, at most 300 characters.
std::string one_line(const std::string& output) {
    std::vector<std::string> parts;
    for (const auto& line : text::split(output, "\n")) {
        std::string t = text::strip(line);
        // Blank lines are dropped before joining, so they leave no double spaces in the log line.
        if (!t.empty()) parts.push_back(std::move(t));
    }
    return text::head(text::join(parts, " "), 300);
}

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t0) {
    // The steady clock keeps measured times right when the system time is changed in between.
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

std::string py_text(const std::optional<std::string>& v) { return v ? text::repr(*v) : "None"; }

// One synthesised chunk handed from the synthesis thread to the playing thread.
struct StreamItem {
    // The chunk's position, used in log lines; −1 marks a synthesis thread that failed, and the
    // player stops there.
    int index;
    // The text travels with its audio so that the player can speak it by another engine when the
    // audio is missing.
    std::string chunk;
    // No value means that this chunk could not be synthesised, while the chunks after it may still
    // have audio.
    std::optional<std::string> wav;
};

// The bounded queue of one `speak_chunks` call; no value is the end marker.
class StreamQueue {
public:
    explicit StreamQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits for room; false when the playing side has gone.
    bool put(std::optional<StreamItem> item) {
        std::unique_lock lock(mu_);
        // The closed flag belongs in this condition: once the player has gone nobody takes items,
        // and a producer waiting for room alone would never wake.
        room_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        ready_.notify_all();
        return true;
    }
    // Waits for an item and does not look at the closed flag. The producer therefore has to put an
    // end marker on every way out, or the player would wait for good.
    std::optional<StreamItem> get() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !items_.empty(); });
        auto item = std::move(items_.front());
        items_.pop_front();
        room_.notify_all();
        return item;
    }
    // Wakes a producer that waits for room; from then on put refuses items. Items still queued
    // stay there unplayed.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        room_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    void add_error(std::string e) {
        std::lock_guard lock(mu_);
        errors_.push_back(std::move(e));
    }
    std::optional<std::string> first_error() {
        std::lock_guard lock(mu_);
        if (errors_.empty()) return std::nullopt;
        return errors_.front();
    }
    // Set as the synthesis thread's last act, because std::thread has no join with a time limit;
    // wait_finished supplies that limit.
    void mark_finished() {
        std::lock_guard lock(mu_);
        finished_ = true;
        done_.notify_all();
    }
    bool wait_finished(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return done_.wait_for(lock, limit, [&] { return finished_; });
    }

private:
    std::mutex mu_;
    std::condition_variable ready_, room_, done_;
    std::deque<std::optional<StreamItem>> items_;
    std::size_t capacity_;
    bool closed_ = false;
    bool finished_ = false;
    std::vector<std::string> errors_;
};

}  // namespace

class ZandrelTTS::Core : public std::enable_shared_from_this<ZandrelTTS::Core> {
public:
    // Members are initialised in the order they are declared, not in the order written here. The
    // platform has to stay declared before os_name, which is read from it.
    explicit Core(TTSOptions o)
        : spd_say_wait_floor(o.spd_say_wait_floor),
          stop(std::move(o.stop)),
          rate(o.rate),
          volume(o.volume),
          platform(o.platform ? std::move(o.platform) : speech_platform::system_facilities()),
          os_name(platform->os_name()),
          voice_en_(o.voice_en && !o.voice_en->empty() ? *o.voice_en : std::string(VOICE_SYSTEM)),
          voice_es_(o.voice_es && !o.voice_es->empty() ? *o.voice_es : std::string(VOICE_AUTO_ES)) {
        engine_name = o.engine;
        // The automatic choice is settled once, here, so later code sees only a concrete name; any
        // system other than Windows or Darwin gets spd-say.
        if (engine_name == "auto") {
            if (os_name == "Windows") engine_name = "powershell";
            else if (os_name == "Darwin") engine_name = "say";
            else engine_name = "spd-say";
        }
        unknown_engine = !is_known_engine(engine_name);
        if (unknown_engine)
            logger().warning("TTS engine " + text::repr(engine_name) + " is not one of " + known_engine_list() +
                             ": nothing will be spoken (tts_engine in config.yaml)");
    }

    // Runs when the last holder lets go, which may be a detached synthesis thread. The error code
    // form keeps a failed removal from throwing out of the destructor.
    ~Core() {
        if (!wav_dir_.empty()) {
            std::error_code ec;
            fs::remove_all(wav_dir_, ec);
        }
    }

    // Set at construction, never changed.
    std::string engine_name;
    bool unknown_engine = false;  // said once at construction, not again per utterance
    // A known engine that does not fit this system is said at its first utterance only.
    std::atomic<bool> no_engine_said{false};
    // The last set-up of the in-process engine found a system that cannot have one.
    std::atomic<bool> engine_absent{false};
    const std::chrono::milliseconds spd_say_wait_floor;
    const std::stop_token stop;
    const int rate;
    const double volume;
    const std::shared_ptr<const speech_platform::Facilities> platform;
    const std::string os_name;

    // The getters and setters lock by themselves and hand out copies, so a reader is not disturbed
    // by a setter in another thread. They must not be called with the mutex held, as it is not
    // recursive.
    std::string voice_en() const { std::lock_guard l(mu_); return voice_en_; }
    std::string voice_es() const { std::lock_guard l(mu_); return voice_es_; }
    void set_voice_en(std::string v) { std::lock_guard l(mu_); voice_en_ = std::move(v); }
    void set_voice_es(std::string v) { std::lock_guard l(mu_); voice_es_ = std::move(v); }
    std::optional<std::string> en_voice_id() const { std::lock_guard l(mu_); return en_voice_id_; }
    std::optional<std::string> es_voice_id() const { std::lock_guard l(mu_); return es_voice_id_; }
    std::optional<std::string> last_device() const { std::lock_guard l(mu_); return last_device_; }
    // The returned pointer shares ownership, so a caller in the middle of speaking keeps the
    // engine alive while shutdown clears the field.
    std::shared_ptr<speech_platform::SpeechEngine> engine() const { std::lock_guard l(mu_); return engine_; }
    void set_runner(PowerShellRunner r) { std::lock_guard l(mu_); runner_ = std::move(r); }

    // Obtains the engine, applies rate and volume, then settles one voice id per language. Any
    // standard exception on the way drops the engine again, so a non-null engine after this call
    // means that the set-up completed.
    void init_sapi5() {
        try {
            auto eng = platform->obtain_engine();
            if (!eng) throw speech_platform::FacilityError("no engine");
            {
                std::lock_guard l(mu_);
                engine_ = eng;
            }
            eng->set_property("rate", rate);
            eng->set_property("volume", volume);
            VoiceList records;
            if (auto voices = eng->voices()) {
                for (const auto& v : *voices) records.push_back(_sapi5_voice_dict(v));
            }
            std::optional<std::string> en_id;
            // English starts from the first listed voice and is replaced when a better match is
            // chosen. Spanish has no such fallback: without a match its id stays empty and
            // speak_sapi5 uses the English voice.
            if (!records.empty()) en_id = records.front().id;
            {
                std::lock_guard l(mu_);
                en_voice_id_ = en_id;
            }
            if (const VoiceRecord* en_choice = choose_voice(voice_en(), "en", records)) {
                en_id = en_choice->id;
                std::lock_guard l(mu_);
                en_voice_id_ = en_id;
            }
            const VoiceRecord* es_choice = choose_voice(voice_es(), "es", records);
            {
                std::lock_guard l(mu_);
                es_voice_id_ = es_choice ? std::optional<std::string>(es_choice->id) : std::nullopt;
            }
            if (es_choice)
                logger().info("Spanish TTS voice: " + (!es_choice->name.empty() ? es_choice->name : es_choice->id));
            if (en_id && !en_id->empty()) eng->set_property("voice", *en_id);
            logger().info("sapi5 TTS initialized");
            // A set-up that works clears the mark an earlier attempt may have left.
            engine_absent = false;
        } catch (const std::exception& e) {
            // A system that cannot have the engine at all is no failure: every look at the
            // voice list (the settings window opening) asks for it.
            const bool absent = dynamic_cast<const speech_platform::FacilityAbsent*>(&e) != nullptr;
            // Kept for speak, which tells an engine this system cannot have from one that merely
            // failed.
            engine_absent = absent;
            logger().log(absent ? logging::DEBUG : logging::ERROR, std::string("Failed to initialize sapi5: ") + e.what());
            std::lock_guard l(mu_);
            engine_.reset();
        }
    }

    // Chooses both voices anew from the configured names. Unlike init_sapi5 it does not fall back
    // to the first listed voice, so a language without a match loses its id.
    void refresh_voices() {
        const VoiceList voices = list_voices(true, *platform);
        const VoiceRecord* en = choose_voice(voice_en(), "en", voices);
        const VoiceRecord* es = choose_voice(voice_es(), "es", voices);
        std::shared_ptr<speech_platform::SpeechEngine> eng;
        std::optional<std::string> en_id;
        {
            std::lock_guard l(mu_);
            en_voice_id_ = en ? std::optional<std::string>(en->id) : std::nullopt;
            es_voice_id_ = es ? std::optional<std::string>(es->id) : std::nullopt;
            eng = engine_;
            en_id = en_voice_id_;
        }
        // The engine is called after the lock is released. A failure here is minor, since
        // speak_sapi5 sets the voice again before each utterance that has one.
        if (eng && en_id) {
            try {
                eng->set_property("voice", *en_id);
            } catch (const std::exception& e) {
                logger().debug(std::string("TTS: could not apply live voice change: ") + e.what());
            }
        }
    }

    PowerShellResult run_powershell(const std::string& script, double timeout) {
        PowerShellRunner runner;
        {
            std::lock_guard l(mu_);
            // The runner is copied under the lock and called outside it. A script can run for
            // seconds, and holding the mutex that long would block every getter.
            runner = runner_;
        }
        if (runner) return runner(script, timeout);
        return _run_powershell_script(script, timeout, *platform);
    }

    // A fresh, exclusively created file in the service's private folder (0700) under the
    // system temporary folder; the name keeps the prefix, the process id and ".wav".
    fs::path new_wav_path(std::string_view txt) {
        const std::string prefix =
            "zandrel_tts_" + std::to_string(::getpid()) + "_" + std::to_string(text_tag(txt)) + "_";
        return fs_util::make_unique_file(private_dir(), prefix, ".wav");
    }

    // Takes the mutex itself, so callers must not hold it. Checking and creating under one lock
    // keeps two threads from each making a folder, one of which would be forgotten and left
    // behind.
    fs::path private_dir() {
        std::lock_guard l(mu_);
        // Made again when a temporary-folder cleaner removed it during a long session.
        std::error_code ec;
        if (wav_dir_.empty() || !fs::is_directory(wav_dir_, ec)) wav_dir_ = fs_util::make_temp_dir("zandrel_tts_");
        return wav_dir_;
    }

    // Makes the output file first, has a script synthesise into it, then reads the bytes back.
    // Returns no value when no usable audio came out, which callers take as the sign to fall back
    // to the in-process engine.
    std::optional<std::string> speak_to_wav(std::string_view txt, std::optional<std::string_view> language) {
        const std::string lang = _normalize_language(language, txt);
        const fs::path wav_path = new_wav_path(txt);
        // Removed on every way out, also when building the script or the runner throws.
        struct Remove {
            // Refers to wav_path, which is declared earlier and so outlives this guard.
            const fs::path& p;
            ~Remove() {
                std::error_code ec;
                fs::remove(p, ec);
            }
        } remove_wav{wav_path};
        // The script joins this to its own temporary folder: the private folder and the file.
        const std::string file_name = (wav_path.parent_path().filename() / wav_path.filename()).string();

        const std::string configured = lang == "es" ? voice_es() : voice_en();
        const VoiceList voices = list_voices(false, *platform);
        const VoiceRecord* chosen = choose_voice(configured, lang, voices);
        const std::string script = build_synthesis_script(synthesis_voice_fragment(chosen, lang),
                                                          synthesis_rate_number(rate), volume_number(volume),
                                                          file_name, txt);
        const std::size_t n_chars = text::length(txt);
        // The exit status is not used: success is judged by the script's own report and by the
        // bytes read from the file.
        auto [out, rc] = run_powershell(script, synthesis_timeout(n_chars));
        (void)rc;

        const SynthesisReport report = parse_synthesis_output(out);
        // Both paths are normalised as text first, so a different spelling such as a doubled
        // separator does not count as another file. A mismatch only logs; reading goes on with the
        // path made here.
        if (report.path && fs::path(*report.path).lexically_normal() != wav_path.lexically_normal()) {
            // Only the file this host created is ever read or deleted.
            logger().warning("TTS: ignoring synthesized WAV path not chosen here: " + *report.path);
        }
        std::string data;
        std::error_code ec_ignored;
        // 44 bytes or fewer count as no audio. A report of 44 skips the read and ends in no value,
        // while 45 has the file read and its real size checked below against the same limit.
        if (report.bytes > 44) {
            try {
                data = fs_util::read_file(wav_path);
            } catch (const std::exception& e) {
                logger().error(std::string("TTS: could not read synthesized WAV: ") + e.what());
                data.clear();
            }
        }
        // The file goes as soon as its bytes are in memory, before any playback; the guard's
        // second removal then finds nothing to do.
        fs::remove(wav_path, ec_ignored);

        if (report.device && !report.device->empty()) {
            bool changed = false;
            {
                std::lock_guard l(mu_);
                // The device is logged only when it differs from the last one, not once per
                // utterance. The comparison is made under the lock and the logging after it.
                if (last_device_ != report.device) {
                    last_device_ = report.device;
                    changed = true;
                }
            }
            if (changed) logger().info("TTS playback device: " + *report.device);
        }
        if (report.error && !report.error->empty())
            logger().error("TTS: synthesis raised " + text::head(*report.error, 300));
        // Tests the data itself, so a failed read and a file shorter than reported end here too.
        if (data.size() <= 44) {
            const std::string dev = report.device && !report.device->empty() ? *report.device : "?";
            logger().error("TTS: no audio produced (" + std::to_string(report.bytes) + " bytes) for " +
                           std::to_string(n_chars) + " chars, device=" + dev);
            return std::nullopt;
        }
        return data;
    }

    // Sets the engine up on first need, which is how the PowerShell path gets its fallback without
    // preparing it in advance. Returns false without an engine or when the engine throws.
    bool speak_sapi5(std::string_view txt, std::optional<std::string_view> language) {
        auto eng = engine();
        if (!eng) {
            init_sapi5();
            eng = engine();
            if (!eng) return false;
        }
        try {
            const std::string lang = _normalize_language(language, txt);
            std::optional<std::string> voice_id;
            {
                std::lock_guard l(mu_);
                // Spanish without a voice of its own is spoken with the English one. The choice is
                // applied per utterance because the one before may have left the other language's
                // voice set.
                voice_id = (lang == "es" && es_voice_id_ && !es_voice_id_->empty()) ? es_voice_id_ : en_voice_id_;
            }
            if (voice_id && !voice_id->empty()) eng->set_property("voice", *voice_id);
            eng->say(std::string(txt));
            eng->run_and_wait();
            return true;
        } catch (const std::exception& e) {
            logger().error(std::string("TTS: sapi5 failed: ") + e.what());
            return false;
        }
    }

    // Turns a playback exception into false. The speaking paths ignore the result, while diagnose
    // reports it.
    bool play(const std::string& data) {
        try {
            platform->play_wav_memory(data);
            return true;
        } catch (const std::exception& e) {
            logger().error(std::string("TTS: playback failed: ") + e.what());
            return false;
        }
    }

    // The single entry for whole texts. Standard exceptions from an engine are logged here and go
    // no further, so a failed utterance does not disturb the caller.
    void speak(std::optional<std::string_view> txt, std::optional<std::string_view> language) {
        if (!txt || text::strip(*txt).empty()) return;
        const std::string clean = _clean_text(txt);
        // Cleaning can empty a text that passed the first check: "**" is not blank, but nothing of
        // it remains.
        if (clean.empty()) return;
        const std::string lang = _normalize_language(language, clean);
        logger().info("TTS (" + engine_name + ", " + lang + "): " + text::head(clean, 80) + "...");
        const auto t0 = SteadyClock::now();
        try {
            if (engine_name == "powershell") {
                const auto ts = SteadyClock::now();
                auto wav = speak_to_wav(clean, lang);
                logger().debug(text::format("TTS synth: %.3fs", seconds_since(ts)));
                if (wav) {
                    const auto tp = SteadyClock::now();
                    // A failed playback is only logged. The fallback below is for missing audio,
                    // not for audio that could not be played.
                    play(*wav);
                    logger().debug(text::format("TTS play: %.3fs", seconds_since(tp)));
                } else {
                    logger().warning("TTS: falling back to sapi5 for this utterance");
                    speak_sapi5(clean, lang);
                }
            } else if (engine_name == "sapi5") {
                // An engine that this system cannot have is announced through say_no_engine; other
                // failures were already logged as errors where they happened.
                if (!speak_sapi5(clean, lang) && engine_absent) say_no_engine();
            } else {
                speak_platform(clean, lang);
            }
        } catch (const std::exception& e) {
            logger().error(std::string("TTS error: ") + e.what());
        }
        logger().debug(text::format("TTS speak total: %.3fs", seconds_since(t0)));
    }

    // Lets one chunk play while the next ones are synthesised, which shortens the gaps between
    // them. This thread plays and a second one synthesises, with a bounded queue between them.
    void speak_chunks(const std::vector<std::string>& chunks, std::optional<std::string_view> language) {
        auto prepared = std::make_shared<std::vector<std::string>>();
        for (const auto& c : chunks) {
            std::string clean = _clean_text(c);
            // Chunks that clean to nothing are dropped, so the indices in the log count the
            // prepared chunks, not the ones passed in.
            if (!clean.empty()) prepared->push_back(std::move(clean));
        }
        if (prepared->empty()) return;
        const std::string joined = text::join(*prepared, " ");
        // The language is settled once over the whole text; a short chunk judged alone might come
        // out differently and switch the voice midway.
        const std::string lang = _normalize_language(language, joined);
        logger().info("TTS stream (" + engine_name + ", " + lang + "): " + std::to_string(prepared->size()) +
                      " chunks");
        if (engine_name != "powershell") {
            speak(joined, lang);
            return;
        }

        const auto t0 = SteadyClock::now();
        // Two places bound the work done ahead: while chunk 0 plays, 1 and 2 can wait in the queue
        // and 3 can be held at the hand-over.
        auto queue = std::make_shared<StreamQueue>(2);
        // Everything is captured by value or shared pointer, with no reference to this call's
        // locals, because the thread may be detached below.
        std::thread synth([self = shared_from_this(), queue, prepared, lang] {
            try {
                for (std::size_t i = 0; i < prepared->size() && !queue->closed(); ++i) {
                    const auto ts = SteadyClock::now();
                    auto wav = self->speak_to_wav((*prepared)[i], lang);
                    logger().debug(text::format("TTS synth[%d]: %.3fs", static_cast<int>(i), seconds_since(ts)));
                    if (!queue->put(StreamItem{static_cast<int>(i), (*prepared)[i], std::move(wav)})) break;
                }
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the process, so it is turned
                // into an error text and an item with index −1. The player stops at that item and
                // leaves the remaining chunks unspoken.
                queue->add_error(e.what());
                queue->put(StreamItem{-1, "", std::nullopt});
            }
            // The end marker is put on the normal way and after an error alike, since the player's
            // get has no other way to learn that nothing more comes. After a close the put returns
            // at once.
            queue->put(std::nullopt);
            queue->mark_finished();
        });

        try {
            for (;;) {
                auto item = queue->get();
                if (!item || item->index == -1) break;
                if (item->wav) {
                    const auto tp = SteadyClock::now();
                    play(*item->wav);
                    logger().debug(text::format("TTS play[%d]: %.3fs", item->index, seconds_since(tp)));
                } else {
                    // One chunk without audio is spoken by the in-process engine in its place, so
                    // the order of the text is kept.
                    logger().warning(text::format("TTS: falling back to sapi5 for chunk %d", item->index));
                    speak_sapi5(item->chunk, lang);
                }
            }
        } catch (const std::exception& e) {
            logger().error(std::string("TTS stream error: ") + e.what());
        }
        // The synthesis thread stops at its next hand-over; it owns what it uses, so it may
        // outlive this call (and the service) without holding anything up.
        queue->close();
        // A thread that has reported its end is joined at once. One still inside a synthesis after
        // a second is detached, because destroying a joinable thread object would end the process.
        if (queue->wait_finished(std::chrono::seconds(1))) synth.join();
        else synth.detach();
        logger().debug(text::format("TTS stream total: %.3fs", seconds_since(t0)));
        if (auto err = queue->first_error()) logger().debug("TTS stream synth errors: " + *err);
    }

    void speak_test(std::optional<std::string_view> language) {
        const std::string lang = _normalize_language(language);
        auto it = VOICE_SAMPLES.find(lang);
        // A language without a sample gets the English text, though the settled language is still
        // passed on.
        if (it == VOICE_SAMPLES.end()) it = VOICE_SAMPLES.find("en");
        speak(it->second, lang);
    }

    // Runs the command-line speaker that fits both the engine name and the system. A process error
    // is thrown from here: speak catches it, while a direct caller has to.
    void speak_platform(std::string_view clean, std::optional<std::string_view> language) {
        const std::string lang = _normalize_language(language, clean);
        process::SpawnOptions quiet;
        quiet.stdout_mode = "null";
        quiet.stderr_mode = "null";
        auto run_or_throw = [](const std::vector<std::string>& argv, const std::string& input,
                               const process::SpawnOptions& options) {
            auto r = process::run(argv, std::nullopt, input, options);
            // Only a run that reports an error text throws; the exit status is not looked at.
            if (!r.error.empty()) throw process::ProcessError(r.error);
        };
        if (engine_name == "say" && os_name == "Darwin") {
            const std::string configured = lang == "es" ? voice_es() : voice_en();
            const VoiceList voices = list_voices(false, *platform);
            const VoiceRecord* chosen = choose_voice(configured, lang, voices);
            // Without a matching voice in the list a fixed system voice is named for the language.
            const std::string voice = chosen ? chosen->id : (lang == "es" ? "Paulina" : "Daniel");
            run_or_throw({"say", "-v", voice, "-r", "180", "--", std::string(clean)}, {}, quiet);
        } else if (engine_name == "spd-say" && os_name == "Linux") {
            speak_spd_say(clean, lang, quiet);
        } else if (engine_name == "espeak" && os_name == "Linux") {
            speak_espeak(clean, lang);
        } else {
            // Catches unknown engines as well as known ones on the wrong system, such as espeak on
            // Darwin.
            say_no_engine();
        }
    }

    // A known engine that does not fit this system: said at its first utterance only.
    void say_no_engine() {
        // The exchange returns the earlier value, so just one caller gets to warn even when two
        // threads arrive together; later calls log at debug level.
        if (unknown_engine || no_engine_said.exchange(true)) logger().debug("No TTS engine available for " + os_name);
        else logger().warning("No TTS engine available for " + os_name);
    }

    // espeak-ng plays the sound itself and returns when the text has been spoken. Once the
    // program is stopping nobody waits to hear the end: the run under way ends at the stop, and
    // a text spoken after it (the shutdown's announcement) is started in a session of its own
    // and left to finish on its own, still heard but not waited for.
    void speak_espeak(std::string_view clean, const std::string& lang) {
        // The text goes in by standard input, so neither its length nor a leading dash matters to
        // the command line.
        const std::vector<std::string> argv{"espeak-ng", "-a", std::to_string(volume_number(volume)), "-s", "180",
                                            lang == "es" ? "-ves-la" : "-ven-us", "--stdin"};
        process::SpawnOptions options;
        options.stdout_mode = "null";
        if (stop.stop_requested()) {
            options.stderr_mode = "null";
            options.new_session = true;
            process::start_detached(argv, std::string(clean), options);
            logger().debug("TTS: espeak-ng handed the text at shutdown, not waited for");
            return;
        }
        options.stdin_mode = "pipe";
        options.stderr_mode = "pipe";
        auto r = process::run(argv, std::nullopt, std::string(clean), options, stop);
        if (!r.error.empty()) throw process::ProcessError(r.error);
        if (r.stopped) logger().debug("TTS: espeak-ng cut short by a stop");
    }

    // -w: return only when the speech has been played, so the assistant does not listen while
    // it still talks and the farewell is not cut off at exit. Without an audio output the
    // speech daemon never reports the end, so each wait is bounded by a generous estimate of
    // the speaking time; one slow run does not silence the assistant, but a speaker that
    // hangs run after run does not stall every reply either. Once the program is stopping
    // nobody waits to hear the end: the run under way ends, and a text spoken after the stop
    // (the shutdown's announcement) is only handed over, still heard but not waited for.
    void speak_spd_say(std::string_view clean, const std::string& lang, const process::SpawnOptions& quiet) {
        // Once speech has been switched off it stays off for the life of this Core, and the call
        // returns without starting anything.
        if (spd_say_off.load()) return;
        // Read once so that the arguments, the time limit and the token agree. A second look could
        // see a stop in between and combine a waiting run with the short hand-over limit.
        const bool stopping = stop.stop_requested();
        std::vector<std::string> argv{"spd-say"};
        if (!stopping) argv.push_back("-w");
        // The "--" ends the options, so a text that begins with a dash is still spoken and not
        // read as an option.
        argv.insert(argv.end(), {"-l", lang, "-r", "-50", "--", std::string(clean)});
        const auto limit = stopping ? SPD_SAY_HANDOFF : spd_say_time_limit(spd_say_wait_floor, clean);
        // Its error output goes to a file, not a pipe: the speech daemon it may start keeps
        // what it inherits open long after spd-say has ended.
        ErrorFile errors(*this, quiet);
        // After a stop the run gets an empty token: the real one is already requested and would
        // end the hand-over before the text is taken.
        auto r = process::run(argv, limit, {}, errors.options, stopping ? std::stop_token() : stop);
        const std::string said = errors.text();
        if (!r.error.empty()) throw process::ProcessError(r.error);
        // Stops and timeouts are sorted out before the exit status, so a run ended from outside is
        // not counted as a failure of spd-say itself.
        if (r.stopped) logger().debug("TTS: spd-say cut short by a stop");
        else if (r.timed_out && stopping) logger().debug("TTS: spd-say did not take the text in time at shutdown");
        else if (r.timed_out) note_spd_say_stall(limit);
        else if (r.exit_code != 0) note_spd_say_failure(r.exit_code, said);
        else note_spd_say_worked();
    }

    // spd-say that ends with an error has spoken nothing (no speech daemon, no audio
    // output): said once, with its own words, until it works again.
    void note_spd_say_failure(int code, const std::string& output) {
        // The run did end, so it breaks the row of stalls; the limit counts consecutive runs that
        // outlived their wait.
        spd_say_stalls.store(0);
        const std::string words = one_line(output);
        const std::string what =
            text::format("TTS: spd-say failed (exit status %d)", code) + (words.empty() ? "" : ": " + words);
        // The first failure of a row warns and the following ones go to debug level, until
        // note_spd_say_worked clears the flag.
        if (!spd_say_failing.exchange(true))
            logger().warning(what + "; nothing is spoken while it fails");
        else
            logger().debug(what);
    }

    // Spawn options whose error output goes to a fresh file in the private folder, removed
    // again with this object; without such a file the output is discarded as before.
    struct ErrorFile {
        process::SpawnOptions options;
        std::optional<fs::path> path;
        // Starts from the caller's options and redirects the error output only once the file
        // exists. If that fails the options keep the caller's setting and speaking goes on.
        ErrorFile(Core& core, const process::SpawnOptions& base) : options(base) {
            try {
                path = fs_util::make_unique_file(core.private_dir(), "spd-say_", ".err");
                options.stderr_mode = path->string();
                options.append_output = false;
            } catch (const std::exception& e) {
                logger().debug(std::string("TTS: spd-say's error output is not kept: ") + e.what());
            }
        }
        ~ErrorFile() {
            std::error_code ec;
            if (path) fs::remove(*path, ec);
        }
        // A missing or unreadable file gives an empty text, and the failure message then carries
        // the exit status alone.
        std::string text() const { return path ? fs_util::try_read_file(*path).value_or("") : ""; }
    };

    // A good run ends both rows, so the next failure is warned about again and the stall count
    // starts from zero.
    void note_spd_say_worked() {
        spd_say_stalls.store(0);
        spd_say_failing.store(false);
    }

    void note_spd_say_stall(std::chrono::milliseconds limit) {
        // The count includes this run. If the limit were 3, the first two stalls would warn and
        // allow another try, and the third would switch speech off.
        const int stalls = ++spd_say_stalls;
        const std::string what =
            text::format("TTS: spd-say did not finish within %g s (no audio output?)", limit.count() / 1000.0);
        if (stalls < SPD_SAY_STALL_LIMIT) {
            logger().warning(what + text::format("; trying again with the next utterance (%d of %d)", stalls,
                                                 SPD_SAY_STALL_LIMIT));
        } else if (!spd_say_off.exchange(true)) {
            logger().warning(what + text::format(", %d times in a row; speech is off for this run", stalls));
        }
    }

    // Speaks a probe text and reports how it went. With PowerShell, synthesis and playback are run
    // apart and judged separately; the other engines go through speak, which returns no result, so
    // the played field is left as it was constructed.
    TTSDiagnosis diagnose() {
        const auto t0 = std::chrono::system_clock::now();
        TTSDiagnosis report;
        report.engine = engine_name;
        if (engine_name == "powershell") {
            auto wav = speak_to_wav(DIAGNOSE_PROBE, std::nullopt);
            if (!wav) {
                report.synthesized = "no audio";
                report.played = false;
            } else {
                report.synthesized = std::to_string(wav->size()) + " bytes";
                report.played = play(*wav);
            }
        } else {
            speak(DIAGNOSE_PROBE, std::nullopt);
            report.synthesized = "n/a (" + engine_name + " writes directly)";
        }
        report.sapi5_ready = engine() != nullptr;
        report.device = last_device();
        const double secs = std::chrono::duration<double>(std::chrono::system_clock::now() - t0).count();
        // Rounds to one decimal place: 2.34 s becomes 23.4, then 23, then 2.3.
        report.seconds = std::round(secs * 10.0) / 10.0;
        logger().info("TTS diagnose: " + report.repr());
        return report;
    }

    // Takes the engine out under the lock and stops it outside, so a second call finds none and
    // returns. A later in-process utterance would set up a new engine.
    void shutdown() {
        std::shared_ptr<speech_platform::SpeechEngine> eng;
        {
            std::lock_guard l(mu_);
            eng = std::move(engine_);
            engine_.reset();
        }
        if (!eng) return;
        try {
            eng->stop();
        } catch (...) {
        }
        // Reached even when stopping throws, so the engine is released in either case.
        release_sapi5(std::move(eng));
    }

    void release_sapi5(std::shared_ptr<speech_platform::SpeechEngine> eng) {
        try {
            if (auto* registry = platform->engine_registry()) {
                for (const auto& key : registry->keys()) {
                    // The very same engine object, not an equal one.
                    if (registry->entry(key).get() == eng.get()) registry->remove(key);
                }
            }
        } catch (...) {
        }
        // Gives up this call's reference; the engine itself goes when the last holder does, for
        // instance an utterance still running.
        eng.reset();
    }

private:
    // Guards the voices, the engine pointer, the last device, the runner and the private folder.
    // The spd-say counters and flags are atomics and need no lock.
    mutable std::mutex mu_;
    // spd-say runs in a row that outlived their wait, and whether speech is off for the run.
    std::atomic<int> spd_say_stalls{0};
    std::atomic<bool> spd_say_off{false};
    std::atomic<bool> spd_say_failing{false};  // its failure has been said
    std::string voice_en_;
    std::string voice_es_;
    std::shared_ptr<speech_platform::SpeechEngine> engine_;  // _sapi5_engine
    std::optional<std::string> en_voice_id_;
    std::optional<std::string> es_voice_id_;
    std::optional<std::string> last_device_;
    // Empty unless one was set; run_powershell then uses the platform's own way of running
    // scripts.
    PowerShellRunner runner_;
    fs::path wav_dir_;
};

std::string TTSDiagnosis::repr() const {
    // Written in the form of a Python dictionary, with None for a value that is not there.
    return "{'engine': " + text::repr(engine) + ", 'sapi5_ready': " + (sapi5_ready ? "True" : "False") +
           ", 'synthesized': " + text::repr(synthesized) +
           ", 'played': " + (played ? (*played ? "True" : "False") : "None") + ", 'device': " + py_text(device) +
           ", 'seconds': " + text::format("%.1f", seconds) + "}";
}

ZandrelTTS::ZandrelTTS(TTSOptions options) : core_(std::make_shared<Core>(std::move(options))) {
    // Only the sapi5 engine is prepared at construction. For PowerShell it is set up when a first
    // utterance needs the fallback.
    if (core_->engine_name == "sapi5") core_->init_sapi5();
}
// Gives up this object's hold on the Core without calling shutdown. A detached synthesis thread
// can keep the Core and its folder until it ends.
ZandrelTTS::~ZandrelTTS() = default;

const std::string& ZandrelTTS::engine_name() const { return core_->engine_name; }
int ZandrelTTS::rate() const { return core_->rate; }
double ZandrelTTS::volume() const { return core_->volume; }
std::string ZandrelTTS::voice_en() const { return core_->voice_en(); }
std::string ZandrelTTS::voice_es() const { return core_->voice_es(); }
void ZandrelTTS::set_voice_en(std::string voice) { core_->set_voice_en(std::move(voice)); }
void ZandrelTTS::set_voice_es(std::string voice) { core_->set_voice_es(std::move(voice)); }
const std::string& ZandrelTTS::_os_name() const { return core_->os_name; }
std::optional<std::string> ZandrelTTS::_en_voice_id() const { return core_->en_voice_id(); }
std::optional<std::string> ZandrelTTS::_es_voice_id() const { return core_->es_voice_id(); }
std::optional<std::string> ZandrelTTS::_last_device() const { return core_->last_device(); }
std::shared_ptr<speech_platform::SpeechEngine> ZandrelTTS::_sapi5_engine() const { return core_->engine(); }

void ZandrelTTS::_init_sapi5() { core_->init_sapi5(); }
void ZandrelTTS::refresh_voices() { core_->refresh_voices(); }
PowerShellResult ZandrelTTS::_run_powershell(const std::string& script, double timeout) {
    return core_->run_powershell(script, timeout);
}
void ZandrelTTS::set_powershell_runner(PowerShellRunner runner) { core_->set_runner(std::move(runner)); }
std::optional<std::string> ZandrelTTS::speak_to_wav(std::string_view text, std::optional<std::string_view> language) {
    return core_->speak_to_wav(text, language);
}
bool ZandrelTTS::_speak_sapi5(std::string_view text, std::optional<std::string_view> language) {
    return core_->speak_sapi5(text, language);
}
bool ZandrelTTS::_play(const std::string& data) { return core_->play(data); }

std::string ZandrelTTS::_clean_text(std::optional<std::string_view> t) {
    std::string out;
    if (t) {
        out.reserve(t->size());
        // Only these three ASCII marks are removed, so multi-byte UTF-8 characters stay whole.
        // "**Hi** _you_" becomes "Hi you", and an underscore inside a word joins its parts.
        for (char c : *t)
            if (c != '*' && c != '_' && c != '"') out.push_back(c);
    }
    return text::strip(out);
}

void ZandrelTTS::speak(std::optional<std::string_view> text, std::optional<std::string_view> language) {
    core_->speak(text, language);
}
void ZandrelTTS::speak_chunks(const std::vector<std::string>& chunks, std::optional<std::string_view> language) {
    core_->speak_chunks(chunks, language);
}
void ZandrelTTS::speak_test(std::optional<std::string_view> language) { core_->speak_test(language); }
void ZandrelTTS::_speak_platform(std::string_view clean, std::optional<std::string_view> language) {
    core_->speak_platform(clean, language);
}
TTSDiagnosis ZandrelTTS::diagnose() { return core_->diagnose(); }
void ZandrelTTS::shutdown() { core_->shutdown(); }
void ZandrelTTS::_release_sapi5(std::shared_ptr<speech_platform::SpeechEngine> eng) {
    core_->release_sapi5(std::move(eng));
}

}  // namespace zandrel_tts
