// The settings window, drawn from a table of setting rows (SettingsSpec), and the two
// update prompts.
//
// SettingsWindow holds no application state: the caller supplies the row table, a get
// callback (key, default), a set callback (key, value), the translation function of the
// current window language and the action handlers. Every change goes to the set callback at
// once; there is no OK or Cancel. Merely moving the focus through the rows never writes: int
// and text rows write only a value that differs from the one they show, an int field that
// does not parse goes back to that value, and bool rows read stored texts by the
// configuration's lenient flag rule ("false", "off", "no", "0" and "" read as unticked).
//
// The prompts are modal Tk message boxes over `master` and return the user's answer.
// Tk thread only (see tk_app.h). Outside texts (labels, values, release notes) are passed to
// Tk as argument objects, never as script.
#pragma once

#include "gui/tk_app.h"
#include "gui/zandrel_i18n.h"
#include "platform/json_text.h"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zandrel_settings {

using zandrel_gui::TkApp;

struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using GetValue = std::function<Json(const std::string& key, const Json& def)>;
using SetValue = std::function<void(const std::string& key, const Json& value)>;
using TrFn = std::function<std::string(const std::string& key, const zandrel_i18n::Values& values)>;
using Actions = std::map<std::string, std::function<void()>>;

// (value, display) pairs of a "choice" row.
using Choices = std::vector<std::pair<Json, std::string>>;
// (min, max) of an "int" row.
using Bounds = std::pair<long long, long long>;

// One row: key, kind ("bool", "choice", "int", "text", "action", "label"; any other kind is
// drawn like "label"), options, label and help text (already translated; empty for none).
struct SettingsRow {
    std::string key;
    std::string kind;
    std::variant<std::monostate, Choices, Bounds> options;
    std::string label;
    std::string help;
};

// Sections in tab order, each with its rows in order.
using SettingsSpec = std::vector<std::pair<std::string, std::vector<SettingsRow>>>;

class SettingsWindow {
public:
    // Builds and shows the window (a transient, non-resizable toplevel of `master`). Throws
    // SettingsError for an "int" row without bounds; a get-callback failure propagates.
    SettingsWindow(TkApp& app, const std::string& master, const SettingsSpec& spec, GetValue get_value,
                   SetValue set_value, TrFn tr, std::optional<Actions> actions = std::nullopt);
    // Destroys the toplevel when it still exists and drops the window's commands and variables.
    ~SettingsWindow();
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    const std::string& path() const { return path_; }
    bool winfo_exists();
    void lift();
    void destroy();

    static std::string _section_title(const std::string& section, const TrFn& tr);

    // Tcl variable name of each bool, choice, int and text row, by key.
    std::map<std::string, std::string> _vars;
    std::string _notebook;

private:
    void _build_page(const std::string& page, const std::vector<SettingsRow>& rows);
    void build_button_bar(const std::string& outer);
    std::string make_widget(const std::string& page, const std::string& name, const SettingsRow& row);
    std::string bool_widget(const std::string& path, const SettingsRow& row);
    std::string choice_widget(const std::string& path, const SettingsRow& row);
    std::string int_widget(const std::string& path, const SettingsRow& row);
    std::string text_widget(const std::string& path, const SettingsRow& row);
    std::string new_var(const std::string& key, const std::string& value);
    std::string command(std::function<void()> fn);
    void bind(const std::string& widget, const std::string& sequence, TkApp::Command fn);
    void _on_choice(const std::string& key, const std::string& holder, const Choices& options);
    void _write_int(const std::string& key, const std::string& holder, long long low, long long high);
    void _write_text(const std::string& key, const std::string& holder);

    TkApp& app_;
    std::string path_;
    GetValue _get_value;
    SetValue _set_value;
    TrFn _tr;
    Actions _actions;
    std::map<std::string, std::string> shown_;  // int and text rows: the value last shown as stored
    std::vector<std::string> commands_;
    int widget_seq_ = 0;
};

// Asks once whether automatic update checks may be enabled; true for Yes.
bool show_first_run(TkApp& app, const std::string& master, const TrFn& tr, bool default_yes = false);
// Tells of a newer release: "download" (Yes), "later" (No) or "disable" (Cancel, Escape, close box).
std::string show_update_notice(TkApp& app, const std::string& master, const TrFn& tr, const Json& release,
                               const std::string& url);

}  // namespace zandrel_settings
