/*
 * Runs one Tcl/Tk interpreter from C++: argument vectors become Tcl objects for evaluation, and
 * C++ functions come back in as Tcl commands, event bindings and timers. An exception from a
 * callback is turned into a Tcl error or handed to report_background_error. Tcl owns the entry
 * behind a registered command, while timers_ owns the entry behind a pending timer; one counter
 * numbers both timers and generated names. Fonts and photo images call into the app when they are
 * destroyed, so they have to go before it.
 */
#include "gui/tk_app.h"

#include "gui/colors.h"

#include "platform/crypto.h"
#include "platform/logging.h"

#include <tcl.h>
#include <tk.h>

#include <cstring>

namespace zandrel_gui {

namespace {

logging::Logger& gui_log() { return logging::get_logger("Zandrel.GUI"); }

// The new object has a reference count of zero: the caller must either hand it to Tcl, which takes
// a reference, or take and drop one itself.
Tcl_Obj* new_obj(std::string_view s) { return Tcl_NewStringObj(s.data(), static_cast<int>(s.size())); }

// Copies the text out, because the buffer belongs to the object and may go with it.
std::string obj_text(Tcl_Obj* o) {
    int len = 0;
    const char* p = Tcl_GetStringFromObj(o, &len);
    return std::string(p, static_cast<std::size_t>(len));
}

// Holds references to a vector of fresh Tcl objects for one evaluation.
class ObjVector {
public:
    explicit ObjVector(const TkApp::Args& argv) {
        objs_.reserve(argv.size());
        for (const auto& a : argv) {
            Tcl_Obj* o = new_obj(a);
            // The reference keeps the argument alive through the whole evaluation, whatever the
            // command does with its own references; the destructor gives it back.
            Tcl_IncrRefCount(o);
            objs_.push_back(o);
        }
    }
    ~ObjVector() {
        for (Tcl_Obj* o : objs_) Tcl_DecrRefCount(o);
    }
    int size() const { return static_cast<int>(objs_.size()); }
    Tcl_Obj** data() { return objs_.data(); }

private:
    std::vector<Tcl_Obj*> objs_;
};

}  // namespace

// What Tcl hands back as client data when a command runs. Tcl holds the one owning pointer, and
// command_deleted frees the entry when the command or its interpreter is deleted.
struct TkApp::CommandEntry {
    TkApp* app;
    Command fn;
    bool binding;  // "break" from fn becomes TCL_BREAK
};

// A pending one-shot timer. timers_ owns it and Tcl has a bare pointer to it, so the Tcl handler
// must be deleted, or have fired, before the entry is freed.
struct TkApp::TimerEntry {
    TkApp* app;
    std::uint64_t id;
    Tcl_TimerToken token = nullptr;
    std::function<void()> fn;
};

// The C-style functions that Tcl calls, kept in a friend of TkApp so that they can reach its
// private entries and timers_.
struct TkAppAccess {
    static int command(ClientData client, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
        auto* e = static_cast<TkApp::CommandEntry*>(client);
        TkApp::Args args;
        args.reserve(objc > 0 ? objc - 1 : 0);
        // Word 0 is the command's own name, so a binding with the fields %x and %y arrives with
        // objc 3 and gives fn two arguments.
        for (int i = 1; i < objc; ++i) args.push_back(obj_text(objv[i]));
        try {
            std::string result = e->fn(args);
            // For a plain command the text "break" is an ordinary result; for a binding it stops
            // Tk from running the event's remaining bindings.
            if (e->binding && result == "break") return TCL_BREAK;
            Tcl_SetObjResult(interp, new_obj(result));
            return TCL_OK;
        } catch (const std::exception& ex) {
            Tcl_SetObjResult(interp, new_obj(ex.what()));
            return TCL_ERROR;
        } catch (...) {
            Tcl_SetObjResult(interp, new_obj("unknown C++ exception"));
            return TCL_ERROR;
        }
    }
    static void command_deleted(ClientData client) { delete static_cast<TkApp::CommandEntry*>(client); }

