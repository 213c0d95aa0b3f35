/*
 * Sends pointer and key actions as fake input events over one X display connection, opened by the
 * constructor and held until destruction. Typed text goes through key, which builds each stroke
 * from press. Events are sent without delay, and each action ends with XSync, so the server has
 * processed them when the call returns.
 */
#include "xtest_input.h"

#include <X11/Xlib.h>

#include <cctype>
#include <stdexcept>

// The few entry points of the X test extension's client library (its development header is
// not installed here; the library is).
extern "C" {
int XTestQueryExtension(Display*, int*, int*, int*, int*);
int XTestFakeKeyEvent(Display*, unsigned int keycode, int is_press, unsigned long delay);
int XTestFakeButtonEvent(Display*, unsigned int button, int is_press, unsigned long delay);
int XTestFakeMotionEvent(Display*, int screen, int x, int y, unsigned long delay);
}

namespace guitest {

XTestInput::XTestInput() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display for test input");
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &ev, &err, &major, &minor)) {
        // The destructor does not run for a constructor that throws, so the connection is closed
        // here.
        XCloseDisplay(display_);
        throw std::runtime_error("the X server has no test extension");
    }
}

XTestInput::~XTestInput() { XCloseDisplay(display_); }

void XTestInput::move(int root_x, int root_y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), root_x, root_y, 0);
    XSync(display_, False);
}

void XTestInput::click(int button) {
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), True, 0);
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, 0);
    XSync(display_, False);
}

void XTestInput::drag(int from_x, int from_y, int to_x, int to_y) {
    move(from_x, from_y);
    XTestFakeButtonEvent(display_, 1, True, 0);
    constexpr int steps = 4;
    // Multiplying before dividing makes the last step land exactly on the target: from 0 to 10 the
    // values are 2, 5, 7 and 10.
    for (int i = 1; i <= steps; ++i)
        XTestFakeMotionEvent(display_, DefaultScreen(display_), from_x + (to_x - from_x) * i / steps,
                             from_y + (to_y - from_y) * i / steps, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
}

void XTestInput::press(const std::string& keysym, bool down) {
    KeySym sym = XStringToKeysym(keysym.c_str());
    // Code 0 means no key, so an unknown name and a symbol the keyboard lacks both end in the
    // exception below.
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    if (!code) throw std::runtime_error("no key for " + keysym);
    XTestFakeKeyEvent(display_, code, down ? True : False, 0);
}

void XTestInput::key(const std::string& keysym, const std::string& modifier) {
    if (!modifier.empty()) press(modifier, true);
    press(keysym, true);
    press(keysym, false);
    if (!modifier.empty()) press(modifier, false);
    XSync(display_, False);
}

void XTestInput::type(const std::string& text) {
    for (char c : text) {
        // A space has to be given by its key name; an uppercase letter is sent as its lowercase
        // key with Shift_L held.
        if (c == ' ') key("space");
        else if (std::isupper(static_cast<unsigned char>(c))) key(std::string(1, static_cast<char>(std::tolower(c))), "Shift_L");
        else key(std::string(1, c));
    }
}

}  // namespace guitest
