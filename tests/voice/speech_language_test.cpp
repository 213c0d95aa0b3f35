/*
 * Pins how the language of a text is guessed and how a voice is picked for it. Language settings
 * are reduced to "es" or "en", with the text deciding when the setting leaves it open. A voice's
 * language is read from its culture, name or id. choose_voice combines a configured name with the
 * language and returns a pointer into the given list, or null when no voice is selected. The tests
 * therefore compare addresses, which hold only while the list is unchanged.
 */
#include "voice/speech_language.h"

#include <gtest/gtest.h>

using namespace zandrel_tts;

namespace {

// Without an id the name serves as id. The braces initialise the fields from left to right, so the
// name is copied into the id before it is moved from; keep that order.
VoiceRecord voice(std::string name, std::string culture = "", std::string id = "") {
    return VoiceRecord{id.empty() ? name : id, std::move(name), std::move(culture), std::nullopt};
}

}  // namespace

TEST(IsSpanish, Table) {
    struct Case {
        std::string text;
        bool expected;
    };
    // Both the number of known words and their share matter: 2 of 6 is enough, 2 of 9 is not, and
    // "Hola amigo" is too little. Marks such as "¿" or a small "ñ" decide alone, while the capital
    // "Ñ" in "MAÑANA" does not.
    const std::vector<Case> cases = {
        {"hola como estas", true},
        {"Hola amigo", false},
        {"¿Listo?", true},
        {"mañana", true},
        {"MAÑANA", false},
        {"ESTÁ BIEN", true},
        {"hola gracias uno dos tres cuatro", true},                  // 2 of 6
        {"hola gracias uno dos tres cuatro cinco seis siete", false}, // 2 of 9
        {"hola hola hola gracias gracias", true},                     // repeats count once
        {"I wonder como you que did that with the big red dog today", false},
        {"man\u0303ana", false},  // decomposed: no marker
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_is_spanish(c.text), c.expected) << c.text;
}

TEST(NormalizeLanguage, Table) {
    struct Case {
        std::optional<std::string> language;
        std::optional<std::string> text;
        std::string expected;
    };
    // A recognised language wins over the text, so "english" with Spanish words stays "en". With
    // "auto" or an empty setting the text decides, and with no text the result is "en".
    const std::vector<Case> cases = {
        {"ES-mx", std::nullopt, "es"},   {" es_ES ", std::nullopt, "es"}, {"español", std::nullopt, "es"},
        {"Spanish", std::nullopt, "es"}, {"estonian", std::nullopt, "es"}, {"Inglés", std::nullopt, "en"},
        {"english", "hola como", "en"},  {"auto", "¿Qué tal?", "es"},     {"auto", "", "en"},
        {std::nullopt, std::nullopt, "en"}, {"french", "hello", "en"},    {"", "muy bien gracias", "es"},
    };
    for (const auto& c : cases) {
        // The views point into the strings of the table row, which outlives the call. A missing
        // value stays nullopt and does not turn into an empty string.
        std::optional<std::string_view> lang, txt;
        if (c.language) lang = *c.language;
        if (c.text) txt = *c.text;
        EXPECT_EQ(_normalize_language(lang, txt), c.expected) << c.language.value_or("<none>");
    }
}

TEST(VoiceSettings, SystemAndAutoValues) {
    // A missing setting means the system voice, but never the automatic Spanish choice. Case and
    // outer spaces are ignored in both checks.
    EXPECT_TRUE(_is_system_setting(std::nullopt));
    EXPECT_TRUE(_is_system_setting(" System Default "));
    EXPECT_TRUE(_is_system_setting("DEFAULT"));
    EXPECT_FALSE(_is_system_setting("auto"));
    EXPECT_FALSE(_is_auto_es_setting(""));
    EXPECT_FALSE(_is_auto_es_setting(std::nullopt));
    EXPECT_TRUE(_is_auto_es_setting("AUTO (best ES)"));
    EXPECT_TRUE(_is_auto_es_setting(" auto "));
}

