/*
 * Builds a tabbed Tk window out of rows of settings and asks two yes/no style questions about
 * updates. The constructor draws one notebook page per section; a value is read through the get
 * callback while its row is drawn, and edits later travel from a Tcl variable through a Tk command
 * or binding to the set callback. Int and text rows also keep the last shown value, which decides
 * whether leaving a field writes anything. Handlers registered with Tk point back at the window
 * object, so they are released in its destructor. The prompts block in a Tk message box while a
 * timer brings that box to the front, then hand the focus back.
 */
#include "gui/zandrel_settings.h"

#include "branding/zandrel_config.h"
#include "gui/colors.h"
#include "llm/py_text.h"
#include "platform/text.h"

namespace zandrel_settings {

namespace {

// Section codes that double as translation keys; a code outside this list is shown untranslated as
// the tab's title.
const char* const kSections[] = {"general", "sync", "voice", "updates", "backup", "advanced"};

std::string text_form(const Json& v) { return zandrel_tools::py_str(v); }

void grid(TkApp& app, const std::string& w, int row, int column, const std::string& sticky, const std::string& pady,
          int columnspan = 1, const std::string& padx = "0") {
    app.call({"grid", w, "-row", std::to_string(row), "-column", std::to_string(column), "-columnspan",
              std::to_string(columnspan), "-sticky", sticky, "-pady", pady, "-padx", padx});
}

// Between a label and its control, so the longest label never runs into its control; in
// points, so it grows with the display's scaling.
constexpr const char* LabelGap = "0 9p";

// A muted grey for the help notes, darkened as far as it needs to read on the page the toolkit
// draws (its stock grey background gives the plain grey only 4.07:1).
std::string note_colour(TkApp& app, const std::string& page) {
    // The theme's frame colour comes first, then the main window's own background when the theme
    // names none, then a fixed grey.
    std::string shown = app.try_call({"ttk::style", "lookup", "TFrame", "-background"}).value_or("");
    if (shown.empty()) shown = app.try_call({".", "cget", "-background"}).value_or("#d9d9d9");
    auto parts = app.split_list(app.try_call({"winfo", "rgb", page, shown}).value_or(""));
    zandrel_gui::Rgb under{0xd9, 0xd9, 0xd9};
    // Tk reports each channel as 0 to 65535, and dividing by 257 brings it to 0 to 255: 55769 /
    // 257 = 217, which is 0xd9. Without exactly three parts the stock grey above stays in use.
    if (parts.size() == 3) under = {std::stoi(parts[0]) / 257, std::stoi(parts[1]) / 257, std::stoi(parts[2]) / 257};
    return zandrel_gui::_readable_text("#666666", {under});
}

}  // namespace

// The callbacks are moved into members before any widget is made, because drawing the pages
// already calls _get_value and _tr. A missing action table becomes an empty one, which sends
// action rows to the set callback.
SettingsWindow::SettingsWindow(TkApp& app, const std::string& master, const SettingsSpec& spec, GetValue get_value,
                               SetValue set_value, TrFn tr, std::optional<Actions> actions)
    : app_(app),
      path_(app.unique_name(".zandrel_settings")),
      _get_value(std::move(get_value)),
      _set_value(std::move(set_value)),
      _tr(std::move(tr)),
      _actions(actions.value_or(Actions{})) {
    try {
        app_.call({"toplevel", path_});
        app_.call({"wm", "title", path_, _tr("settings_title", {})});
        app_.call({"wm", "transient", path_, master});
        app_.call({"wm", "resizable", path_, "0", "0"});
        std::string outer = path_ + ".outer";
        app_.call({"ttk::frame", outer, "-padding", "12"});
        app_.call({"grid", outer, "-row", "0", "-column", "0", "-sticky", "nsew"});
        app_.call({"grid", "columnconfigure", path_, "0", "-weight", "1"});
        app_.call({"grid", "rowconfigure", path_, "0", "-weight", "1"});
        _notebook = outer + ".nb";
        app_.call({"ttk::notebook", _notebook});
        app_.call({"grid", _notebook, "-row", "0", "-column", "0", "-sticky", "nsew"});
        int n = 0;
        for (const auto& [section, rows] : spec) {
            // Pages are named by position (.p0, .p1), so a section code never has to be a valid Tk
            // path component.
            std::string page = _notebook + ".p" + std::to_string(n++);
            app_.call({"ttk::frame", page, "-padding", "10"});
            app_.call({_notebook, "add", page, "-text", _section_title(section, _tr)});
            _build_page(page, rows);
        }
        build_button_bar(outer);
        app_.call({"raise", path_});
    } catch (...) {
        // A constructor that throws gets no destructor call, so the half-built toplevel has to be
        // removed here or it would stay on screen.
        destroy();
        throw;
    }
}

// The widgets go first, so none is left naming a command or variable when those are released.
// Exceptions stop here because one leaving a destructor would end the program.
SettingsWindow::~SettingsWindow() {
    try {
        destroy();
        for (const auto& c : commands_) app_.unregister_command(c);
        for (const auto& [key, var] : _vars) app_.unset_var(var);
    } catch (...) {
    }
}

// The main window is tested first, so the toplevel is not queried once the application's window is
// gone.
bool SettingsWindow::winfo_exists() { return app_.main_window_exists() && app_.winfo_exists(path_); }

void SettingsWindow::lift() {
    app_.call({"wm", "deiconify", path_});
    app_.call({"raise", path_});
}

// Can be called repeatedly, and after the user has closed the window. It removes only the Tk side;
// commands and variables last until the destructor.
void SettingsWindow::destroy() {
    if (winfo_exists()) app_.try_call({"destroy", path_});
}

std::string SettingsWindow::_section_title(const std::string& section, const TrFn& tr) {
    for (const char* s : kSections)
        if (section == s) return tr(section, {});
    return section;
}

// Wraps fn as a Tcl command that ignores its arguments and returns an empty result. The name is
// recorded so the destructor can unregister it, which matters because callers' closures capture
// this.
std::string SettingsWindow::command(std::function<void()> fn) {
    std::string name = app_.register_command("zandrel_settings_cmd", [fn = std::move(fn)](const TkApp::Args&) {
        fn();
        return std::string();
    });
    commands_.push_back(name);
    return name;
}

void SettingsWindow::bind(const std::string& widget, const std::string& sequence, TkApp::Command fn) {
    commands_.push_back(app_.bind(widget, sequence, {}, std::move(fn)));
}

// The leading :: makes the variable global, which is where Tk looks up a widget's variable. It is
// set before the widget exists, so the widget shows the value from the start.
std::string SettingsWindow::new_var(const std::string& key, const std::string& value) {
    std::string name = app_.unique_name("::zandrel_settings_var");
    app_.set_var(name, value);
    _vars[key] = name;
    return name;
}

void SettingsWindow::build_button_bar(const std::string& outer) {
    std::string bar = outer + ".bar";
    app_.call({"ttk::frame", bar});
    app_.call({"grid", bar, "-row", "1", "-column", "0", "-sticky", "e", "-pady", app_.make_list({"10", "0"})});
    // The button runs Tk's destroy directly, without passing through this object; an owner learns
    // of the closing by asking winfo_exists().
    app_.call({"ttk::button", bar + ".close", "-text", _tr("close", {}), "-command", app_.make_list({"destroy", path_})});
    app_.call({"pack", bar + ".close", "-side", "right"});
}

// Two counters are at work: counter is the grid row within this page, while widget_seq_ runs on
// across pages to name widgets. A row with help text takes two grid rows, so if the first row has
// help, its control sits in row 0, the note in row 1 and the next setting in row 2.
void SettingsWindow::_build_page(const std::string& page, const std::vector<SettingsRow>& rows) {
    int counter = 0;
    const std::string note_fg = note_colour(app_, page);
    for (const auto& row : rows) {
        std::string name = std::to_string(widget_seq_++);
        if (row.kind == "action") {
            auto it = _actions.find(row.key);
            std::function<void()> run;
            // A handler that is absent or empty is replaced by a call of the set callback with the
            // row's key and a null value, so the button still reports its press.
            if (it != _actions.end() && it->second) run = it->second;
            else run = [this, key = row.key] { _set_value(key, Json()); };
            std::string button = page + ".b" + name;
            app_.call({"ttk::button", button, "-text", row.label, "-command", command(std::move(run))});
            grid(app_, button, counter, 0, "w", "4", 2);
            ++counter;
            continue;
        }
        std::string label = page + ".l" + name;
        app_.call({"ttk::label", label, "-text", row.label});
        grid(app_, label, counter, 0, "w", "2", 1, LabelGap);
        grid(app_, make_widget(page, name, row), counter, 1, "w", "2");
        if (!row.help.empty()) {
            std::string help = page + ".h" + name;
            app_.call({"ttk::label", help, "-text", row.help, "-foreground", note_fg});
            grid(app_, help, counter + 1, 0, "w", "0", 2);
            ++counter;
        }
        ++counter;
    }
}

// Creates the control for a row and returns its path for the caller to place. The fallback label
// has no variable, so it keeps the value read at this moment.
std::string SettingsWindow::make_widget(const std::string& page, const std::string& name, const SettingsRow& row) {
    std::string path = page + ".w" + name;
    if (row.kind == "bool") return bool_widget(path, row);
    if (row.kind == "choice") return choice_widget(path, row);
    if (row.kind == "int") return int_widget(path, row);
    if (row.kind == "text") return text_widget(path, row);
    app_.call({"ttk::label", path, "-text", text_form(_get_value(row.key, ""))});
    return path;
}

std::string SettingsWindow::bool_widget(const std::string& path, const SettingsRow& row) {
    bool on = zandrel_config::lenient_flag(_get_value(row.key, false));
    std::string var = new_var(row.key, on ? "1" : "0");
    // Tk updates the variable before it runs the command, so the value read here is the new state.
    // A variable that cannot be read counts as unticked.
    std::string cmd = command([this, key = row.key, var] { _set_value(key, Json(app_.get_var(var) == "1")); });
    app_.call({"ttk::checkbutton", path, "-variable", var, "-onvalue", "1", "-offvalue", "0", "-command", cmd});
    return path;
}

std::string SettingsWindow::choice_widget(const std::string& path, const SettingsRow& row) {
    Choices options;
    if (const auto* c = std::get_if<Choices>(&row.options)) options = *c;
    std::string current = text_form(_get_value(row.key, ""));
    std::string var = new_var(row.key, "");
    std::vector<std::string> displays;
    for (const auto& [value, display] : options) displays.push_back(display);
    // Values are compared by their text form, and the first match wins. A stored value that
    // matches no option leaves the box blank rather than selecting one, and nothing is written
    // until the user picks.
    for (const auto& [value, display] : options)
        if (text_form(value) == current) {
            app_.set_var(var, display);
            break;
        }
    app_.call({"ttk::combobox", path, "-textvariable", var, "-state", "readonly", "-width", "28", "-values",
               app_.make_list(displays)});
    // The closure holds its own copy of the options, since it can run long after the caller's row
    // table is gone.
    bind(path, "<<ComboboxSelected>>", [this, key = row.key, var, options](const TkApp::Args&) {
        _on_choice(key, var, options);
        return std::string();
    });
    return path;
}

std::string SettingsWindow::int_widget(const std::string& path, const SettingsRow& row) {
    const auto* bounds = std::get_if<Bounds>(&row.options);
    // Thrown while the window is being built, so the constructor's handler removes the window
    // before the error reaches the caller.
    if (!bounds) throw SettingsError("int row " + row.key + " has no min and max");
    std::string shown = text_form(_get_value(row.key, ""));
    std::string var = new_var(row.key, shown);
    shown_[row.key] = shown;
    app_.call({"ttk::spinbox", path, "-from", std::to_string(bounds->first), "-to", std::to_string(bounds->second),
               "-width", "8", "-textvariable", var});
    auto commit = [this, key = row.key, var, low = bounds->first, high = bounds->second](const TkApp::Args&) {
        _write_int(key, var, low, high);
        return std::string();
    };
    // Both events share one commit: after Return has written a value, leaving the field finds it
    // unchanged and does nothing. Stepping with the arrows writes nothing until one of these
    // events comes.
    bind(path, "<FocusOut>", commit);
    bind(path, "<Return>", commit);
    return path;
}

std::string SettingsWindow::text_widget(const std::string& path, const SettingsRow& row) {
    std::string shown = text_form(_get_value(row.key, ""));
    std::string var = new_var(row.key, shown);
    shown_[row.key] = shown;
    app_.call({"ttk::entry", path, "-width", "28", "-textvariable", var});
    bind(path, "<FocusOut>", [this, key = row.key, var](const TkApp::Args&) {
        _write_text(key, var);
        return std::string();
    });
    return path;
}

// Turns the display text back into its stored value, so the callback receives the original JSON
// type. With duplicate display texts the first wins; a text that matches none is passed on as a
// string.
void SettingsWindow::_on_choice(const std::string& key, const std::string& holder, const Choices& options) {
    std::string chosen = app_.get_var(holder).value_or("");
    for (const auto& [value, display] : options)
        if (display == chosen) {
            _set_value(key, value);
            return;
        }
    _set_value(key, Json(chosen));
}

// Writes a changed number, clamped to the bounds. With bounds 1 to 60 and "10" shown, typing 99
// puts 60 in the field and stores 60; typing 99 again only resets the field, as 60 is already the
// shown value. Text that does not parse, an empty field included, brings the shown value back.
void SettingsWindow::_write_int(const std::string& key, const std::string& holder, long long low, long long high) {
    std::string typed = text::strip(app_.get_var(holder).value_or(""));
    const std::string& shown = shown_[key];
    if (typed == text::strip(shown)) return;
    long long value = 0;
    if (!text::parse_int(typed, value)) {
        app_.set_var(holder, shown);
        return;
    }
    value = std::max(low, std::min(high, value));
    std::string committed = std::to_string(value);
    app_.set_var(holder, committed);
    if (committed == text::strip(shown)) return;
    // Recorded before the callback runs, so a focus change that the callback sets off finds
    // nothing new to write.
    shown_[key] = committed;
    _set_value(key, Json(value));
}

// Compares and stores the text exactly as typed: surrounding blanks are kept, and an emptied field
// is written as an empty string.
void SettingsWindow::_write_text(const std::string& key, const std::string& holder) {
    std::string typed = app_.get_var(holder).value_or("");
    if (typed == shown_[key]) return;
    shown_[key] = typed;
    _set_value(key, Json(typed));
}

// ------------------------------------------------------------------ update prompts

namespace {

// A release that is not an object, or lacks the field, gives empty text, so the notice can still
// be shown.
std::string field_text(const Json& release, const char* field) {
    if (!release.is_object() || !release.contains(field)) return "";
    return text_form(release[field]);
}

// Brings an open message box to the front once it is mapped: above every window and holding
// the keyboard focus on its default button. Tk moves the display's focus only when it already
// holds it, which without a window manager it never does: keys would go to whatever window
// lies under the pointer, while the box's grab ignores them there.
class BoxInFront {
public:
    // Tk's scripted message box is a child of its parent under this fixed name; "." needs its own
    // case because appending to it would give two dots. Where the platform draws a native box, no
    // such window appears and the timer simply keeps polling.
    BoxInFront(TkApp& app, const std::string& master, std::string button)
        : app_(app), box_(master == "." ? ".__tk__messagebox" : master + ".__tk__messagebox"), button_(std::move(button)) {
        arm();
    }
    ~BoxInFront() {
        // The pending callback captures this, so it must not outlive the object.
        if (timer_) app_.after_cancel(*timer_);
    }
    BoxInFront(const BoxInFront&) = delete;
    BoxInFront& operator=(const BoxInFront&) = delete;

private:
    void arm() {
        timer_ = app_.after(20, [this] {
            // The id is cleared before bring(), which may arm the timer again; clearing it
            // afterwards would lose the new id and leave that timer impossible to cancel.
            timer_.reset();
            bring();
        });
    }
    // Polls every 20 ms until the box is mapped, then acts once and stops. It also stops for good
    // when the main window has gone.
    void bring() {
        if (!app_.main_window_exists()) return;
        if (!app_.winfo_exists(box_) || app_.try_call({"winfo", "ismapped", box_}).value_or("") != "1") return arm();
        app_.try_call({"raise", box_});
        const std::string target = box_ + "." + button_;
        // Falls back to the box itself when it has no button of that name.
        app_.try_call({"focus", "-force", app_.winfo_exists(target) ? target : box_});
    }

