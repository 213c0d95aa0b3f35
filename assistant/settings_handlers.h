// The handlers behind the window's own controls: the settings window (its rows, the values it
// shows and what a change does to the running assistant), the Theme dropdown, the Model
// dropdown, the Search results dropdown and the Language dropdown.
//
// Every configuration change goes through the configuration record's locked writer, which
// replaces config.yaml through a temporary sibling and logs a failed write; nothing here
// rewrites the file in place. The live effect of a change still happens when the write fails.
//
// Threads: the Tk thread only, except search_results_limit and apply_search_results_limit,
// which start-up also calls once before the main loop (console modes included: no window).
// The window is App::gui_mode's; every function works without one unless it says otherwise.
#pragma once

#include "gui/zandrel_gui.h"
#include "gui/zandrel_settings.h"
#include "platform/json_text.h"
#include "voice/voice_inventory.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zandrel_app {
class App;
}

namespace zandrel_settings_handlers {

namespace fs = std::filesystem;
using zandrel_app::App;
using zandrel_gui::ThemeEntry;
using zandrel_settings::Choices;
using zandrel_settings::SettingsSpec;

// ---- model tier, search-result limit, GUI language

// The stored limit of the active tier (search_results_small, default 2, or
// search_results_large, default 6), clamped to 1..20.
long long search_results_limit(const App& app);
// Pushes the limit into the search client and the window's dropdown; returns it.
long long apply_search_results_limit(App& app);
// The Model dropdown: switches the answering server (never stored) and its limit.
void on_model_tier_change(App& app, const std::string& tier);
// The Search results dropdown: stores max(1, limit) for the active tier and applies it.
void on_search_results_change(App& app, long long limit);
// The Language dropdown: stores the normalised setting, re-translates the window and reposts
// the backup status line.
void _on_gui_language_change(App& app, const std::string& setting);

// ---- themes (window mode; without a window only the log line of a paint is written)

// --theme when given and not blank, else the text of the `theme` key (a value that is not a
// text counts as the default), trimmed.
std::string _theme_spec(const App& app);
// ("default", "Default") first, then the library's packs.
std::vector<ThemeEntry> _theme_entries(const App& app);
// themes/default holding theme.yaml under the resources folder, the program folder, or the
// folder of the program file itself; none when no candidate holds one.
std::optional<fs::path> _shipped_default_dir(const App& app);
// The dropdown label of a theme value: "Default", a pack's label, or a folder's own name.
std::string _theme_label_for_spec(const App& app, const std::string& spec);
// Resolves a theme value and repaints the window with it, unless force is false and the
// window already shows that folder; logs "Theme applied: <name>".
void apply_theme_spec(App& app, const std::string& spec, bool force = false);
// The Theme dropdown: stores the choice and repaints; false (nothing stored) when the pack
// it names is gone.
bool on_theme_change(App& app, const std::string& spec);
// The window's periodic theme check: drop zones and portal sync, off the Tk thread.
void _theme_watchdog_tick(App& app);
// Start-up: the Theme dropdown with its entries (plus one for a configured folder outside the
// library), the configured theme painted, and the watchdog.
void wire_themes(App& app);

// ---- settings window

// The voice lists of the settings window: (English, Spanish) choices, each led by its own
// default entry and followed by every installed voice once.
std::pair<Choices, Choices> _voice_setting_choices(const std::vector<zandrel_tts::VoiceOption>& voices,
                                                  const std::string& voice_system_display,
                                                  const std::string& voice_auto_es_display);
// The six pages of the settings window in the current language of `gui`.
SettingsSpec _settings_spec(const App& app, const zandrel_gui::ZandrelGUI& gui);
// The value a row shows: the stored value, or the program's own default for a key that
// config.yaml does not hold (never the window's empty or unticked placeholder).
Json get_value(const App& app, const std::string& key, const Json& def);

// The settings window and its voice tests (window mode). Owned by the window mode, so it
// goes before the window and the services it uses.
class SettingsHandlers {
public:
    SettingsHandlers(App& app, zandrel_gui::ZandrelGUI& gui) : app_(app), gui_(gui) {}
    // Closes the settings window and waits for voice tests still speaking.
    ~SettingsHandlers();
    SettingsHandlers(const SettingsHandlers&) = delete;
    SettingsHandlers& operator=(const SettingsHandlers&) = delete;

    // The Settings button: raises the open window, or builds a new one.
    void _open_settings();
    // Stores a change and applies it to the running assistant.
    void set_value(const std::string& key, const Json& value);
    // Speaks the sample of "en" or "es" on a background thread; returns at once.
    void _test_voice(const std::string& language);

    // The window last built (a closed one is recognised by Tk no longer knowing it).
    std::unique_ptr<zandrel_settings::SettingsWindow> _settings_window;

private:
    void apply_live(const std::string& key, const Json& value);
    void apply_update_setting(const std::string& key, const Json& value);
    void apply_wake_word_source(const Json& value);
    void apply_gui_language(const Json& value);
    void apply_theme_choice(const Json& value);
    void rebuild_window_soon();
    void build_window();

    App& app_;
    zandrel_gui::ZandrelGUI& gui_;
    std::optional<std::uint64_t> reopen_timer_;
    std::vector<std::thread> voice_tests_;
};

}  // namespace zandrel_settings_handlers
