/*
 * Gathers the installed voices into one list without duplicates and turns it into options for a
 * choice. list_voices asks the sources that fit the operating system one after another, lets the
 * parse functions make records of printed output, and keeps the finished list in a shared cache.
 * The mutex guards the cache but is not held during the slow listing, so two threads may list at
 * once and the later result stays.
 */
#include "voice/voice_inventory.h"

#include "platform/crypto.h"
#include "platform/logging.h"
#include "platform/process.h"
#include "platform/text.h"
#include "voice/powershell_runner.h"
#include "voice/speech_synthesis_script.h"
#include "voice/zandrel_tts.h"

#include <unicode/uchar.h>

#include <mutex>
#include <optional>
#include <set>

namespace zandrel_tts {

// Name and culture travel as base64 so that accented letters do not depend on the console's
// encoding; parse_system_speech_voices undoes this and relies on the V| prefix.
const std::string_view VOICE_LISTING_SCRIPT =
    "Add-Type -AssemblyName System.Speech; $s = New-Object System.Speech.Synthesis.SpeechSynthesizer; "
    "$s.GetInstalledVoices() | ForEach-Object {   $v = $_.VoiceInfo;   $raw = $v.Name + '|' + $v.Culture.Name;   "
    "$b = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($raw));   Write-Output ('V|' + $b) }; "
    "$s.Dispose()";

namespace {

logging::Logger& logger() { return logging::get_logger("Zandrel.TTS"); }

std::mutex g_cache_mu;
std::optional<VoiceList> g_voice_cache;  // _VOICE_CACHE

bool all_letters(std::string_view word) {
    const std::u32string cps = text::to_u32(word);
    if (cps.empty()) return false;
    for (char32_t c : cps)
        if (!u_isalpha(static_cast<UChar32>(c))) return false;
    return true;
}

std::string run_listing(const std::vector<std::string>& argv) {
    process::SpawnOptions options;
    options.stdout_mode = "pipe";
    options.stderr_mode = "null";
    auto r = process::run(argv, std::chrono::seconds(15), {}, options);
    if (!r.error.empty()) throw std::runtime_error(r.error);
    if (r.timed_out) throw std::runtime_error("timed out");
    return text::sanitize_utf8(r.out);
}

}  // namespace

// Without an id the name stands in, so the voice can still be configured by it.
VoiceRecord _sapi5_voice_dict(const speech_platform::EngineVoice& voice) {
    VoiceRecord rec;
    rec.language = "";
    if (voice.languages) rec.language = text::join(*voice.languages, " ");
    rec.name = voice.name.value_or("");
    rec.culture = voice.culture.value_or("");
    rec.id = (voice.id && !voice.id->empty()) ? *voice.id : rec.name;
    return rec;
}

// The id is left out when a name exists, so one voice reported by two sources under different ids
// still collapses; the culture keeps voices of one name but different languages apart.
std::pair<std::string, std::string> voice_duplicate_key(const VoiceRecord& v) {
    const std::string& first = !v.name.empty() ? v.name : v.id;
    return {text::lower(first), text::lower(v.culture)};
}

// A payload that decodes to "Microsoft Sabina Desktop|es-MX" gives that name, also used as id, and
// the culture es-MX. Without a bar the whole text is the name. Lines that do not decode or have no
// name are skipped.
VoiceList parse_system_speech_voices(std::string_view output) {
    VoiceList out;
    for (const auto& raw : split_output_lines(output)) {
        const std::string line = text::strip(raw);
        if (!text::starts_with(line, "V|")) continue;
        std::string payload;
        for (char c : text::strip(std::string_view(line).substr(2))) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                c == '=')
                payload.push_back(c);
        }
        std::string bytes;
        if (!crypto::base64_decode(payload, bytes)) continue;
        const std::string decoded = text::sanitize_utf8(bytes);
        const auto bar = decoded.find('|');
        std::string name = text::strip(decoded.substr(0, bar));
        std::string culture = bar == std::string::npos ? "" : text::strip(decoded.substr(bar + 1));
        if (name.empty()) continue;
        out.push_back({name, name, culture, std::nullopt});
    }
    return out;
}

// "Monica es_ES # Hola" gives the name Monica with culture es_ES; a line whose first word has
// anything but letters is skipped.
VoiceList parse_say_voices(std::string_view output) {
    VoiceList out;
    for (const auto& line : split_output_lines(output)) {
        auto words = text::split_ws(line);
        if (words.size() >= 2 && all_letters(words[0])) out.push_back({words[0], words[0], words[1], std::nullopt});
    }
    return out;
}