    TkApp& app_;
    std::string box_, button_;
    std::optional<std::uint64_t> timer_;
};

// The keyboard focus back to where it last was in `master` once the box is answered, for the
// same reason: else the next keys go where the pointer happens to be.
void refocus(TkApp& app, const std::string& master) {
    if (!app.main_window_exists() || !app.winfo_exists(master)) return;
    std::string last = app.try_call({"focus", "-lastfor", master}).value_or("");
    if (last.empty() || !app.winfo_exists(last)) return;
    // The last focused widget may sit on a notebook page that is now hidden, and keys should not
    // go to something the user cannot see.
    if (app.try_call({"winfo", "viewable", last}).value_or("") == "1") app.try_call({"focus", "-force", last});
}

// The box's answer; "" when the box went with the window (the program is stopping), which
// ends its wait with an error from Tk.
std::string ask(TkApp& app, const std::string& master, const std::string& default_button, const TkApp::Args& box) {
    std::string answer;
    {
        // Armed before the call, because the call blocks until the user answers and the timer
        // fires from the event loop running inside it. The scope ends before refocus(), so a late
        // timer cannot pull the focus back to the box.
        BoxInFront front(app, master, default_button);
        try {
            answer = app.call(box);
        } catch (const zandrel_gui::TkError&) {
            // With the main window still there the error is a real failure and goes to the caller.
            if (app.main_window_exists()) throw;
            return "";
        }
    }
    refocus(app, master);
    return answer;
}

}  // namespace

// The same button is made the box's default and given the keyboard focus, so Enter and the
// highlight agree. An empty answer, from a box that vanished with the window, counts as no.
bool show_first_run(TkApp& app, const std::string& master, const TrFn& tr, bool default_yes) {
    const char* button = default_yes ? "yes" : "no";
    std::string answer = ask(app, master, button, {"tk_messageBox", "-type", "yesno", "-icon", "question", "-parent", master, "-title",
                                   tr("update_first_run_title", {}), "-message", tr("update_first_run_msg", {}),
                                   "-default", button});
    return answer == "yes";
}

std::string show_update_notice(TkApp& app, const std::string& master, const TrFn& tr, const Json& release,
                               const std::string& url) {
    (void)url;  // the box offers no link; the caller opens the address for "download"
    // The release's fields enter only as placeholder values, and the finished message is a single
    // Tk argument, so brackets or dollar signs in the notes stay plain text.
    std::string message =
        tr("update_available_msg", {{"version", field_text(release, "version")}, {"notes", field_text(release, "notes")}});
    std::string answer = ask(app, master, "yes", {"tk_messageBox", "-type", "yesnocancel", "-icon", "question", "-parent", master,
                                   "-title", tr("update_available_title", {}), "-message", message});
    if (answer == "yes") return "download";
    if (answer == "no") return "later";
    return "disable";
}

}  // namespace zandrel_settings
