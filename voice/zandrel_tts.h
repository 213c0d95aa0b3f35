// Speech output: turns reply text into audible speech. `ZandrelTTS` holds the engine choice
// ("powershell", "sapi5", "say", "spd-say", "espeak"; "auto" picks the system's default), the
// speaking rate and volume and the voice setting per language, and speaks single texts,
// chunk lists (on "powershell" the next chunk is synthesised while the current one plays),
// the voice samples and a diagnosis probe. Engine failures never escape: they are logged on
// "Zandrel.TTS" and speaking simply ends. A speaker that fails at once (spd-say whose speech
// daemon cannot start) is reported once with its own message, again only after it has worked.
//
// Thread safety: every method may be called from several threads at once (a reply, the
// voice test and "/tts test"); the voice settings may be replaced from another thread while
// speech runs. The synthesis thread of `speak_chunks` shares the service's state by
// ownership, so a service destroyed while that thread finishes is safe.
#pragma once

#include "platform/speech_platform.h"
#include "voice/powershell_runner.h"
#include "voice/speech_chunks.h"
#include "voice/speech_language.h"
#include "voice/speech_synthesis_script.h"
#include "voice/voice_inventory.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_tts {

// language code -> sample sentence of `speak_test`.
extern const std::map<std::string, std::string> VOICE_SAMPLES;
inline constexpr const char* DIAGNOSE_PROBE = "Tavio voice check. One, two, three.";

// Constructor arguments (keyword style: ZandrelTTS({.engine = "espeak", .rate = 150})).
struct TTSOptions {
    std::string engine = "auto";
    int rate = 150;
    double volume = 0.9;
    // Absent or empty: VOICE_SYSTEM / VOICE_AUTO_ES.
    std::optional<std::string> voice_en = std::string(VOICE_SYSTEM);
    std::optional<std::string> voice_es = std::string(VOICE_AUTO_ES);
    // The desktop facilities; null: those of the running system.
    std::shared_ptr<const speech_platform::Facilities> platform = nullptr;
    // Fixed part of the bounded wait for one spd-say run, which adds a quarter second per
    // character of the text.
    std::chrono::milliseconds spd_say_wait_floor{5000};
    // The program's stop: once it is requested nobody waits to hear speech out. The spd-say or
    // espeak-ng run under way ends; later texts are handed over (spd-say, see SPD_SAY_HANDOFF)
    // or left to a speaker running on its own (espeak-ng).
    std::stop_token stop = {};
};

// The engine names that lead to speech on some system, besides "auto". Any other name is
// kept (the diagnosis reports it) but speaks nothing, which is said once at construction.
inline constexpr const char* KNOWN_ENGINES[] = {"powershell", "sapi5", "say", "spd-say", "espeak"};

// After a stop, spd-say only hands the text to the speech daemon (no waiting for it to be
// played), and is given this long for that; a run under way when the stop comes ends then.
inline constexpr std::chrono::milliseconds SPD_SAY_HANDOFF{1000};

// spd-say runs in a row that outlive their wait before speech is off for the run; a run
// that finishes starts the count again.
inline constexpr int SPD_SAY_STALL_LIMIT = 3;

// The six-entry result of `diagnose`.
struct TTSDiagnosis {
    std::string engine;
    bool sapi5_ready = false;
    std::string synthesized;
    std::optional<bool> played;
    std::optional<std::string> device;
    double seconds = 0.0;
    // {'engine': 'say', 'sapi5_ready': False, ..., 'seconds': 2.1}
    std::string repr() const;
};

using PowerShellRunner = std::function<PowerShellResult(const std::string& script, double timeout)>;

class ZandrelTTS {
public:
    explicit ZandrelTTS(TTSOptions options = {});
    ~ZandrelTTS();
    ZandrelTTS(const ZandrelTTS&) = delete;
    ZandrelTTS& operator=(const ZandrelTTS&) = delete;

    const std::string& engine_name() const;
    int rate() const;
    double volume() const;
    std::string voice_en() const;
    std::string voice_es() const;
    // The settings window replaces these at any time; the next utterance uses them.
    void set_voice_en(std::string voice);
    void set_voice_es(std::string voice);
    const std::string& _os_name() const;
    std::optional<std::string> _en_voice_id() const;
    std::optional<std::string> _es_voice_id() const;
    std::optional<std::string> _last_device() const;
    std::shared_ptr<speech_platform::SpeechEngine> _sapi5_engine() const;

    void _init_sapi5();
    void refresh_voices();
    PowerShellResult _run_powershell(const std::string& script, double timeout);
    // Replaces this service's PowerShell runner (synthesis only; voice listing is unaffected).
    void set_powershell_runner(PowerShellRunner runner);
    std::optional<std::string> speak_to_wav(std::string_view text,
                                            std::optional<std::string_view> language = std::nullopt);
    bool _speak_sapi5(std::string_view text, std::optional<std::string_view> language = std::nullopt);
    bool _play(const std::string& data);
    static std::string _clean_text(std::optional<std::string_view> text);
    void speak(std::optional<std::string_view> text, std::optional<std::string_view> language = std::nullopt);
    void speak_chunks(const std::vector<std::string>& chunks,
                      std::optional<std::string_view> language = std::nullopt);
    void speak_test(std::optional<std::string_view> language = std::string_view("en"));
    // Throws when the command cannot be started; `speak` logs it.
    void _speak_platform(std::string_view clean, std::optional<std::string_view> language = std::nullopt);
    TTSDiagnosis diagnose();
    void shutdown();
    void _release_sapi5(std::shared_ptr<speech_platform::SpeechEngine> eng);

    class Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace zandrel_tts