TEST(VoiceLanguage, Table) {
    struct Case {
        VoiceRecord v;
        std::string lang;
        bool spanish;
    };
    // Language and Spanishness are separate columns because they can differ: Laura has an en-US
    // culture but counts as Spanish by name. Without a culture, the name ("Spanish") or a tag
    // inside the id ("en-US") gives the language.
    const std::vector<Case> cases = {
        {voice("Sabina", "es-MX"), "es", true},
        {voice("Maria", "pt_BR"), "pt", false},
        {voice("Microsoft Spanish Voice"), "es", true},
        {voice("Zira", "", "HKLM\\Voices\\TTS_MS_en-US_ZIRA"), "en", false},
        {VoiceRecord{}, "", false},
        {voice("Laura", "en-US"), "en", true},
        {voice("Hortense", "es-ES"), "es", true},
        {voice("Julie", "fr-FR"), "fr", false},
        // espeak-ng lists its languages by English name.
        {voice("es", "Spanish_(Spain)"), "es", true},
        {voice("es-419", "Spanish_(Latin_America)"), "es", true},
        {voice("en-us", "English_(America)"), "en", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_voice_language(&c.v), c.lang) << c.v.name << "/" << c.v.culture;
        EXPECT_EQ(_is_spanish_voice(&c.v), c.spanish) << c.v.name << "/" << c.v.culture;
    }
    // Null is accepted, so the null that choose_voice returns for no match can be passed on
    // directly.
    EXPECT_EQ(_voice_language(nullptr), "");
    EXPECT_FALSE(_is_spanish_voice(nullptr));
}

TEST(FindConfiguredVoice, ExactBeforeContainmentAndListOrder) {
    VoiceList voices = {voice("Microsoft David Desktop", "en-US"), voice("Microsoft Zira Desktop", "en-US")};
    EXPECT_EQ(_find_configured_voice("zira", voices), &voices[1]);
    // The empty name needs its own answer, since an empty string is contained in every voice name
    // and would match the first one.
    EXPECT_EQ(_find_configured_voice("", voices), nullptr);
    EXPECT_EQ(_find_configured_voice("nobody", voices), nullptr);

    // A name match early in the list wins over an id match later.
    VoiceList clash = {voice("Alpha", "en-US", "id-1"), voice("Beta", "en-US", "alpha")};
    EXPECT_EQ(_find_configured_voice(" ALPHA ", clash), &clash[0]);
    // The containment pass ignores ids.
    VoiceList ids = {voice("Beta", "en-US", "zira-id")};
    EXPECT_EQ(_find_configured_voice("zira", ids), nullptr);
}

TEST(ChooseVoice, English) {
    VoiceList voices = {voice("Microsoft David Desktop", "en-US"), voice("Microsoft Zira Desktop", "en-US")};
    EXPECT_EQ(choose_voice("system", "en", voices), nullptr);
    // An unknown English name gives null, unlike Spanish, where another Spanish voice steps in.
    EXPECT_EQ(choose_voice("Nobody", "en", voices), nullptr);
    EXPECT_EQ(choose_voice("zira", "en-US", voices), &voices[1]);
    EXPECT_EQ(choose_voice("zira", "auto", voices), &voices[1]);
    EXPECT_EQ(choose_voice("zira", "en", nullptr), nullptr);
}

TEST(ChooseVoice, Spanish) {
    VoiceList ranked = {voice("Sabina", "es-MX"), voice("Helena", "es-ES")};
    // Helena wins from second place, so "auto" ranks the Spanish voices and does not take the
    // first in the list.
    EXPECT_EQ(choose_voice("auto", "es", ranked), &ranked[1]);
    VoiceList pablo = {voice("Pablo", "es-ES")};
    EXPECT_EQ(choose_voice("auto", "es", pablo), &pablo[0]);
    VoiceList zira = {voice("Zira", "en-US")};
    // No Spanish voice at all: the result is null, not the English voice.
    EXPECT_EQ(choose_voice("auto", "es", zira), nullptr);
    VoiceList named = {voice("Helena", "es-ES"), voice("Sabina", "es-MX")};
    // A configured name that is found overrides the ranking, which would pick Helena here.
    EXPECT_EQ(choose_voice("Sabina", "es", named), &named[1]);
    VoiceList helena = {voice("Helena", "es-ES")};
    EXPECT_EQ(choose_voice("Nobody", "spanish", helena), &helena[0]);
    // espeak-ng voices are found by language.
    VoiceList espeak = {voice("en-us", "English_(America)"), voice("es", "Spanish_(Spain)")};
    EXPECT_EQ(choose_voice("auto", "es", espeak), &espeak[1]);
}
