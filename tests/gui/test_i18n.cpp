/*
 * Pins how a language setting, the text tables and the environment lead to the words shown. A
 * setting is reduced to "auto", "en" or "es"; "auto" is settled from the locale variables; tr()
 * then looks the key up and fills in its placeholders. The tests follow these steps with tables of
 * inputs and wanted results.
 */
#include "gui/zandrel_i18n.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <set>

using namespace zandrel_i18n;
using testsupport::ScopedEnv;

TEST(I18n, NormalizeSetting) {
    struct Case {
        Json value;
        std::string want;
    } cases[] = {
        {Json(), "auto"},          {"", "auto"},         {"  Auto ", "auto"},  {"SYSTEM", "auto"},
        {"default", "auto"},       {"fr", "auto"},       {"deutsch", "auto"},  {false, "auto"},
        {0, "auto"},               {"es-MX", "es"},      {"Spanish", "es"},    {"ESPAÑOL", "es"},
        {"espanol", "es"},         {"español", "es"},    {"en_US", "en"},      {"English", "en"},
        {"INGLÉS", "en"},          {"ingles", "en"},     {"enabled", "en"},    {Json::array({"es"}), "auto"},
    };
    // Values that aren't strings, and languages without a table, end as "auto". Region suffixes,
    // case and accents don't matter, and "enabled" is taken as "en".
    for (const auto& c : cases) EXPECT_EQ(normalize_setting(c.value), c.want) << c.value.dump();
}

TEST(I18n, TablesAreCompleteAndLookupsFallBack) {
    const auto& t = _translations();
    // The sizes are asserted, not just expected, because the loop below indexes both tables up to
    // 89.
    ASSERT_EQ(t.size(), 2u);
    ASSERT_EQ(t[0].second.size(), 90u);
    ASSERT_EQ(t[1].second.size(), 90u);
    std::set<std::string> keys;
    for (std::size_t i = 0; i < 90; ++i) {
        // Both tables list the same keys in the same order; the set then shows that no key occurs
        // twice.
        EXPECT_EQ(t[0].second[i].first, t[1].second[i].first);
        keys.insert(t[0].second[i].first);
    }
    EXPECT_EQ(keys.size(), 90u);

    EXPECT_EQ(tr("es", "send"), "Enviar");
    EXPECT_EQ(tr("auto", "send"), "Send");
    // "fr" has no table and gets the English text, while an unknown key comes back as itself.
    EXPECT_EQ(tr("fr", "send"), "Send");
    EXPECT_EQ(tr("es", "no_such_key"), "no_such_key");
    EXPECT_EQ(tr("en", "voice_ack_speech"), "Say \"Yes?\"");
    // rfind() with position 0 can match only at the start, so this is a test for the beginning of
    // the text.
    EXPECT_EQ(tr("es", "backup_key_replaced").rfind("Tu clave de copia de seguridad fue reemplazada", 0), 0u);
    EXPECT_EQ(tr("es", "backup_lost"), "perdida o dañada");
    EXPECT_EQ(tr("en", "update_available_msg", {{"version", "1.2"}, {"notes", "Fixes"}}),
              "Version 1.2 is available.\n\nFixes");
}

TEST(I18n, PlaceholderSubstitution) {
    EXPECT_EQ(tr("en", "backup_every_days", {{"days", 7}}), "every 7 days");
    EXPECT_EQ(tr("es", "backup_count", {{"count", 3}}), "3 copia(s)");
    // A placeholder without a value of its name stays in the text as written.
    EXPECT_EQ(tr("en", "update_last_check"), "Last check: {value}");
    EXPECT_EQ(tr("en", "update_last_check", {{"other", 1}}), "Last check: {value}");
    EXPECT_EQ(tr("en", "send", {{"other", 1}}), "Send");
    // Inserted values are not searched for placeholders again.
    EXPECT_EQ(tr("en", "update_last_check", {{"value", "{x}"}}), "Last check: {x}");
    // Keys without a table entry are their own text, braces and all.
    EXPECT_EQ(tr("en", "a {{b}} {c}", {{"c", 2.5}}), "a {b} 2.5");
    // With no values given nothing is formatted, so doubled braces stay doubled.
    EXPECT_EQ(tr("en", "a {{b}}"), "a {{b}}");
    // Unbalanced braces give the text back unchanged instead of an error.
    EXPECT_EQ(tr("en", "bad } brace", {{"x", 1}}), "bad } brace");
    EXPECT_EQ(tr("en", "open {x", {{"x", 1}}), "open {x");
}

TEST(I18n, LanguageChoices) {
    using P = std::vector<std::pair<std::string, std::string>>;
    // Names follow the language of the window, except that Spanish is listed as "Español" in both.
    EXPECT_EQ(language_choices("es"), (P{{"auto", "Automático"}, {"en", "Inglés"}, {"es", "Español"}}));
    EXPECT_EQ(language_choices("en"), (P{{"auto", "Auto"}, {"en", "English"}, {"es", "Español"}}));
}

TEST(I18n, SystemLanguageFromTheEnvironment) {
    struct Case {
        std::optional<std::string> language, lc_all, lc_messages, lang;
        std::string want;
    } cases[] = {
        {std::nullopt, std::nullopt, "C", "es_AR.UTF-8", "es"},
        {"fr:es", std::nullopt, std::nullopt, "en_US.UTF-8", "en"},
        {"fr:es", "es_ES", std::nullopt, "en_US", "es"},
        {"", "", "", "es-CL", "es"},
        {"es", std::nullopt, std::nullopt, "en_US.UTF-8", "es"},
        {std::nullopt, std::nullopt, std::nullopt, "fr_FR.UTF-8", "en"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en"},
    };
    // In the first row "C" doesn't end the search, so LANG decides. In the second, the "es" behind
    // "fr" in LANGUAGE isn't used and the result is "en"; in the third, LC_ALL gives "es".
    for (const auto& c : cases) {
        ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lc_all), m("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
        EXPECT_EQ(_system_language(), c.want) << c.language.value_or("-") << " " << c.lang.value_or("-");
        EXPECT_EQ(resolve_language(), c.want);
        EXPECT_EQ(resolve_language("es"), "es");
        EXPECT_EQ(resolve_language(" EN "), "en");
        // An unknown setting acts like "auto" and follows the environment.
        EXPECT_EQ(resolve_language("klingon"), c.want);
    }
}
