/*
 * Carries a settings choice from the window to the configuration and on to the parts of the
 * program that use it. _settings_spec describes the pages, get_value fills them from the
 * configuration or the program's defaults, and set_value stores a change before apply_live passes
 * it to speech, recognition, updates, language or theme. Themes take a path of their own: a value
 * is resolved to a folder, painted, and stored only when the pack is installed. The same theme
 * functions serve start-up, the main window's dropdown and the refresh that follows newly arrived
 * packs. The window and most services may be absent, so their pointers are tested before use.
 */
#include "assistant/settings_handlers.h"

#include "assistant/app.h"
#include "assistant/background_jobs.h"
#include "assistant/gui_mode.h"
#include "assistant/theme_services.h"
#include "branding/zandrel_branding.h"
#include "gui/zandrel_i18n.h"
#include "llm/py_text.h"
#include "llm/zandrel_llm.h"
#include "llm/zandrel_search.h"
#include "models/zandrel_update.h"
#include "platform/text.h"
#include "portal/zandrel_oww.h"
#include "voice/speech_language.h"
#include "voice/zandrel_tts.h"
#include "voice/zandrel_whisper.h"

#include <algorithm>
#include <map>
#include <set>

namespace zandrel_settings_handlers {

using zandrel_gui::ZandrelGUI;
using zandrel_settings::Bounds;
using zandrel_settings::SettingsRow;
using zandrel_tools::py_str;

namespace {

// Null when the program runs without a window; callers then still store settings and skip the
// display.
ZandrelGUI* window(const App& app) { return app.gui_mode ? &app.gui_mode->window() : nullptr; }

using zandrel_theme::has_manifest;
using zandrel_theme::names_default_theme;

// Without a language model this is false, so the large tier's key and default apply.
bool small_tier(const App& app) { return app.llm && app.llm->get_model_name() == "small"; }

}  // namespace

// ---- model tier, search-result limit, GUI language ---------------------------------

long long search_results_limit(const App& app) {
    // The tier is read once so that the key and its fallback belong together: 2 results for small,
    // 6 for large. The clamp is applied on reading, so a configured 50 gives 20 and a configured 0
    // gives 1.
    const bool small = small_tier(app);
    return std::clamp<long long>(app.config.cfg_int(small ? "search_results_small" : "search_results_large", small ? 2 : 6),
                                 1, 20);
}

// Brings the search engine and the window's field to the limit of the current tier. Call it after
// anything that changes the tier or either configured limit, since both keep a copy of the number.
long long apply_search_results_limit(App& app) {
    const long long limit = search_results_limit(app);
    if (app.search) app.search->set_results_limit(limit);
    if (ZandrelGUI* g = window(app)) g->set_search_results(std::to_string(limit));
    app.logd("Search results limit: " + std::to_string(limit) + " (" +
             (app.llm ? app.llm->get_model_name() : std::string("large")) + " model)");
    return limit;
}

void on_model_tier_change(App& app, const std::string& tier) {
    // The model goes first: the limit below is chosen by asking the model for its current tier.
    if (app.llm) app.llm->set_model(tier);
    apply_search_results_limit(app);
}

void on_search_results_change(App& app, long long limit) {
    const char* key = small_tier(app) ? "search_results_small" : "search_results_large";
    // Only the lower bound is enforced on storing. A limit of 50 is saved as 50, while the value
    // applied and shown is cut to 20 by search_results_limit.
    app.config._set_config(key, std::max<long long>(1, limit));
    apply_search_results_limit(app);
}

void _on_gui_language_change(App& app, const std::string& setting_in) {
    // The normalized form is what gets stored and applied, so the configuration and the window
    // agree whatever form the caller passed.
    const std::string setting = zandrel_i18n::normalize_setting(Json(setting_in));
    app.config._set_config("gui_language", setting);
    if (ZandrelGUI* g = window(app)) g->apply_language(setting);
    if (app.backup_mgr && app.jobs) app.jobs->_refresh_backup_status();
}

// ---- themes --------------------------------------------------------------------------

std::string _theme_spec(const App& app) {
    // A theme given on the command line wins over the configured one and is not written back here.
    // A configured value that is not a string counts as empty.
    if (!app.args.theme.empty()) return text::strip(app.args.theme);
    Json v = app.config.cfg("theme", "");
    return v.is_string() ? text::strip(v.get<std::string>()) : std::string();
}

// Each entry is a pair of theme value and shown label. Without theme services the list still holds
// the default, so callers need not handle an empty one.
std::vector<ThemeEntry> _theme_entries(const App& app) {
    if (!app.themes) return {{"default", "Default"}};
    return app.themes->entries();
}

std::optional<fs::path> _shipped_default_dir(const App& app) {
    std::error_code ec;
    fs::path program_folder = fs::weakly_canonical(fs::absolute(zandrel_branding::program_dir(), ec), ec);
    // The first root that yields a default theme wins, so the order sets the precedence:
    // resources, then the script folder, then the program folder. Empty roots are skipped.
    for (const fs::path& root : {app.RESOURCE_DIR, app.SCRIPT_DIR, program_folder}) {
        if (root.empty()) continue;
        if (auto d = zandrel_theme_services::shipped_default_theme(root)) return d;
    }
    return std::nullopt;
}

// Turns a theme value into the label the dropdown uses to mark its selection. The value is tried
// as a default name, then as a folder with a manifest, then as a library slug; anything else is
// labelled "Default".
std::string _theme_label_for_spec(const App& app, const std::string& spec_in) {
    const std::string spec = text::strip(spec_in);
    if (names_default_theme(spec)) return "Default";
    std::vector<zandrel_theme::InstalledTheme> packs;
    if (app.themes) packs = app.themes->library().installed_themes();
    std::error_code ec;
    const fs::path folder(spec);
    if (has_manifest(folder)) {
        for (const auto& p : packs) {
            // Comparing the manifest files recognizes a library pack reached through a link or a
            // differently written path, which then keeps its library label. With ec, a file that
            // cannot be examined counts as no match instead of throwing.
            if (p.folder == folder || fs::equivalent(p.folder / "theme.yaml", folder / "theme.yaml", ec)) return p.label;
        }
        // A trailing separator leaves the last component empty: for "/packs/ocean/" the parent is
        // "/packs/ocean", and the label becomes "ocean".
        fs::path named = folder.has_filename() ? folder : folder.parent_path();
        return named.filename().string();
    }
    for (const auto& p : packs)
        if (p.slug == spec) return p.label;
    return "Default";
}

namespace {

// The folder a theme value paints: the shipped default, a folder holding theme.yaml, or a
// library slug (a plain folder name; the library refuses separators and ".."). A value that
// names nothing installed is said in the log and paints the default.
std::optional<fs::path> theme_folder_for(const App& app, const std::string& spec) {
    return zandrel_theme::resolve_theme_value(spec, app.themes ? &app.themes->library() : nullptr,
                                              _shipped_default_dir(app));
}

// Tells an installed value from one that theme_folder_for would paint as the default, which the
// resulting folder alone cannot show.
bool names_installed(const App& app, const std::string& spec) {
    return zandrel_theme::theme_value_installed(spec, app.themes ? &app.themes->library() : nullptr);
}

// The theme value of the pack the window paints when its folder has gone: its slug when it
// lay in the library, else its folder.
std::optional<std::string> shown_pack_gone(const App& app, const ZandrelGUI& g) {
    std::optional<fs::path> dir = g.theme() ? g.theme()->dir() : std::nullopt;
    // The default without a folder, and a pack whose manifest is still there, are not gone.
    if (!dir || has_manifest(*dir)) return std::nullopt;
    // The library has the last word: while it still reports holding the pack, a missing manifest
    // is not taken as a removal.
    if (app.themes && app.themes->library().holds_pack_settled(*dir)) return std::nullopt;
    if (app.themes && dir->parent_path() == app.themes->library().themes_dir) return dir->filename().string();
    return dir->string();
}

}  // namespace

// Paints a theme without touching the configuration, so it also serves values that must not be
// kept. Unless forced, it does nothing when the window already shows the same folder. Without a
// window the theme is still loaded and logged.
void apply_theme_spec(App& app, const std::string& spec_in, bool force) {
    const std::string spec = text::strip(spec_in);
    std::shared_ptr<zandrel_gui::WindowTheme> theme = zandrel_gui::theme_from_folder(theme_folder_for(app, spec));
    ZandrelGUI* g = window(app);
    if (!force && g) {
        std::optional<fs::path> shown = g->theme() ? g->theme()->dir() : std::nullopt;
        // Two absent folders compare equal as well, so a default without a folder is not painted
        // again over itself.
        if (shown == (theme ? theme->dir() : std::nullopt)) return;
    }
    if (g) g->apply_theme(theme);
    app.log("Theme applied: " + (theme ? theme->name() : std::string("Default")));
}

// Handles a choice made by the user and returns whether it was kept. False means the pack was
// missing: the default is painted and the configured theme stays as it was, which
// apply_theme_choice uses to rebuild its list.
bool on_theme_change(App& app, const std::string& spec_in) {
    const std::string spec = text::strip(spec_in);
    if (!names_installed(app, spec)) {
        // Gone since the list was made: said and painted as the default, the choice not kept.
        apply_theme_spec(app, spec, true);
        // Offers a list without the missing pack, so that it cannot be picked again from the old
        // entries.
        if (ZandrelGUI* g = window(app); g && g->_themes_enabled) g->refresh_themes(_theme_entries(app));
        return false;
    }
    // The names for the default are all saved as an empty string, so "None" and "default" leave
    // the same configuration value.
    const bool cleared = spec.empty() || spec == "None" || spec == "default";
    app.config._set_config("theme", cleared ? std::string() : spec);
    apply_theme_spec(app, spec, true);
    return true;
}

// The scan and the portal sync tick run on the watchdog's own thread (never holding up the
// window's message queue); it posts the list refresh back when packs arrived.
void _theme_watchdog_tick(App& app) {
    // Without a window or theme services there is no list to refresh, so the watchdog is left
    // alone.
    if (!window(app) || !app.themes) return;
    app.themes->kick_watchdog();
}

namespace {

// The Theme dropdown's entries when packs arrived. The wider drop zones are scanned after the
// dropdown was built: a pack the settings name that arrives that way is painted (when it is not
// already) and shown as the choice, where the dropdown still shows "Default" for want of it.
std::vector<ThemeEntry> refreshed_theme_entries(App& app) {
    std::vector<ThemeEntry> entries = _theme_entries(app);
    ZandrelGUI* g = window(app);
    const std::string spec = _theme_spec(app);
    if (!g || !g->_themes_enabled) return entries;
    // The pack on screen was removed: the default, with a word (the list no longer offers it).
    if (auto gone = shown_pack_gone(app, *g)) {
        // The vanished pack's own value is passed, not the configured one, so the log names what
        // disappeared. The configuration is untouched, and the choice can take effect again if the
        // pack returns.
        apply_theme_spec(app, *gone);
        return entries;
    }
    if (names_default_theme(spec)) return entries;
    const std::string label = _theme_label_for_spec(app, spec);
    const bool listed =
        std::any_of(entries.begin(), entries.end(), [&](const ThemeEntry& e) { return e.second == label; });
    const std::string shown = g->_theme_internal(g->root().get_var(g->theme_var).value_or(""));
    // Three cases leave the selection alone: the setting has no pack to its name, its label is not
    // in the list, or the dropdown already shows another theme. If the setting is "ocean" and its
    // pack has just arrived, "Ocean" is listed while "Default" is shown, so the code goes on to
    // paint and select it.
    if (label == "Default" || !listed || shown != "Default") return entries;
    apply_theme_spec(app, spec);
    // The callback already installed is handed back, so the new list reports choices exactly as
    // the old one did.
    g->enable_themes(entries, label, g->_on_theme_change);
    return entries;
}

}  // namespace

// Prepares the window's themes at start-up. The wait must come before the label and the entries
// are worked out, because both depend on which packs are installed by then.
void wire_themes(App& app) {
    ZandrelGUI* g = window(app);
    if (!g) return;
    const std::string spec = _theme_spec(app);
    // A chosen pack may still be on its way from the home or Documents folder: it is painted
    // from the start, or said to be missing only once that scan is over.
    if (app.themes && !names_installed(app, spec)) app.themes->wait_for_wider_scan();
    const std::string label = _theme_label_for_spec(app, spec);
    std::vector<ThemeEntry> entries = _theme_entries(app);
    const bool listed =
        std::any_of(entries.begin(), entries.end(), [&](const ThemeEntry& e) { return e.second == label; });
    // A theme named by its folder may lie outside the library. It is added with that folder as its
    // value, so the dropdown can show it as the current choice and return to it later.
    if (label != "Default" && !listed) entries.emplace_back(spec, label);
    apply_theme_spec(app, spec);
    // These callbacks hold app by reference, so App must outlive the window's use of them. The
    // result of on_theme_change is not needed here, as that function refreshes the dropdown
    // itself.
    g->enable_themes(entries, label, [&app](const std::string& s) { on_theme_change(app, s); });
    g->set_theme_watchdog([&app] { _theme_watchdog_tick(app); });
    g->set_theme_refresh([&app] { return refreshed_theme_entries(app); });
}

// ---- settings window rows ------------------------------------------------------------

std::pair<Choices, Choices> _voice_setting_choices(const std::vector<zandrel_tts::VoiceOption>& voices,
                                                  const std::string& voice_system_display,
                                                  const std::string& voice_auto_es_display) {
    // The lists differ only in their first entry: the system voice for English, the automatic
    // choice for Spanish. Every installed voice is offered in both, whatever its culture.
    Choices en{{Json(zandrel_tts::VOICE_SYSTEM), voice_system_display}};
    Choices es{{Json(zandrel_tts::VOICE_AUTO_ES), voice_auto_es_display}};
    // Seeding the set with both special ids keeps a voice that reports one of them from appearing
    // a second time; the same set drops repeated ids, keeping the first.
    std::set<std::string> seen{zandrel_tts::VOICE_SYSTEM, zandrel_tts::VOICE_AUTO_ES};
    for (const auto& [id, name, culture] : voices) {
        if (!seen.insert(id).second) continue;
        // A voice "Anna" with culture "en-GB" is shown as "Anna (en-GB)"; without a culture the
        // bare name is used.
        const std::string display = culture.empty() ? name : name + " (" + culture + ")";
        en.emplace_back(Json(id), display);
        es.emplace_back(Json(id), display);
    }
    return {std::move(en), std::move(es)};
}

namespace {

// Builds the rows of one page; labels and displays given as string keys are translated.
class PageBuilder {
public:
    // Keeps a reference, so the window object must outlive the builder.
    explicit PageBuilder(const ZandrelGUI& gui) : gui_(gui) {}
    std::string t(const char* key) const { return gui_._t(key); }
    Choices choices(std::initializer_list<std::pair<const char*, const char*>> value_keys) const {
        Choices out;
        for (const auto& [value, key] : value_keys) out.emplace_back(Json(value), t(key));
        return out;
    }
    // The label is taken as finished text, while the note is a string key translated here; a null
    // note_key leaves the note empty. Returning the builder allows the chained calls in
    // _settings_spec.
    PageBuilder& row(const char* key, const char* kind, const std::string& label, const char* note_key = nullptr) {
        rows_.push_back({key, kind, {}, label, note_key ? t(note_key) : std::string()});
        return *this;
    }
    PageBuilder& choice(const char* key, Choices options, const char* label_key, const char* note_key = nullptr) {
        // row has just appended the new row, so back() is the one that receives the options.
        row(key, "choice", t(label_key), note_key).rows_.back().options = std::move(options);
        return *this;
    }
    PageBuilder& whole(const char* key, Bounds bounds, const std::string& label) {
        row(key, "int", label).rows_.back().options = bounds;
        return *this;
    }
    // Moving the rows out leaves the builder empty, which lets _settings_spec use one builder for
    // page after page without carrying rows over.
    std::vector<SettingsRow> take() { return std::move(rows_); }

private:
    const ZandrelGUI& gui_;
    std::vector<SettingsRow> rows_;
};

// The values are slugs, which on_theme_change can resolve; "default" stands first and is also what
// get_value returns for the default theme.
Choices theme_choices(const App& app, const PageBuilder& b) {
    Choices out{{Json("default"), b.t("theme_default")}};
    try {
        if (app.themes)
            for (const auto& p : app.themes->library().installed_themes()) out.emplace_back(Json(p.slug), p.label);
    } catch (...) {
        // An unreadable themes folder leaves the default choice only.
    }
    return out;
}

}  // namespace

// Describes the pages in the order they are added. Each row key is a configuration key, except
// those beginning with "@", which need an entry in build_window's actions, and
// update_channel_label, whose text get_value supplies. A new row that should act at once also
// needs a branch in apply_live.
SettingsSpec _settings_spec(const App& app, const ZandrelGUI& g) {
    PageBuilder b(g);
    Choices languages;
    for (const auto& [value, display] : zandrel_i18n::language_choices(g.language)) languages.emplace_back(Json(value), display);
    auto [voices_en, voices_es] = _voice_setting_choices(zandrel_tts::voice_choices(), b.t("voice_system"), b.t("voice_auto_es"));

    SettingsSpec spec;
    spec.emplace_back("general", b.choice("gui_language", languages, "language")
                                     .choice("theme", theme_choices(app, b), "theme")
                                     .choice("tts_voice_en", voices_en, "voice_en", "voice_restart_note")
                                     .choice("tts_voice_es", voices_es, "voice_es", "voice_restart_note")
                                     .row("@test_en_voice", "action", b.t("voice_test_en"))
                                     .row("@test_es_voice", "action", b.t("voice_test_es"))
                                     .take());
    spec.emplace_back("sync", b.row("custom_models_sync_enabled", "bool", b.t("custom_models_sync"), "restart_note")
                                  .row("oww_sync_enabled", "bool", b.t("oww_sync"), "restart_note")
                                  .choice("wake_word_source",
                                          b.choices({{"portal", "wake_word_portal"}, {"default", "wake_word_default"}}),
                                          "wake_word_source", "restart_note")
                                  .row("ai_name", "text", "Assistant name", "restart_note")
                                  .take());
    spec.emplace_back(
        "voice",
        b.choice("voice_ack", b.choices({{"speech", "voice_ack_speech"}, {"beep", "voice_ack_beep"}, {"off", "voice_ack_off"}}),
                 "voice_ack")
            .choice("capture_silence_sec",
                    b.choices({{"1.0", "capture_silence_fast"}, {"1.5", "capture_silence_balanced"}, {"3.0", "capture_silence_natural"}}),
                    "capture_silence")
            .choice("capture_settle_sec", b.choices({{"0.0", "settle_off"}, {"0.35", "settle_short"}, {"0.5", "settle_default"}}),
                    "capture_settle")
            .choice("asr_language", b.choices({{"auto", "language_auto"}, {"en", "language_en"}, {"es", "language_es"}}),
                    "asr_language")
            .choice("asr_beam_size", b.choices({{"1", "asr_beam_fast"}, {"2", "asr_beam_balanced"}, {"5", "asr_beam_accurate"}}),
                    "asr_beam")
            .take());
    spec.emplace_back("updates", b.row("update_channel_label", "label", b.t("update_channel"))
                                     .row("update_check_enabled", "bool", b.t("update_enabled"))
                                     .whole("update_check_interval_hours", {1, 168}, b.t("update_interval"))
                                     .row("@check_now", "action", b.t("update_check_now"))
                                     .take());
    spec.emplace_back("backup", b.row("backup_enabled", "bool", b.t("backup"))
                                    .whole("backup_interval_days", {1, 365}, "Backup interval (days)")
                                    .whole("backup_keep", {1, 20}, "Backups to keep")
                                    .take());
    // The bounds of the two search rows match the 1 to 20 clamp in search_results_limit, so a
    // number accepted here is not altered when it is read.
    spec.emplace_back("advanced", b.row("follow_user_language", "bool", "Follow user's language", "restart_note")
                                      .row("index_on_shutdown", "bool", "Index memory on shutdown")
                                      .row("announce_memory_save_on_shutdown", "bool", "Announce memory save on shutdown")
                                      .whole("search_results_large", {1, 20}, "Search results (large)")
                                      .whole("search_results_small", {1, 20}, "Search results (small)")
                                      .take());
    return spec;
}

// ---- values shown ----------------------------------------------------------------------

namespace {

// What the program itself uses for a row whose key config.yaml does not hold (the defaults
// of the code that reads each key).
std::optional<Json> program_default(const App& app, const std::string& key) {
    // For choice rows these values are written as the options are, so an unset capture_silence_sec
    // gives the string "1.5" and matches an entry, where the number 1.5 would be another JSON
    // type. Whole-number and yes/no rows hold real numbers and booleans.
    static const std::map<std::string, Json> fixed = {
        {"gui_language", "auto"},
        {"theme", "default"},
        {"tts_voice_en", zandrel_tts::VOICE_SYSTEM},
        {"tts_voice_es", zandrel_tts::VOICE_AUTO_ES},
        {"custom_models_sync_enabled", true},
        {"oww_sync_enabled", true},
        {"wake_word_source", "portal"},
        {"voice_ack", "speech"},
        {"capture_silence_sec", "1.5"},
        {"capture_settle_sec", "0.35"},
        {"asr_language", "auto"},
        {"asr_beam_size", "2"},
        {"update_check_enabled", false},
        {"update_check_interval_hours", 24},
        {"backup_enabled", true},
        {"backup_interval_days", 7},
        {"backup_keep", 3},
        {"follow_user_language", true},
        {"index_on_shutdown", true},
        {"announce_memory_save_on_shutdown", true},
        {"search_results_large", 6},
        {"search_results_small", 2},
    };
    // Live values come before the table: the name in use and the update checker's current state
    // describe the running program better than a fixed default.
    if (key == "ai_name" && !app.AI_NAME.empty()) return Json(app.AI_NAME);
    if (app._update_checker) {
        if (key == "update_check_enabled") return Json(app._update_checker->enabled.load());
        if (key == "update_check_interval_hours") return Json(app._update_checker->interval_hours.load());
    }
    auto it = fixed.find(key);
    // A key without a default is left to the caller, whose own fallback get_value then returns.
    if (it == fixed.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Supplies the value a settings row shows. A configured key wins over program_default, and def is
// used only when neither has an answer.
Json get_value(const App& app, const std::string& key, const Json& def) {
    if (key == "update_channel_label")
        return Json(app._update_checker ? app._update_checker->channel : std::string(zandrel_update::DEFAULT_CHANNEL));
    if (!app.config.has(key)) return program_default(app, key).value_or(def);
    Json v = app.config.cfg(key, def);
    if (key == "gui_language") return Json(zandrel_i18n::normalize_setting(v));
    // The default may be stored under more than one spelling; it is returned as "default" so that
    // it matches the entry made by theme_choices.
    if (key == "theme" && v.is_string() && names_default_theme(text::strip(v.get<std::string>()))) return Json("default");
    return v;
}

// ---- settings window -------------------------------------------------------------------

SettingsHandlers::~SettingsHandlers() {
    // The timer's callback uses this object, so it is cancelled first. The window goes next,
    // because its callbacks also call into this object.
    if (reopen_timer_) gui_.root().after_cancel(*reopen_timer_);
    _settings_window.reset();
    // Destroying a joinable std::thread ends the program, so each voice test is awaited; closing
    // may therefore last as long as a test still speaking.
    for (auto& t : voice_tests_)
        if (t.joinable()) t.join();
}

// Keeps a single settings window: one that still exists is raised, and anything else leads to a
// new one.
void SettingsHandlers::_open_settings() {
    if (_settings_window) {
        try {
            if (_settings_window->winfo_exists()) {
                _settings_window->lift();
                return;
            }
        } catch (const std::exception&) {
            // Treated as closed: a new window follows.
        }
    }
    build_window();
}

void SettingsHandlers::build_window() {
    ZandrelGUI* g = &gui_;
    // The old window is destroyed before its successor is made, so the two do not exist side by
    // side during a rebuild.
    _settings_window.reset();
    SettingsSpec spec = _settings_spec(app_, gui_);
    // The names must match the "@" rows of _settings_spec. The update check goes through
    // set_value, which treats it as a command and stores nothing.
    zandrel_settings::Actions actions{
        {"@check_now", [this] { set_value("@check_now", Json()); }},
        {"@test_en_voice", [this] { _test_voice("en"); }},
        {"@test_es_voice", [this] { _test_voice("es"); }},
    };
    _settings_window = std::make_unique<zandrel_settings::SettingsWindow>(
        g->root(), ".", spec, [this](const std::string& k, const Json& d) { return get_value(app_, k, d); },
        [this](const std::string& k, const Json& v) { set_value(k, v); },
        [g](const std::string& k, const zandrel_i18n::Values& v) { return g->_t(k, v); }, std::move(actions));
}

void SettingsHandlers::set_value(const std::string& key, const Json& value) {
    if (key == "@check_now") {
        if (app_.jobs) app_.jobs->_run_update_check(true);
        return;
    }
    // A theme choice is kept by the switch itself, and only when the pack is still there.
    if (key != "theme") app_.config._set_config(key, value);
    // Applied after storing, so code that reads the configuration in response already finds the
    // new value.
    apply_live(key, value);
}

// Passes a stored value to the running part that uses it. A key without a branch, such as
// backup_keep, is only stored. Absent services are skipped, and the stored value remains.
void SettingsHandlers::apply_live(const std::string& key, const Json& value) {
    if (key == "tts_voice_en" || key == "tts_voice_es") {
        if (!app_.tts) return;
        // Null and blank values both end as an empty string, which selects the default voice of
        // that language below.
        std::string voice = value.is_null() ? std::string() : text::strip(py_str(value));
        if (key == "tts_voice_en") app_.tts->set_voice_en(voice.empty() ? zandrel_tts::VOICE_SYSTEM : voice);
        else app_.tts->set_voice_es(voice.empty() ? zandrel_tts::VOICE_AUTO_ES : voice);
    } else if (key == "gui_language") {
        apply_gui_language(value);
    } else if (key == "theme") {
        apply_theme_choice(value);
    } else if (key == "update_check_enabled" || key == "update_check_interval_hours") {
        apply_update_setting(key, value);
    } else if (key == "asr_beam_size") {
        if (app_.whisper) app_.whisper->set_beam_size(value);
    } else if (key == "asr_language") {
        if (app_.whisper) app_.whisper->set_language(value.is_null() ? std::string("auto") : py_str(value));
    } else if (key == "wake_word_source") {
        apply_wake_word_source(value);
    }
}

void SettingsHandlers::apply_update_setting(const std::string& key, const Json& value) {
    if (app_._update_checker) {
        if (key == "update_check_enabled") {
            app_._update_checker->set_enabled(zandrel_config::truthy(value));
        } else if (auto hours = zandrel_config::to_whole(value)) {
            // Zero or a negative number becomes 1, and the upper bound keeps the value within int
            // before the cast. A value that is not a whole number leaves the interval as it was.
            app_._update_checker->interval_hours = static_cast<int>(std::clamp<long long>(*hours, 1, 1 << 30));
        }
    }
    // Scheduling follows the change to the checker, and is requested even when there is no checker
    // or the interval was not usable.
    if (app_.jobs) app_.jobs->_schedule_update_check();
}

void SettingsHandlers::apply_wake_word_source(const Json& value) {
    // Only the default source needs work now, and " Default " counts as well; "portal" is just
    // stored. The reset may throw, which is logged and does not undo the stored choice.
    if (text::lower(text::strip(py_str(value))) != "default") return;
    try {
        zandrel_oww::force_default_oww(app_.config, app_.CONFIG_PATH, app_.log_fn());
        app_.log("OWW: Hey Tavio default selected; restart to apply it.");
    } catch (const std::exception& e) {
        app_.logd(std::string("OWW default wake-word reset failed: ") + e.what());
    }
}

// Applied to the main window at once; the open settings window is built again in the new
// language.
void SettingsHandlers::apply_gui_language(const Json& value) {
    // set_value has already stored the raw value; this call stores it again in normalized form and
    // applies it to the main window.
    _on_gui_language_change(app_, value.is_string() ? value.get<std::string>() : py_str(value));
    rebuild_window_soon();
}

// The open settings window is built again once the selection that asked for it has returned.
void SettingsHandlers::rebuild_window_soon() {
    // One pending rebuild covers every request made before it runs, so several changes in a row
    // build the window once.
    if (reopen_timer_) return;
    reopen_timer_ = gui_.root().after(0, [this] {
        // Cleared before the rebuild, so a later request can set a new timer. The window may have
        // been closed meanwhile, hence the test that follows.
        reopen_timer_.reset();
        if (_settings_window && _settings_window->winfo_exists()) build_window();
    });
}

// The main window's Theme dropdown is set to the chosen theme as well, since the repaint
// keeps the selection it had.
void SettingsHandlers::apply_theme_choice(const Json& value) {
    std::string spec = value.is_string() ? value.get<std::string>() : py_str(value);
    // Both spellings become the empty value that on_theme_change saves for the default.
    if (spec == "default" || spec == "Default") spec.clear();
    const bool kept = on_theme_change(app_, spec);
    // This runs after on_theme_change, which has already refreshed the entries if the pack was
    // missing. In that case the label falls back to "Default" and agrees with what was painted.
    if (gui_._themes_enabled)
        gui_.enable_themes(gui_._theme_entries, _theme_label_for_spec(app_, spec), gui_._on_theme_change);
    // A pack found gone leaves the list: the open window is built again without it.
    if (!kept) rebuild_window_soon();
}

// Speaks a test phrase on a thread of its own, so the window stays responsive. The thread holds a
// plain pointer to the speech object, which must live until the destructor has joined the thread.
void SettingsHandlers::_test_voice(const std::string& language) {
    zandrel_tts::ZandrelTTS* tts = app_.tts.get();
    auto logd = app_.logd_fn();
    voice_tests_.emplace_back([tts, logd, language] {
        try {
            // Thrown inside the try block so that missing speech output is logged in the same way
            // as a failed test. An exception leaving the thread function would end the program.
            if (!tts) throw std::runtime_error("speech output unavailable");
            tts->refresh_voices();
            tts->speak_test(language);
        } catch (const std::exception& e) {
            logd(std::string("Voice test failed: ") + e.what());
        }
    });
}

}  // namespace zandrel_settings_handlers
