// In which language a text is spoken ("en" or "es") and which installed voice speaks it.
// No value from a choice means the engine's own default voice. Pure functions over constant
// tables; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_tts {

// One installed voice. A missing field reads as the empty text; `language` is carried only
// by records of the in-process engine.
struct VoiceRecord {
    std::string id;
    std::string name;
    std::string culture;
    std::optional<std::string> language;

    bool operator==(const VoiceRecord&) const = default;
};

using VoiceList = std::vector<VoiceRecord>;

inline constexpr const char* VOICE_SYSTEM = "system";
inline constexpr const char* VOICE_AUTO_ES = "auto";

// (No leading underscore on these two: before a capital letter it is reserved in C++.)
inline constexpr std::array<std::string_view, 9> ES_TEXT_MARKERS = {"¿", "¡", "ñ", "á", "é", "í", "ó", "ú", "ü"};
extern const std::array<std::string_view, 45> ES_COMMON_WORDS;
inline constexpr std::array<std::string_view, 10> ES_VOICE_PREFERENCE = {
    "helena", "elvira", "paulina", "mónica", "monica", "dalia", "jorge", "sabina", "laura", "renata"};

bool _is_spanish(std::string_view text);
// "es" or "en": an explicit setting wins, the text heuristic decides otherwise.
std::string _normalize_language(std::optional<std::string_view> language = std::nullopt,
                                std::optional<std::string_view> text = std::nullopt);
bool _is_system_setting(std::optional<std::string_view> value);
bool _is_auto_es_setting(std::optional<std::string_view> value);
// Lower-case primary language subtag ("es", "en", "pt", ...) or "".
std::string _voice_language(const VoiceRecord* voice);
bool _is_spanish_voice(const VoiceRecord* voice);
// One of `voices` (never a copy), or null.
const VoiceRecord* _find_configured_voice(std::optional<std::string_view> setting, const VoiceList& voices);
// The voice for one language, one of `voices`, or null for the engine's default voice.
const VoiceRecord* choose_voice(std::optional<std::string_view> configured,
                                std::optional<std::string_view> language, const VoiceList* voices);
inline const VoiceRecord* choose_voice(std::optional<std::string_view> configured,
                                       std::optional<std::string_view> language, const VoiceList& voices) {
    return choose_voice(configured, language, &voices);
}

}  // namespace zandrel_tts
