// A private X server for window tests: starts Xvfb on a free display (chosen by the server
// itself through -displayfd, so parallel test processes never collide) and points DISPLAY at
// it for the object's lifetime.
#pragma once

#include "platform/process.h"

#include <optional>
#include <string>

namespace testsupport {

class XvfbServer {
public:
    XvfbServer();  // throws std::runtime_error when no server could be started
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    const std::string& display() const { return display_; }

private:
    process::Child child_;
    std::string display_;
    std::optional<std::string> old_display_;
};

}  // namespace testsupport
