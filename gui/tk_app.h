// TkApp: the one Tcl/Tk 8.6 interpreter of the window side, driven from C++.
//
// Thread ownership: the thread that constructs a TkApp is its Tk thread, and only that thread
// may use it (every member checks this and throws TkError, untouched, when called from
// another thread). Worker threads never call it; they post to the window's own queue, which a
// Tk timer drains on the Tk thread.
//
// Commands are evaluated from argument vectors (`call`): each argument becomes its own Tcl
// object and is never parsed as script, so outside text (log lines, replies, theme names,
// labels) is always safe to pass. `eval_script` is only for fixed scripts written in this
// code. C++ callbacks are registered as Tcl commands and live until unregistered or until the
// TkApp is destroyed; an exception from a callback becomes a Tcl error, which the background
// error handler logs on "Zandrel.GUI" (tests can watch it through `set_error_hook`).
//
// Ownership: TkApp owns the interpreter, its main window ".", every registered command and
// timer. Photo images and fonts made through it are owned by the returned RAII objects, which
// must not outlive the TkApp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct Tcl_Interp;

namespace zandrel_gui {

struct TkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

class TkApp;

// A Tk photo image made from PNG bytes; deletes the image when dropped.
class PhotoImage {
public:
    PhotoImage(TkApp& app, std::string name) : app_(&app), name_(std::move(name)) {}
    ~PhotoImage();
    PhotoImage(const PhotoImage&) = delete;
    PhotoImage& operator=(const PhotoImage&) = delete;
    const std::string& name() const { return name_; }

private:
    TkApp* app_;
    std::string name_;
};

// Measures text for wrapping; the production form is a Tk font (TkFont), tests inject their
// own. `name` is what canvas text items are drawn with.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    // Width in pixels of UTF-8 text drawn in the font.
    virtual int measure(std::string_view utf8) const = 0;
    // The "linespace" metric.
    virtual int linespace() const = 0;
    virtual const std::string& name() const = 0;
};

// A named Tk font ("font create"), measured through the Tk C API; deleted when dropped.
// Tk 8.6 on X11 measures a text as the sum of its characters' advances, so measure() sums
// per-character widths cached on first use (equal to Tk's own measure, several times faster
// for wrapping).
class TkFont : public TextMeasurer {
public:
    // family and size as Tk takes them ("TkFixedFont" 10); a size of 0 keeps the family's own.
    TkFont(TkApp& app, const std::string& family, int size);
    ~TkFont() override;
    TkFont(const TkFont&) = delete;
    TkFont& operator=(const TkFont&) = delete;
    int measure(std::string_view utf8) const override;
    int linespace() const override;
    const std::string& name() const override { return name_; }

private:
    int char_width(std::uint32_t key, std::string_view utf8) const;
    TkApp* app_;
    std::string name_;
    void* font_ = nullptr;  // Tk_Font
    mutable std::array<int, 128> ascii_{};
    mutable std::unordered_map<std::uint32_t, int> other_;  // by the character's UTF-8 bytes
};

class TkApp {
public:
    using Args = std::vector<std::string>;
    // A registered command: receives its arguments (without the command name); the returned
    // text becomes the Tcl result.
    using Command = std::function<std::string(const Args& args)>;

    // Creates the interpreter and initialises Tcl and Tk (needs an X display: $DISPLAY).
    // The main window "." is shown unless `withdrawn`. Throws TkError.
    explicit TkApp(bool withdrawn = false);
    ~TkApp();
    TkApp(const TkApp&) = delete;
    TkApp& operator=(const TkApp&) = delete;

    // Evaluates one command from an argument vector; returns its result, throws TkError.
    std::string call(const Args& argv);
    // As call, but returns no value on a Tcl error instead of throwing.
    std::optional<std::string> try_call(const Args& argv);
    // Evaluates a fixed script of this code (never outside text). Throws TkError.
    std::string eval_script(const std::string& script);

    // Registers fn under a new unique command name (prefix + number) and returns the name.
    std::string register_command(const std::string& prefix, Command fn);
    void unregister_command(const std::string& name);

    // Binds `sequence` on `tag` (a widget path or bind tag) to fn, called with the event
    // fields named by `fields` ("%x", "%y", ...) in that order. When fn returns "break" the
    // event's remaining bindings are skipped. Returns the command name (binding the same
    // sequence again leaves the earlier command registered until unregister_command).
    std::string bind(const std::string& tag, const std::string& sequence, const std::vector<std::string>& fields,
                     Command fn);

    // One-shot timer on the Tk event loop; returns an id for after_cancel.
    std::uint64_t after(int ms, std::function<void()> fn);
    void after_cancel(std::uint64_t id);

    // Global Tcl variables.
    void set_var(const std::string& name, const std::string& value);
    std::optional<std::string> get_var(const std::string& name);
    void unset_var(const std::string& name);

    // Photo image from PNG bytes (handed to Tk as base64 "-data").
    std::unique_ptr<PhotoImage> photo_from_png(std::string_view png);
    // Pixel of a photo image, alpha included; throws TkError outside the image.
    Rgba photo_pixel(const std::string& image, int x, int y);
    std::pair<int, int> photo_size(const std::string& image);

    // The system clipboard through the root window. clipboard_append passes "--" first, so
    // data beginning with "-" is never read as an option.
    void clipboard_clear();
    void clipboard_append(const std::string& data);
    std::optional<std::string> clipboard_get();

    // A Tcl list text of the items (for options that take a list, such as -values).
    std::string make_list(const std::vector<std::string>& items);
    // The elements of a Tcl list text (empty when it is not a list).
    std::vector<std::string> split_list(const std::string& list);

    // winfo queries.
    bool winfo_exists(const std::string& path);
    int winfo_int(const std::string& query, const std::string& path);  // rootx, width, ...
    std::string winfo(const std::string& query, const std::string& path);

    // Event loop: runs until "." is destroyed; update processes everything pending;
    // do_one_event handles one event (waiting for it when `wait`), false when none ran.
    void mainloop();
    void update();
    bool do_one_event(bool wait);
    bool main_window_exists();

    // Called with the message of every background (callback) error, besides the log line.
    void set_error_hook(std::function<void(const std::string&)> hook);

    // A fresh name that no other caller gets ("zandrel7").
    std::string unique_name(const std::string& prefix);

    Tcl_Interp* interp();
    void* main_tkwin();  // Tk_Window of "."
    void check_thread() const;

private:
    struct CommandEntry;
    struct TimerEntry;
    friend struct TkAppAccess;
    void report_background_error(const std::string& message);

    Tcl_Interp* interp_ = nullptr;
    std::thread::id owner_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::unique_ptr<TimerEntry>> timers_;
    std::function<void(const std::string&)> error_hook_;
};

}  // namespace zandrel_gui