    static void timer(ClientData client) {
        auto* t = static_cast<TkApp::TimerEntry*>(client);
        TkApp* app = t->app;
        auto it = app->timers_.find(t->id);
        if (it == app->timers_.end()) return;
        // The entry leaves the map before fn runs. A callback may then cancel its own id, which
        // finds nothing, or start new timers, without freeing the function that is still running.
        std::unique_ptr<TkApp::TimerEntry> owned = std::move(it->second);
        app->timers_.erase(it);
        try {
            owned->fn();
        } catch (const std::exception& ex) {
            app->report_background_error(ex.what());
        } catch (...) {
            app->report_background_error("unknown C++ exception in a timer");
        }
    }
};

TkApp::TkApp(bool withdrawn) : owner_(std::this_thread::get_id()) {
    // Tcl wants this call before an interpreter is created; the static makes it happen once per
    // process, however many TkApp objects are built.
    static const bool located = [] {
        Tcl_FindExecutable(nullptr);
        return true;
    }();
    (void)located;
    interp_ = Tcl_CreateInterp();
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        // The message belongs to the interpreter, so it is copied before the interpreter is
        // deleted. The cleanup is done here because the destructor does not run when a constructor
        // throws.
        std::string why = Tcl_GetStringResult(interp_);
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        throw TkError("Tk could not start: " + why);
    }
    if (withdrawn) call({"wm", "withdraw", "."});
    // Callback errors are logged instead of opening Tk's error dialog.
    std::string handler = register_command("zandrel_bgerror", [this](const Args& a) {
        // Tcl calls the handler with the message first and the return options after it, so a[0] is
        // the text to report.
        report_background_error(a.empty() ? std::string("unknown error") : a[0]);
        return std::string();
    });
    call({"interp", "bgerror", "", handler});
}

// Order matters: the timer handlers go while their entries still exist, then the window tree is
// destroyed while its commands are still registered, and last the interpreter goes, which frees
// the remaining command entries through command_deleted.
TkApp::~TkApp() {
    for (auto& [id, t] : timers_)
        if (t->token) Tcl_DeleteTimerHandler(t->token);
    timers_.clear();
    if (interp_) {
        Tcl_Eval(interp_, "catch {destroy .}");
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
    }
}

// The thread is compared first, so a call from another thread fails before interp_ is read.
void TkApp::check_thread() const {
    if (std::this_thread::get_id() != owner_) throw TkError("TkApp used off its Tk thread");
    if (!interp_) throw TkError("Tk interpreter is gone");
}

Tcl_Interp* TkApp::interp() {
    check_thread();
    return interp_;
}

void* TkApp::main_tkwin() {
    check_thread();
    Tk_Window w = Tk_MainWindow(interp_);
    if (!w) throw TkError("the main window is gone");
    return w;
}

std::string TkApp::call(const Args& argv) {
    check_thread();
    // An empty vector has no command to run, and the error text below needs argv[0].
    if (argv.empty()) throw TkError("empty command");
    ObjVector objs(argv);
    // Evaluates at global level, so a call made from inside a callback does not see the local
    // variables of a Tcl procedure that happens to be running.
    int code = Tcl_EvalObjv(interp_, objs.size(), objs.data(), TCL_EVAL_GLOBAL);
    std::string result = obj_text(Tcl_GetObjResult(interp_));
    if (code != TCL_OK) throw TkError(argv[0] + ": " + result);
    return result;
}

// Each TkError becomes an empty value, including the ones for a wrong thread or an empty command,
// so a caller cannot tell these from a Tcl error.
std::optional<std::string> TkApp::try_call(const Args& argv) {
    try {
        return call(argv);
    } catch (const TkError&) {
        return std::nullopt;
    }
}

