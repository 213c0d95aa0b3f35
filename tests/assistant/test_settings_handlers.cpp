// The handlers of the window's Model, Search results and Language dropdowns and of the
// settings window, over real config.yaml files and the real window on a private X server.
#include "handlers_fixture.h"

#include "assistant/settings_handlers.h"
#include "fakes/file_server.h"
#include "gui/zandrel_i18n.h"
#include "models/zandrel_update.h"
#include "voice/zandrel_tts.h"
#include "voice/zandrel_whisper.h"

#include <gtest/gtest.h>

#include <set>

namespace sh = zandrel_settings_handlers;
using handlers_test::HandlersTest;
namespace fs = std::filesystem;

namespace {

// Each YAML fragment is checked three ways: the limit read from the configuration, the limit
// returned when it is applied, and the limit the search object then holds. All three must agree
// for both tiers.
TEST_F(HandlersTest, SearchResultLimitIsReadPerTierClampedAndFallsBackToTheTierDefault) {
    struct Case {
        const char* yaml;
        // A want of -1 stands for "the tier's own default" and is resolved inside the loop. It
        // cannot clash with a real result, because limits are clamped to 1 at the lowest.
        long long want;
    } cases[] = {
        {"'3'", 3}, {"' 7 '", 7}, {"3.9", 3}, {"'3.5'", -1}, {"[1, 2]", -1}, {"", -1},
        {"0", 1},   {"-4", 1},    {"50", 20}, {"abc", -1},
    };
    for (const char* tier : {"small", "large"}) {
        // The defaults differ (2 for small, 6 for large), so a fallback that took the wrong tier's
        // default would show.
        const long long def = std::string(tier) == "small" ? 2 : 6;
        app.llm->set_model(tier);
        for (const auto& c : cases) {
            // The fragment is pasted in raw, so its quotes and brackets are YAML syntax. The
            // string ' 7 ' is trimmed to 7 and the bare number 3.9 is cut to 3, but the string
            // '3.5' is no whole number and gives the default.
            use_config(std::string("search_results_") + tier + ": " + c.yaml + "\n");
            const long long want = c.want < 0 ? def : c.want;
            EXPECT_EQ(sh::search_results_limit(app), want) << tier << " " << c.yaml;
            EXPECT_EQ(sh::apply_search_results_limit(app), want);
            EXPECT_EQ(app.search->results_limit(), want);
        }
        // A key that is missing altogether is a different input from the empty value in the table,
        // which leaves the key present without a value.
        use_config("other: 1\n");
        EXPECT_EQ(sh::search_results_limit(app), def) << "absent key, " << tier;
    }
    // On the large tier only the 50 case ends at 20, so this message shows that the clamped value
    // is logged and not the configured one.
    EXPECT_TRUE(log.any_message_contains("Search results limit: 20 (large model)", logging::DEBUG));
}

// Choices go to the key of whichever tier the model is on, while switching tiers only reads. The
// file text is compared in full to catch any stray write.
TEST_F(HandlersTest, ResultChoiceIsStoredForTheActiveTierAndTheTierSwitchStoresNothing) {
    use_config("# mine\nsearch_results_large: 35\n");
    open_window();
    // The file has no key for the small tier, so the switch pushes and shows the default 2.
    sh::on_model_tier_change(app, "small");
    EXPECT_EQ(app.search->results_limit(), 2);
    EXPECT_EQ(var(gui().results_var), "2");

    sh::on_search_results_change(app, 8);
    EXPECT_EQ(app.config.cfg_int("search_results_small", 0), 8);
    EXPECT_EQ(app.search->results_limit(), 8);
    EXPECT_EQ(var(gui().results_var), "8");
    // The rewrite drops the hand-written comment line and appends the new key, but the large
    // tier's 35 is carried over unclamped.
    EXPECT_EQ(config_text(), "search_results_large: 35\nsearch_results_small: 8\n");

    // Back to the large tier: its hand-written 35 is pushed and shown as 20 and stays stored.
    const std::string before = config_text();
    // The switch moves the model's active tier, not MODEL_TIER, which must keep its value through
    // the change.
    const std::string tier_before = app.MODEL_TIER;
    sh::on_model_tier_change(app, "large");
    EXPECT_EQ(app.search->results_limit(), 20);
    EXPECT_EQ(var(gui().results_var), "20");
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(app.MODEL_TIER, tier_before);

    // Below the bottom only: 0 is stored as 1.
    sh::on_search_results_change(app, 0);
    // The large tier is active again, so its 35 is what gets replaced. The fallback of 0 makes a
    // missing key fail here instead of passing as 1.
    EXPECT_EQ(app.config.cfg_int("search_results_large", 0), 1);
    EXPECT_TRUE(siblings().empty());
}

TEST_F(HandlersTest, SmallTierWithoutASmallServerLeavesTheLargeOne) {
    // The third address is the small tier's server. Left empty, it makes the switch to small
    // impossible.
    app.llm = std::make_unique<zandrel_llm::ZandrelLLM>("http://127.0.0.1:9", "http://127.0.0.1:9", "");
    use_config("search_results_small: 4\nsearch_results_large: 9\n");
    sh::on_model_tier_change(app, "small");
    EXPECT_EQ(app.llm->get_model_name(), "large");
    // The limit follows the tier the model really has, not the one requested: 9 from the large
    // key, not 4 from the small one.
    EXPECT_EQ(app.search->results_limit(), 9);
}

// Every window write replaces config.yaml through a temporary sibling: a second name for the
// old file keeps the old text, and a write that cannot land is logged and keeps the live value.
TEST_F(HandlersTest, WindowWritesReplaceTheFileAndAFailedWriteIsLogged) {
    use_config("search_results_large: 5\n");
    open_window();
    // The theme writer below chooses this pack, so it must be installed before the table runs.
    add_pack("ocean", "Ocean");
    // Four different routes into the configuration file, each with the key it must leave behind.
    // The same table runs twice, first with a writable file and then with a blocked one.
    struct Writer {
        const char* name;
        std::function<void()> write;
        const char* key;
    } writers[] = {
        {"search results", [&] { sh::on_search_results_change(app, 7); }, "search_results_large"},
        {"theme", [&] { sh::on_theme_change(app, "ocean"); }, "theme"},
        {"language", [&] { sh::_on_gui_language_change(app, "es"); }, "gui_language"},
        {"settings row", [&] { app.gui_mode->settings().set_value("voice_ack", "off"); }, "voice_ack"},
    };
    const fs::path old_name = tmp / "config.old";
    for (const auto& w : writers) {
        const std::string before = config_text();
        // A hard link shares the old file's contents. Writing in place would change the text seen
        // through both names, whereas a rename gives config.yaml a new file and leaves this name
        // on the old one.
        fs::create_hard_link(config_path, old_name);
        w.write();
        EXPECT_EQ(testsupport::read_text(old_name), before) << w.name;
        EXPECT_NE(config_text().find(w.key), std::string::npos) << w.name;
        // The link has to go before the next round, since creating a hard link over an existing
        // name fails.
        fs::remove(old_name);
        EXPECT_TRUE(siblings().empty()) << w.name;
    }

    // A folder where config.yaml should be: the rename cannot replace it.
    fs::remove(config_path);
    // The inner folder keeps the directory from being empty, and a file cannot be renamed over a
    // directory in either case.
    fs::create_directories(config_path / "occupied");
    for (const auto& w : writers) {
        // Clearing the log makes each writer report its own failure, not pass on the message of
        // the one before.
        log.clear();
        w.write();
        EXPECT_TRUE(log.any_message_contains("Config write failed: ", logging::DEBUG)) << w.name;
        EXPECT_TRUE(siblings().empty()) << w.name;
    }
    // The values chosen before the file was blocked are still live after the failed writes.
    EXPECT_EQ(app.search->results_limit(), 7);
    EXPECT_EQ(gui().language, "es");
}

// No configuration is set and no window is opened, so both handlers must cope without a file and
// without widgets. The choices live in the configuration record alone, and no file may appear as a
// side effect.
TEST_F(HandlersTest, NoConfigurationFileKeepsChoicesInMemory) {
    sh::on_search_results_change(app, 3);
    sh::_on_gui_language_change(app, "es");
    EXPECT_EQ(app.search->results_limit(), 3);
    EXPECT_EQ(app.config.cfg_str("gui_language"), "es");
    EXPECT_TRUE(fs::is_empty(tmp.path() / "user"));
    EXPECT_FALSE(fs::exists(config_path));
}

TEST_F(HandlersTest, LanguageChoiceIsNormalisedStoredAndRetranslatesTheWindow) {
    use_config("gui_language: auto\n");
    open_window();
    // The choice may be a language name or a code. Blanks and case are ignored, so " EN " is
    // stored as en, while an empty or unknown choice such as "klingon" is stored as auto.
    struct Case {
        const char* chosen;
        const char* stored;
    } cases[] = {{"Spanish", "es"}, {"", "auto"}, {"system", "auto"}, {"klingon", "auto"}, {" EN ", "en"}, {"es", "es"}};
    for (const auto& c : cases) {
        sh::_on_gui_language_change(app, c.chosen);
        // Comparing the whole text also shows that the key is replaced each time and not added a
        // second time.
        EXPECT_EQ(config_text(), std::string("gui_language: ") + c.stored + "\n") << c.chosen;
    }
    // These checks rest on the last case of the table being es, so a case added after it would
    // change what the window shows.
    EXPECT_EQ(gui().language, "es");
    // The text is asked from the Tk widget itself, which shows that an existing button was
    // relabelled and not just the language field changed.
    EXPECT_EQ(gui().root().call({gui().send_btn, "cget", "-text"}), "Enviar");
}

// ---- settings window rows

TEST(SettingsSpecVoices, DefaultsLeadAndEveryInstalledVoiceAppearsOnce) {
    // The list holds the awkward inputs: the two built-in entries, which must not be repeated
    // after the leading default, an id that occurs twice, and voices without a locale.
    std::vector<zandrel_tts::VoiceOption> voices = {
        {"system", "System", "en-US"}, {"auto", "Auto", ""},       {"v1", "Alice", "en-GB"},
        {"v2", "Pablo", ""},           {"v1", "Alice again", ""}, {"v3", "Lucia", "es-ES"},
    };
    auto [en, es] = sh::_voice_setting_choices(voices, "System default", "Auto (best Spanish)");
    // For the repeated v1 the first entry wins, giving "Alice (en-GB)" and not "Alice again".
    // Pablo has no locale, so his label gets no brackets.
    const zandrel_settings::Choices tail = {{"v1", "Alice (en-GB)"}, {"v2", "Pablo"}, {"v3", "Lucia (es-ES)"}};
    zandrel_settings::Choices want_en = {{"system", "System default"}}, want_es = {{"auto", "Auto (best Spanish)"}};
    want_en.insert(want_en.end(), tail.begin(), tail.end());
    want_es.insert(want_es.end(), tail.begin(), tail.end());
    EXPECT_EQ(en, want_en);
    EXPECT_EQ(es, want_es);
    auto [en0, es0] = sh::_voice_setting_choices({}, "S", "A");
    // With no voices installed each list still holds its leading default, one and one making 2, so
    // neither dropdown is ever empty.
    EXPECT_EQ(en0.size() + es0.size(), 2u);
}

// Keeps the order of the rows, so comparing the result also pins their order on the page.
std::vector<std::string> keys_of(const std::vector<zandrel_settings::SettingsRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.key);
    return out;
}