VoiceList parse_espeak_voices(std::string_view output) {
    VoiceList out;
    auto lines = split_output_lines(output);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto words = text::split_ws(lines[i]);
        if (words.size() < 2) continue;
        std::string culture;
        // A line "5 es --/M Spanish_(Spain) roa/es" gives the name es and the culture
        // Spanish_(Spain), which _voice_language later maps to es. The search starts after the
        // name's column, and the culture stays empty when no word fits.
        for (std::size_t w = 2; w < words.size(); ++w) {
            if (text::contains(words[w], "_") || text::starts_with(words[w], "es")) {
                culture = words[w];
                break;
            }
        }
        out.push_back({words[1], words[1], culture, std::nullopt});
    }
    return out;
}

VoiceList list_voices(bool refresh, const speech_platform::Facilities& platform) {
    if (!refresh) {
        std::lock_guard lock(g_cache_mu);
        if (g_voice_cache) return *g_voice_cache;
    }
    VoiceList result;
    std::set<std::pair<std::string, std::string>> seen;
    auto add = [&](VoiceRecord rec) {
        // The first record of a voice wins, so the order of the sources matters: on Windows the
        // System.Speech record, whose id is the name the synthesis script looks for, comes before
        // the sapi5 one.
        if (seen.insert(voice_duplicate_key(rec)).second) result.push_back(std::move(rec));
    };
    const std::string os = platform.os_name();

    if (os == "Windows") {
        // The exit code is ignored: whatever valid lines were printed still count.
        auto [out, rc] = _run_powershell_script(VOICE_LISTING_SCRIPT, 20, platform);
        (void)rc;
        for (auto& rec : parse_system_speech_voices(out)) add(std::move(rec));
    }

    if (os == "Windows" || os == "Darwin" || os == "Linux") {
        // Declared outside the try, so that the shutdown below also runs when the enumeration
        // throws.
        std::optional<ZandrelTTS> probe;
        try {
            TTSOptions options;
            options.engine = "sapi5";
            // Non-owning: the probe lives only inside this call, the caller keeps `platform`.
            options.platform = std::shared_ptr<const speech_platform::Facilities>(
                std::shared_ptr<const speech_platform::Facilities>{}, &platform);
            probe.emplace(std::move(options));
            if (auto engine = probe->_sapi5_engine()) {
                if (auto voices = engine->voices()) {
                    for (const auto& v : *voices) add(_sapi5_voice_dict(v));
                }
            }
        } catch (const std::exception& e) {
            logger().debug(std::string("TTS: sapi5 voice enumeration unavailable: ") + e.what());
        }
        if (probe) probe->shutdown();
    }

    if (os == "Darwin") {
        // A command that fails or times out adds no voices, and the ones found before stay.
        try {
            for (auto& rec : parse_say_voices(run_listing({"say", "-v", "?"}))) add(std::move(rec));
        } catch (const std::exception&) {
        }
    }
    if (os == "Linux") {
        try {
            for (auto& rec : parse_espeak_voices(run_listing({"espeak-ng", "--voices"}))) add(std::move(rec));
        } catch (const std::exception&) {
        }
    }

    std::lock_guard lock(g_cache_mu);
    // An empty result is cached as well, and later calls get it until a refresh or
    // _clear_voice_cache.
    g_voice_cache = result;
    return result;
}

VoiceList list_voices(bool refresh) { return list_voices(refresh, *speech_platform::system_facilities()); }

std::vector<VoiceOption> voice_choices(const VoiceList* voices, const speech_platform::Facilities& platform) {
    VoiceList fetched;
    if (!voices) {
        fetched = list_voices(false, platform);
        voices = &fetched;
    }
    std::vector<VoiceOption> out;
    for (const auto& v : *voices) {
        // A record with only a name or only an id uses that one for both; with neither it is
        // dropped.
        const std::string ident = !v.id.empty() ? v.id : v.name;
        if (ident.empty()) continue;
        out.emplace_back(ident, !v.name.empty() ? v.name : ident, v.culture);
    }
    return out;
}

std::vector<VoiceOption> voice_choices(const VoiceList* voices) {
    return voice_choices(voices, *speech_platform::system_facilities());
}

void _clear_voice_cache() {
    std::lock_guard lock(g_cache_mu);
    g_voice_cache.reset();
}

}  // namespace zandrel_tts
