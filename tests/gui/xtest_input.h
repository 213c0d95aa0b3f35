// Keys and pointer as a user gives them: events made by the X server itself through its test
// extension, so they reach whichever window the server routes them to (the one under the
// pointer, or the one holding the keyboard focus), never a window picked by the test.
#pragma once

#include <string>

struct _XDisplay;

namespace guitest {

class XTestInput {
public:
    // Connects to $DISPLAY; throws std::runtime_error without a server or its test extension.
    XTestInput();
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    void move(int root_x, int root_y);
    void click(int button = 1);
    // Button 1 pressed at one point, moved to another in steps, released there.
    void drag(int from_x, int from_y, int to_x, int to_y);
    // A key by its X name ("Return", "a", "space"), pressed and released, with an optional
    // modifier key held ("Control_L").
    void key(const std::string& keysym, const std::string& modifier = "");
    // Each character of ASCII letters, digits and spaces as its key.
    void type(const std::string& text);

private:
    void press(const std::string& keysym, bool down);
    _XDisplay* display_;
};

}  // namespace guitest