TEST_F(HandlersTest, SettingsPagesRowsAndTranslatedLabels) {
    use_config("gui_language: es\n");
    open_window();
    add_pack("neon", "Neon Nights");
    // The labels come from the window's language, so it is set before the rows are built.
    gui().apply_language("es");
    sh::SettingsSpec spec = sh::_settings_spec(app, gui());
    using Keys = std::vector<std::string>;
    // Both the order of the pages and the order of the rows count, because other tests here
    // address widgets by page and row position. Keys that start with @ are actions: setting
    // @check_now leaves the file unchanged.
    const std::vector<std::pair<std::string, Keys>> want = {
        {"general", {"gui_language", "theme", "tts_voice_en", "tts_voice_es", "@test_en_voice", "@test_es_voice"}},
        {"sync", {"custom_models_sync_enabled", "oww_sync_enabled", "wake_word_source", "ai_name"}},
        {"voice", {"voice_ack", "capture_silence_sec", "capture_settle_sec", "asr_language", "asr_beam_size"}},
        {"updates", {"update_channel_label", "update_check_enabled", "update_check_interval_hours", "@check_now"}},
        {"backup", {"backup_enabled", "backup_interval_days", "backup_keep"}},
        {"advanced",
         {"follow_user_language", "index_on_shutdown", "announce_memory_save_on_shutdown", "search_results_large",
          "search_results_small"}},
    };
    // This has to stop the test on a mismatch, since the loop uses the same index for both lists
    // and would run past the end of the expected one.
    ASSERT_EQ(spec.size(), want.size());
    std::map<std::string, zandrel_settings::SettingsRow> rows;
    for (std::size_t i = 0; i < spec.size(); ++i) {
        EXPECT_EQ(spec[i].first, want[i].first);
        EXPECT_EQ(keys_of(spec[i].second), want[i].second) << spec[i].first;
        for (const auto& r : spec[i].second) rows[r.key] = r;
    }
    auto tr_es = [](const char* k) { return zandrel_i18n::tr("es", k); };
    EXPECT_EQ(rows["gui_language"].label, tr_es("language"));
    EXPECT_EQ(rows["wake_word_source"].help, "Se aplica después de reiniciar.");
    EXPECT_EQ(rows["follow_user_language"].help, "Se aplica después de reiniciar.");
    // These labels stay in English even though the window is Spanish, unlike the language label
    // checked above.
    const std::map<std::string, std::string> fixed = {
        {"ai_name", "Assistant name"},
        {"backup_interval_days", "Backup interval (days)"},
        {"backup_keep", "Backups to keep"},
        {"follow_user_language", "Follow user's language"},
        {"index_on_shutdown", "Index memory on shutdown"},
        {"announce_memory_save_on_shutdown", "Announce memory save on shutdown"},
        {"search_results_large", "Search results (large)"},
        {"search_results_small", "Search results (small)"},
    };
    for (const auto& [key, label] : fixed) EXPECT_EQ(rows[key].label, label) << key;
    const auto& themes = std::get<zandrel_settings::Choices>(rows["theme"].options);
    // The built-in entry is translated, but a pack is listed under the name it gives itself.
    EXPECT_EQ(themes, (zandrel_settings::Choices{{"default", "Predeterminado"}, {"neon", "Neon Nights"}}));
    // The upper bound of 168 hours is one week.
    EXPECT_EQ(std::get<zandrel_settings::Bounds>(rows["update_check_interval_hours"].options),
              (zandrel_settings::Bounds{1, 168}));
    EXPECT_EQ(std::get<zandrel_settings::Bounds>(rows["backup_interval_days"].options), (zandrel_settings::Bounds{1, 365}));
    EXPECT_EQ(std::get<zandrel_settings::Bounds>(rows["backup_keep"].options), (zandrel_settings::Bounds{1, 20}));
}