std::string TkApp::eval_script(const std::string& script) {
    check_thread();
    int code = Tcl_EvalEx(interp_, script.data(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL);
    std::string result = obj_text(Tcl_GetObjResult(interp_));
    if (code != TCL_OK) throw TkError(result);
    return result;
}

std::string TkApp::unique_name(const std::string& prefix) { return prefix + std::to_string(next_id_++); }

std::string TkApp::register_command(const std::string& prefix, Command fn) {
    check_thread();
    std::string name = unique_name(prefix);
    auto* e = new CommandEntry{this, std::move(fn), false};
    Tcl_CreateObjCommand(interp_, name.c_str(), &TkAppAccess::command, e, &TkAppAccess::command_deleted);
    return name;
}

void TkApp::unregister_command(const std::string& name) {
    check_thread();
    Tcl_DeleteCommand(interp_, name.c_str());
}

std::string TkApp::bind(const std::string& tag, const std::string& sequence, const std::vector<std::string>& fields,
                        Command fn) {
    check_thread();
    std::string name = unique_name("zandrel_bind");
    auto* e = new CommandEntry{this, std::move(fn), true};
    Tcl_CreateObjCommand(interp_, name.c_str(), &TkAppAccess::command, e, &TkAppAccess::command_deleted);
    // The script holds only our own command name and %-fields; Tk quotes what it substitutes.
    std::string script = name;
    // With the name zandrel_bind5 and the fields %x and %y the script is "zandrel_bind5 %x %y"; Tk
    // puts in the event's values before evaluating it.
    for (const auto& f : fields) script += " " + f;
    call({"bind", tag, sequence, script});
    return name;
}

std::uint64_t TkApp::after(int ms, std::function<void()> fn) {
    check_thread();
    std::uint64_t id = next_id_++;
    auto t = std::make_unique<TimerEntry>();
    t->app = this;
    t->id = id;
    t->fn = std::move(fn);
    // Tcl keeps the bare pointer, which stays valid when the unique_ptr moves into the map. The
    // timer cannot fire before that, since handlers run from the event loop on this same thread. A
    // negative delay counts as 0.
    t->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, &TkAppAccess::timer, t.get());
    timers_.emplace(id, std::move(t));
    return id;
}

void TkApp::after_cancel(std::uint64_t id) {
    check_thread();
    auto it = timers_.find(id);
    // An id that has already fired or been cancelled is no longer in the map, so cancelling it
    // again does nothing.
    if (it == timers_.end()) return;
    Tcl_DeleteTimerHandler(it->second->token);
    timers_.erase(it);
}

void TkApp::set_var(const std::string& name, const std::string& value) {
    check_thread();
    Tcl_Obj* v = new_obj(value);
    // Holding a reference keeps the value valid whether or not Tcl stores it; on failure the flag
    // below leaves the reason in the interpreter's result for the exception.
    Tcl_IncrRefCount(v);
    Tcl_Obj* r = Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, v, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(v);
    if (!r) throw TkError("set " + name + ": " + Tcl_GetStringResult(interp_));
}

std::optional<std::string> TkApp::get_var(const std::string& name) {
    check_thread();
    Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    if (!v) return std::nullopt;
    return obj_text(v);
}

