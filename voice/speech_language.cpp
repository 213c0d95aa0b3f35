/*
 * Decides whether a setting or a text means Spanish or English and picks a fitting voice from a
 * list. Settings are trimmed and lower-cased before comparison. choose_voice settles the language
 * from the setting alone, then tries the configured voice, and for Spanish goes on to preferred
 * names and to whatever else counts as a Spanish voice. The pointers returned lead into the
 * caller's list, so they hold only while it stays unchanged.
 */
#include "voice/speech_language.h"

#include "platform/text.h"

#include <algorithm>
#include <set>

namespace zandrel_tts {

const std::array<std::string_view, 45> ES_COMMON_WORDS = {
    "anoche", "aqui",    "aquí",   "bien",   "bueno",    "buenos",  "che",   "clima",  "como",
    "cómo",   "cuando",  "dias",   "días",   "donde",    "dónde",   "esta",  "está",   "fin",
    "gano",   "ganó",    "gracias", "hola",  "hoy",      "marcador", "muy",  "nada",   "onda",
    "oye",    "para",    "perdió", "por",    "porque",   "puedes",  "puedo", "que",    "qué",
    "semana", "sí",      "tambien", "también", "tardes", "tiempo",  "toda",  "todos",  "verdad"};

namespace {

std::string normalised_setting(std::optional<std::string_view> v) {
    if (!v) return "";
    return text::lower(text::strip(*v));
}

bool is_word_char(char32_t c) {
    if (c >= U'a' && c <= U'z') return true;
    switch (c) {
        case U'á': case U'é': case U'í': case U'ó': case U'ú': case U'ñ': case U'ü': return true;
        default: return false;
    }
}

std::string voice_blob(const VoiceRecord* voice) {
    if (!voice) return " ";
    return text::lower(voice->name + " " + voice->id);
}

// espeak-ng lists its voices' languages by English name ("Spanish_(Spain)").
std::string language_from_culture_word(const std::string& word) {
    if (word == "spanish" || word == "español") return "es";
    if (word == "english") return "en";
    return word;
}

}  // namespace

// One marker is enough, so "café" is Spanish at once. Otherwise the distinct lower-case words
// found in ES_COMMON_WORDS are counted.
bool _is_spanish(std::string_view s) {
    for (auto marker : ES_TEXT_MARKERS)
        if (s.find(marker) != std::string_view::npos) return true;
    const std::u32string lowered = text::to_u32(text::lower(s));
    std::set<std::u32string> words;
    std::u32string cur;
    for (char32_t c : lowered) {
        if (is_word_char(c)) {
            cur.push_back(c);
        } else if (!cur.empty()) {
            words.insert(std::move(cur));
            // A moved-from string has unspecified content, so it must be cleared before the next
            // word.
            cur.clear();
        }
    }
    if (!cur.empty()) words.insert(std::move(cur));
    std::size_t hits = 0;
    for (const auto& w : words) {
        const std::string u8 = text::to_utf8(w);
        if (std::find(ES_COMMON_WORDS.begin(), ES_COMMON_WORDS.end(), u8) != ES_COMMON_WORDS.end()) ++hits;
    }
    // Two hits are the minimum; longer texts need a third of their distinct words, rounded down: 8
    // words need 2, 12 need 4.
    return hits >= 2 && hits >= words.size() / 3;
}

// The setting decides by prefix, so "es-MX" gives "es". Other values, such as "auto", leave it to
// the text, and without text the result is "en".
std::string _normalize_language(std::optional<std::string_view> language, std::optional<std::string_view> txt) {
    const std::string raw = normalised_setting(language);
    if (text::starts_with(raw, "es") || raw == "spanish" || raw == "español" || raw == "espanol") return "es";
    if (text::starts_with(raw, "en") || raw == "english" || raw == "inglés" || raw == "ingles") return "en";
    if (txt && !txt->empty() && _is_spanish(*txt)) return "es";
    return "en";
}

bool _is_system_setting(std::optional<std::string_view> value) {
    const std::string v = normalised_setting(value);
    return v.empty() || v == "system" || v == "default" || v == "system default";
}

bool _is_auto_es_setting(std::optional<std::string_view> value) {
    const std::string v = normalised_setting(value);
    return v == "auto" || v == "auto (best spanish)" || v == "auto (best es)";
}

// A culture, when present, is final: "es-MX" is cut to "es", and "Spanish_(Spain)" to "spanish",
// which maps to "es". Name and id count only without one.
std::string _voice_language(const VoiceRecord* voice) {
    const std::string culture = voice ? text::lower(voice->culture) : std::string();
    if (!culture.empty()) {
        std::string primary = culture.substr(0, culture.find('-'));
        primary = primary.substr(0, primary.find('_'));
        return language_from_culture_word(primary);
    }
    const std::string blob = voice_blob(voice);
    if (text::contains(blob, "es-") || text::contains(blob, "español") || text::contains(blob, "spanish")) return "es";
    if (text::contains(blob, "en-") || text::contains(blob, "english")) return "en";
    return "";
}

// A preferred name fragment in name or id is enough, even when the culture says another language.
bool _is_spanish_voice(const VoiceRecord* voice) {
    if (_voice_language(voice) == "es") return true;
    const std::string blob = voice_blob(voice);
    return std::any_of(ES_VOICE_PREFERENCE.begin(), ES_VOICE_PREFERENCE.end(),
                       [&](std::string_view frag) { return blob.find(frag) != std::string::npos; });
}

// Exact matches on id or name are tried over the whole list first, so an earlier partial match
// cannot win over them.
const VoiceRecord* _find_configured_voice(std::optional<std::string_view> setting, const VoiceList& voices) {
    const std::string needle = normalised_setting(setting);
    if (needle.empty()) return nullptr;
    for (const auto& v : voices) {
        if (normalised_setting(v.id) == needle || normalised_setting(v.name) == needle) return &v;
    }
    for (const auto& v : voices) {
        const std::string name = normalised_setting(v.name);
        // Either text may contain the other: "sabina" finds "Microsoft Sabina Desktop", and a
        // longer setting finds the name inside it. An empty name would be part of any setting, so
        // it is skipped.
        if (!name.empty() && (text::contains(name, needle) || text::contains(needle, name))) return &v;
    }
    return nullptr;
}

const VoiceRecord* choose_voice(std::optional<std::string_view> configured, std::optional<std::string_view> language,
                                const VoiceList* voices) {
    static const VoiceList empty;
    const VoiceList& list = voices ? *voices : empty;
    const std::string lang = _normalize_language(language);
    if (lang == "es") {
        if (!_is_auto_es_setting(configured)) {
            if (const VoiceRecord* found = _find_configured_voice(configured, list)) return found;
        }
        // Fragments form the outer loop, so their order beats the list's: with Sabina listed
        // before Helena, Helena is chosen.
        for (auto frag : ES_VOICE_PREFERENCE) {
            for (const auto& v : list) {
                if (text::lower(v.name).find(frag) != std::string::npos) return &v;
            }
        }
        for (const auto& v : list) {
            if (_is_spanish_voice(&v)) return &v;
        }
        return nullptr;
    }
    if (_is_system_setting(configured)) return nullptr;
    return _find_configured_voice(configured, list);
}

}  // namespace zandrel_tts