// The wake echo lead-in's default is what capture_timing uses when the key is absent.
TEST_F(HandlersTest, SettleLabelNamesTheProgramsDefault) {
    use_config("other: 1\n");
    open_window();
    // With the key absent, this is the value that recording would really use, so the label is
    // checked against the program and not against a number repeated here.
    const double settle = app.config.capture_timing().at("settle_sec");
    sh::SettingsSpec spec = sh::_settings_spec(app, gui());
    // Index 2 is the voice page, as the expected page list in the test above has it.
    for (const auto& r : spec[2].second) {
        if (r.key != "capture_settle_sec") continue;
        for (const auto& [value, display] : std::get<zandrel_settings::Choices>(r.options)) {
            // The choice values are strings, so they are parsed first. If the program uses 0.35,
            // only the choice that parses to 0.35 may have a label starting with "Default", and
            // every other choice must not.
            const bool is_default = std::stod(value.get<std::string>()) == settle;
            EXPECT_EQ(display.rfind("Default", 0) == 0, is_default) << display;
        }
    }
}

// ---- settings window

class SettingsDialog : public HandlersTest {
protected:
    // Pumping lets Tk handle what the opening queued, so the widgets can be examined straight
    // after the call.
    void open_settings() {
        app.gui_mode->settings()._open_settings();
        pump();
    }
    // Valid only after open_settings. Ask for it again after a change instead of keeping the
    // reference, because a language change replaces the window.
    zandrel_settings::SettingsWindow& win() { return *app.gui_mode->settings()._settings_window; }
    // Gives the text the row displays, not the stored value: a stored beep is shown as "Short
    // beep". A key without a variable makes at() throw, which fails the test.
    std::string shown(const std::string& key) { return var(win()._vars.at(key)); }
    // Skips the widgets and hands the value straight to the code behind the rows, so values no
    // widget would offer can be tried.
    void set(const std::string& key, const Json& v) { app.gui_mode->settings().set_value(key, v); }
};