void TkApp::unset_var(const std::string& name) {
    check_thread();
    Tcl_UnsetVar2(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
}

std::unique_ptr<PhotoImage> TkApp::photo_from_png(std::string_view png) {
    if (auto size = _png_declared_size(png)) {
        auto [w, h] = *size;
        // The sides are tested first, so the product stays small. 32767 x 1024 is 33553408 pixels
        // and passes the limit of 33554432; 8192 x 8192 is 67108864 and is refused. Bytes without
        // a readable header skip this test and are left to Tk's decoder.
        if (w > MAX_IMAGE_SIDE || h > MAX_IMAGE_SIDE || w * h > MAX_IMAGE_PIXELS)
            throw TkError(std::to_string(w) + " x " + std::to_string(h) + " pixels is beyond the largest image drawn (" +
                          std::to_string(MAX_IMAGE_SIDE) + " pixels a side, " +
                          std::to_string(MAX_IMAGE_PIXELS / (1024 * 1024)) + " megapixels)");
    }
    std::string name = call({"image", "create", "photo", "-format", "png", "-data", crypto::base64_encode(png)});
    return std::make_unique<PhotoImage>(*this, name);
}

PhotoImage::~PhotoImage() {
    try {
        // interp() throws on a wrong thread or a missing interpreter; the catch keeps that inside
        // the destructor, and the image is then not deleted here.
        if (app_->interp()) app_->try_call({"image", "delete", name_});
    } catch (...) {
    }
}

Rgba TkApp::photo_pixel(const std::string& image, int x, int y) {
    check_thread();
    Tk_PhotoHandle h = Tk_FindPhoto(interp_, image.c_str());
    if (!h) throw TkError("no photo image " + image);
    Tk_PhotoImageBlock b;
    Tk_PhotoGetImage(h, &b);
    if (x < 0 || y < 0 || x >= b.width || y >= b.height) throw TkError("pixel outside the image");
    // Rows are pitch bytes apart and pixels pixelSize bytes apart: with a pitch of 40 and 4 bytes
    // a pixel, pixel (3, 2) starts at byte 2 * 40 + 3 * 4 = 92. The offsets then say where each
    // channel lies within the pixel.
    const unsigned char* p = b.pixelPtr + y * b.pitch + x * b.pixelSize;
    return Rgba{p[b.offset[0]], p[b.offset[1]], p[b.offset[2]], p[b.offset[3]]};
}

std::pair<int, int> TkApp::photo_size(const std::string& image) {
    check_thread();
    Tk_PhotoHandle h = Tk_FindPhoto(interp_, image.c_str());
    if (!h) throw TkError("no photo image " + image);
    int w = 0, hh = 0;
    Tk_PhotoGetSize(h, &w, &hh);
    return {w, hh};
}

void TkApp::clipboard_clear() { call({"clipboard", "clear"}); }

void TkApp::clipboard_append(const std::string& data) { call({"clipboard", "append", "--", data}); }

// Tk raises an error when the clipboard holds no text to give, which comes back as no value.
std::optional<std::string> TkApp::clipboard_get() { return try_call({"clipboard", "get"}); }

// Lets Tcl do the quoting, so that split_list gives the same items back: "a b" and "c" become "{a
// b} c".
std::string TkApp::make_list(const std::vector<std::string>& items) {
    check_thread();
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    for (const auto& i : items) Tcl_ListObjAppendElement(nullptr, list, new_obj(i));
    std::string out = obj_text(list);
    Tcl_DecrRefCount(list);
    return out;
}

std::vector<std::string> TkApp::split_list(const std::string& list) {
    check_thread();
    Tcl_Obj* o = new_obj(list);
    Tcl_IncrRefCount(o);
    int n = 0;
    Tcl_Obj** items = nullptr;
    std::vector<std::string> out;
    // The element array belongs to the list object, so the texts are copied before its reference
    // is dropped. Text that is no valid list, such as one with an unmatched brace, leaves the
    // result empty.
    if (Tcl_ListObjGetElements(interp_, o, &n, &items) == TCL_OK)
        for (int i = 0; i < n; ++i) out.push_back(obj_text(items[i]));
    Tcl_DecrRefCount(o);
    return out;
}

bool TkApp::winfo_exists(const std::string& path) { return call({"winfo", "exists", path}) == "1"; }

int TkApp::winfo_int(const std::string& query, const std::string& path) {
    std::string r = call({"winfo", query, path});
    try {
        // Text that is not a number, or a number too large for int, is rethrown as TkError, so
        // callers have one exception type to handle.
        return std::stoi(r);
    } catch (...) {
        throw TkError("winfo " + query + " gave " + r);
    }
}

std::string TkApp::winfo(const std::string& query, const std::string& path) { return call({"winfo", query, path}); }

bool TkApp::main_window_exists() {
    check_thread();
    return Tk_MainWindow(interp_) != nullptr;
}

// Sleeps in Tcl until an event arrives and looks for the main window again after each one, so it
// returns once "." has been destroyed. The interpreter itself stays until the destructor.
void TkApp::mainloop() {
    check_thread();
    while (Tk_MainWindow(interp_) != nullptr) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

// Handles events until none is ready, including those that callbacks queue meanwhile.
void TkApp::update() {
    check_thread();
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
}

bool TkApp::do_one_event(bool wait) {
    check_thread();
    return Tcl_DoOneEvent(TCL_ALL_EVENTS | (wait ? 0 : TCL_DONT_WAIT)) != 0;
}

void TkApp::set_error_hook(std::function<void(const std::string&)> hook) { error_hook_ = std::move(hook); }

// Timer callbacks report here directly; errors from commands and bindings run by the event loop
// arrive through the handler registered in the constructor.
void TkApp::report_background_error(const std::string& message) {
    gui_log().error("Tk callback failed: " + message);
    if (error_hook_) error_hook_(message);
}

// ------------------------------------------------------------------ fonts

TkFont::TkFont(TkApp& app, const std::string& family, int size) : app_(&app) {
    name_ = app.unique_name("zandrel_font");
    // A named font ("TkFixedFont") as family stands for that font's actual family.
    std::string fam = family;
    for (const auto& n : app.split_list(app.call({"font", "names"})))
        if (n == family) fam = app.call({"font", "actual", family, "-family"});
    TkApp::Args args{"font", "create", name_, "-family", fam};
    if (size != 0) args.insert(args.end(), {"-size", std::to_string(size)});
    app.call(args);
    font_ = Tk_GetFont(app.interp(), static_cast<Tk_Window>(app.main_tkwin()), name_.c_str());
    if (!font_) {
        // The destructor does not run for a constructor that throws, so the named font has to be
        // deleted here.
        app.try_call({"font", "delete", name_});
        throw TkError("font " + family + " could not be made");
    }
}

TkFont::~TkFont() {
    try {
        // Releases our use of the font before deleting its name, since Tk puts off deleting a
        // named font that is still in use.
        if (font_) Tk_FreeFont(static_cast<Tk_Font>(font_));
        app_->try_call({"font", "delete", name_});
    } catch (...) {
    }
}

int TkFont::char_width(std::uint32_t key, std::string_view utf8) const {
    if (key < 128) {
        int& w = ascii_[key];
        if (w == 0) w = 1 + Tk_TextWidth(static_cast<Tk_Font>(font_), utf8.data(), static_cast<int>(utf8.size()));
        return w - 1;  // stored plus one so 0 means "not measured yet"
    }
    auto it = other_.find(key);
    // Presence in the map marks a measured character, so widths are stored here as they are,
    // without the plus one of the ASCII table.
    if (it == other_.end())
        it = other_.emplace(key, Tk_TextWidth(static_cast<Tk_Font>(font_), utf8.data(), static_cast<int>(utf8.size()))).first;
    return it->second;
}

int TkFont::measure(std::string_view utf8) const {
    int total = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            total += char_width(c, utf8.substr(i, 1));
            ++i;
            continue;
        }
        // The lead byte gives the character's length. A stray continuation byte counts as one, and
        // the next line keeps a character cut off at the end of the text from reading past it.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        len = std::min(len, utf8.size() - i);
        std::string_view ch = utf8.substr(i, len);
        std::uint32_t key = 0;
        // The bytes C3 A9 give the key 0xC3A9, and four bytes just fill the 32 bits. The first
        // byte is at least 0x80, so no key here falls in the ASCII table's range.
        for (unsigned char b : ch) key = (key << 8) | b;  // a character's bytes identify it
        total += char_width(key, ch);
        i += len;
    }
    return total;
}

int TkFont::linespace() const {
    Tk_FontMetrics m;
    Tk_GetFontMetrics(static_cast<Tk_Font>(font_), &m);
    return m.linespace;
}

}  // namespace zandrel_gui