TEST_F(SettingsDialog, AbsentKeysShowTheProgramsDefaultsAndOpeningWritesNothing) {
    use_config("# kept as it is\ncapture_silence_sec: 3.0\n");
    // The file has no ai_name, so the name row must fall back to the one the application is
    // running with.
    app.AI_NAME = "Max";
    open_window();
    // The checker is created switched off with an interval of 24 hours, and the two update rows
    // are expected to show just that: "0" and "24".
    app._update_checker = std::make_unique<zandrel_update::UpdateChecker>(false, "", 24, "0.1.0");
    const std::string before = config_text();
    open_settings();
    // On/off rows hold "1" or "0", choice rows hold the label of the choice, and number rows hold
    // the digits.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"gui_language", "Auto"},
        {"theme", "Default"},
        {"tts_voice_en", zandrel_i18n::tr("en", "voice_system")},
        {"tts_voice_es", zandrel_i18n::tr("en", "voice_auto_es")},
        {"custom_models_sync_enabled", "1"},
        {"oww_sync_enabled", "1"},
        {"wake_word_source", "Use portal assignment (if any)"},
        {"ai_name", "Max"},
        {"voice_ack", "Say \"Yes?\""},
        {"capture_silence_sec", "Natural (3.0s)"},
        {"capture_settle_sec", "Default (0.35s)"},
        {"asr_language", "Auto"},
        {"asr_beam_size", "Balanced"},
        {"update_check_enabled", "0"},
        {"update_check_interval_hours", "24"},
        {"backup_enabled", "1"},
        {"backup_interval_days", "7"},
        {"backup_keep", "3"},
        {"follow_user_language", "1"},
        {"index_on_shutdown", "1"},
        {"announce_memory_save_on_shutdown", "1"},
        {"search_results_large", "6"},
        {"search_results_small", "2"},
    };
    for (const auto& [key, display] : want) EXPECT_EQ(shown(key), display) << key;
    // Moving the focus through every field commits nothing either.
    for (int p = 0; p < 6; ++p) {
        // The six pages are p0 to p5. Each child gets a focus-out event, the moment at which an
        // entry field would commit its text.
        const std::string page = win()._notebook + ".p" + std::to_string(p);
        for (const auto& w : gui().root().split_list(gui().root().call({"winfo", "children", page})))
            gui().root().call({"event", "generate", w, "<FocusOut>"});
    }
    pump();
    // Any rewrite would lose the comment line at the top of the file, so equal text means that
    // nothing was written at all.
    EXPECT_EQ(config_text(), before);
    EXPECT_TRUE(siblings().empty());
}

TEST_F(SettingsDialog, SecondClickRaisesTheOpenWindowAndAClosedOneIsBuiltAnew) {
    use_config("voice_ack: beep\n");
    open_window();
    open_settings();
    zandrel_settings::SettingsWindow* first = &win();
    EXPECT_EQ(shown("voice_ack"), "Short beep");
    // Changing the value behind the open window tells raising from rebuilding: a raised window
    // still shows the old text, a rebuilt one reads "off" and shows "Silent".
    app.config.set("voice_ack", "off");
    open_settings();
    EXPECT_EQ(&win(), first);
    EXPECT_EQ(shown("voice_ack"), "Short beep");
    // The window is destroyed through Tk, without telling the settings code, which must find out
    // for itself that its window is gone.
    gui().root().call({"destroy", first->path()});
    pump();
    open_settings();
    EXPECT_TRUE(win().winfo_exists());
    EXPECT_EQ(shown("voice_ack"), "Silent");
}

TEST_F(SettingsDialog, ChangesAreStoredAndReachTheRunningServices) {
    use_config("wake_word: hey nova\n");
    open_window();
    app.tts = std::make_unique<zandrel_tts::ZandrelTTS>(zandrel_tts::TTSOptions{.engine = "none"});
    app.whisper = std::make_unique<zandrel_whisper::ZandrelWhisper>("http://127.0.0.1:9", 12, "auto", 2);
    app._update_checker = std::make_unique<zandrel_update::UpdateChecker>(true, "", 24, "0.1.0");
    // The order of the cases matters, as each starts from the state the last one left. "many" must
    // leave the beam size at the 5 set just before, and "x" must leave the interval at 12.
    struct Case {
        const char* key;
        Json value;
        // Called after the change, so it reads what the running service holds at that point and
        // not a value captured while the table was built.
        std::function<std::string()> live;
        const char* want;
    } cases[] = {
        {"tts_voice_en", "", [&] { return app.tts->voice_en(); }, "system"},
        {"tts_voice_en", "  Alice ", [&] { return app.tts->voice_en(); }, "Alice"},
        {"tts_voice_es", Json(), [&] { return app.tts->voice_es(); }, "auto"},
        {"asr_language", " EN ", [&] { return app.whisper->language(); }, "en"},
        {"asr_language", "", [&] { return app.whisper->language(); }, "auto"},
        {"asr_beam_size", "5", [&] { return std::to_string(app.whisper->beam_size()); }, "5"},
        {"asr_beam_size", "many", [&] { return std::to_string(app.whisper->beam_size()); }, "5"},
        {"update_check_interval_hours", 12, [&] { return std::to_string(app._update_checker->interval_hours.load()); }, "12"},
        {"update_check_interval_hours", "x", [&] { return std::to_string(app._update_checker->interval_hours.load()); }, "12"},
        {"update_check_enabled", false, [&] { return std::to_string(app._update_checker->enabled.load()); }, "0"},
        {"voice_ack", "beep", [&] { return app.config.cfg_str("voice_ack"); }, "beep"},
    };
    for (const auto& c : cases) {
        set(c.key, c.value);
        EXPECT_EQ(c.live(), c.want) << c.key << " " << c.value.dump();
        // A fresh record parses the file, so the check cannot be met by a value that exists only
        // in the application's memory.
        zandrel_config::ConfigRecord reread;
        reread.load_text(config_text());
        // The file keeps the value exactly as given, blanks and unusable input included, while the
        // service gets the normalised one. The "<absent>" fallback tells a missing key from a
        // stored empty value.
        EXPECT_EQ(reread.cfg(c.key, "<absent>"), c.value) << c.key;
    }
    const std::string before = config_text();
    set("@check_now", Json());
    // An action row has nothing to store, so running it must not touch the file.
    EXPECT_EQ(config_text(), before);
}

TEST_F(SettingsDialog, DefaultWakeWordResetsTheWakeKeysEveryTimeItIsChosen) {
    use_config("wake_word: hey nova\nai_name: Nova\noww_model_path: /x/nova.onnx\noww_model_sha256: abc\n");
    open_window();
    // In the second round the stored value is already the default, so a handler that acted only on
    // a changed value would fail here.
    for (int round = 0; round < 2; ++round) {
        log.clear();
        set("wake_word_source", " Default ");
        zandrel_config::ConfigRecord reread;
        reread.load_text(config_text());
        // The choice is recognised despite its capital and blanks, yet stored as it was given.
        EXPECT_EQ(reread.cfg_str("wake_word_source"), " Default ");
        EXPECT_EQ(reread.cfg_str("wake_word"), "hey tavio");
        // The checksum key stays in the file with an empty value; had it been removed, the
        // fallback would be returned.
        EXPECT_EQ(reread.cfg_str("oww_model_sha256", "<absent>"), "");
        EXPECT_TRUE(log.any_message_contains("reverted to bundled Hey Tavio")) << round;
        EXPECT_TRUE(log.any_message_contains("OWW: Hey Tavio default selected; restart to apply it.")) << round;
    }
    log.clear();
    set("wake_word_source", "portal");
    // Only the default choice resets the wake keys, so another source must leave no such message.
    EXPECT_FALSE(log.any_message_contains("OWW:"));
}

TEST_F(SettingsDialog, LanguageRowRetranslatesBothWindows) {
    use_config("gui_language: en\n");
    open_window();
    open_settings();
    EXPECT_EQ(gui().root().call({"wm", "title", win().path()}), zandrel_i18n::tr("en", "settings_title"));
    // Through the row's own combobox: the window is replaced after the selection returns.
    const std::string combo = win()._notebook + ".p0.w0";
    // Setting the variable and then sending the event is what a user's pick in the dropdown
    // amounts to.
    gui().root().set_var(win()._vars.at("gui_language"), "Español");
    gui().root().call({"event", "generate", combo, "<<ComboboxSelected>>"});
    // The replacement is deferred until the event has returned, so it has not happened before this
    // pump.
    pump();
    EXPECT_EQ(config_text(), "gui_language: es\n");
    EXPECT_EQ(gui().language, "es");
    EXPECT_EQ(gui().root().call({"wm", "title", win().path()}), zandrel_i18n::tr("es", "settings_title"));
    EXPECT_EQ(shown("gui_language"), "Español");
    // The old dropdown's path no longer exists, which shows that the window was rebuilt and not
    // relabelled in place.
    EXPECT_EQ(gui().root().call({"winfo", "exists", combo}), "0");
}

TEST_F(SettingsDialog, ThemeRowStoresTheDefaultAsEmptyAndRepaints) {
    use_config("theme: neon\n");
    open_window();
    fs::path neon = add_pack("neon", "Neon");
    // The pack was added after the window opened, so the themes are wired only now, when the
    // stored "neon" can be found.
    sh::wire_themes(app);
    ASSERT_TRUE(gui().theme());
    EXPECT_EQ(gui().theme()->dir(), neon);
    open_settings();
    EXPECT_EQ(shown("theme"), "Neon");
    set("theme", "default");
    zandrel_config::ConfigRecord reread;
    reread.load_text(config_text());
    // The default theme is stored as an empty string, not as the word "default". The fallback
    // would reveal a key that had been removed instead.
    EXPECT_EQ(reread.cfg("theme", "<absent>"), "");
    // A null theme means the built-in look, so code that uses the theme has to allow for null.
    EXPECT_EQ(gui().theme(), nullptr);
    EXPECT_EQ(var(gui().theme_var), "Default");
    set("theme", "neon");
    EXPECT_EQ(gui().theme()->dir(), neon);
    EXPECT_EQ(var(gui().theme_var), "Neon");
    // Repainting in both directions must leave the settings window open.
    EXPECT_TRUE(win().winfo_exists());
}

// A pack removed while the window is open is neither stored nor offered again.
TEST_F(SettingsDialog, ThemeRowRefusesAPackRemovedSinceItOpened) {
    use_config("theme: neon\n");
    open_window();
    add_pack("neon", "Neon");
    const fs::path ocean = add_pack("ocean", "Ocean");
    sh::wire_themes(app);
    open_settings();
    // Row w1 on page p0 is the theme dropdown, second on the general page. The lambda looks up the
    // window on each call, so it stays right if the window has been replaced.
    auto offered = [&] { return gui().root().call({win()._notebook + ".p0.w1", "cget", "-values"}); };
    EXPECT_NE(offered().find("Ocean"), std::string::npos);
    // The pack vanishes from disk while the dropdown still offers it, which is the stale choice
    // the next step makes.
    fs::remove_all(ocean);
    set("theme", "ocean");
    pump();
    EXPECT_EQ(config_text(), "theme: neon\n");
    // The stored choice and the live look part here: the file keeps neon, but the window falls
    // back to the default theme for now.
    EXPECT_EQ(gui().theme(), nullptr);
    EXPECT_TRUE(log.any_message_contains("Theme 'ocean' is not installed; using the default theme"));
    ASSERT_TRUE(win().winfo_exists());
    EXPECT_EQ(offered().find("Ocean"), std::string::npos);
    EXPECT_NE(offered().find("Neon"), std::string::npos);
}

// The checker the settings switch is the one that fetches the feed.
TEST_F(SettingsDialog, UpdateSwitchGovernsTheRealChecker) {
    fakes::FileServer server;
    const std::string manifest = fakes::FileServer::manifest_path("stable-experimental");
    // The manifest offers 0.14.0 while the checker below is told it runs 0.1.0, so an enabled
    // check has something newer to find.
    server.set_manifest("stable-experimental",
                        Json{{"product", "parlena"}, {"channel", "stable-experimental"}, {"version", "0.14.0"},
                             {"file", "KELVA-AI-setup-0.14.0.exe"}, {"size", 1234},
                             {"sha256", std::string(64, 'a')}, {"date", "2026-12-01"}, {"notes", ""}}
                            .dump());
    use_config("update_check_enabled: false\n");
    open_window();
    app._update_checker = std::make_unique<zandrel_update::UpdateChecker>(false, server.url(manifest), 24, "0.1.0");
    // The feed is served from this machine, so the checker's address policy has to name 127.0.0.1.
    app._update_checker->policy = zandrel_update::AddressPolicy{{"127.0.0.1"}, false};
    open_settings();
    EXPECT_FALSE(app._update_checker->check());
    // A checker that is switched off must not even contact the server; returning no result would
    // not be enough.
    EXPECT_EQ(server.request_count(manifest), 0u);

    set("update_check_enabled", true);
    auto found = app._update_checker->check();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "0.14.0");
    // One request in total, so switching the checker on and checking once fetches the feed exactly
    // once.
    EXPECT_EQ(server.request_count(manifest), 1u);
    EXPECT_EQ(config_text(), "update_check_enabled: true\n");
}

TEST_F(SettingsDialog, ChannelLineShowsTheCheckersChannel) {
    use_config("update_channel_label: made up\n");
    open_window();
    app._update_checker = std::make_unique<zandrel_update::UpdateChecker>(false, "", 24, "0.1.0");
    // The label in the file is ignored, and the value comes from the checker.
    EXPECT_EQ(sh::get_value(app, "update_channel_label", ""), "stable-experimental");
    open_settings();
    // Page p3 is the fourth page, updates.
    const std::string page = win()._notebook + ".p3";
    EXPECT_EQ(gui().root().call({page + ".w15", "cget", "-text"}), "stable-experimental");
}

TEST_F(SettingsDialog, VoiceTestWithoutSpeechOutputIsLoggedOffTheWindowThread) {
    use_config("other: 1\n");
    open_window();
    app.gui_mode->settings()._test_voice("es");
    app.gui_mode.reset();  // waits for the test's thread
    // Read only after the window's owner is gone, because the message is logged from another
    // thread and might not be there yet otherwise.
    EXPECT_TRUE(log.any_message_contains("Voice test failed: speech output unavailable", logging::DEBUG));
}

}  // namespace
