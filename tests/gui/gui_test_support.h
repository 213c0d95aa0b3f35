// Window test helpers: every test process gets its own Xvfb (started once, before the first
// test), each test a fresh Tk interpreter, and panes a text measurer that does not depend on
// installed fonts.
#pragma once

#include "gui/tk_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace guitest {

// Every code point is `unit` pixels wide, except "W" (3 units) and "i" (half a unit, rounded
// down); linespace is fixed. Drawn with Tk's fixed font.
class FakeMeasurer : public zandrel_gui::TextMeasurer {
public:
    explicit FakeMeasurer(int unit = 10, int linespace = 14) : unit_(unit), linespace_(linespace) {}
    int measure(std::string_view utf8) const override;
    int linespace() const override { return linespace_; }
    const std::string& name() const override { return name_; }
    mutable int calls = 0;

private:
    int unit_, linespace_;
    std::string name_ = "TkFixedFont";
};

// A real small PNG whose header then declares w x h (the size check reads nothing else).
std::string png_declaring(long long w, long long h);

// The whole X screen as a photo image of app (xwd, converted to PNG in dir); the caller deletes it.
std::string screenshot_photo(zandrel_gui::TkApp& app, const std::filesystem::path& dir);

class TkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Processes pending events (and a short wait so the X server answers).
    void settle();
    // Runs the event loop until pred() or about two seconds passed.
    bool wait_for(const std::function<bool()>& pred);
    std::unique_ptr<zandrel_gui::TkApp> app;
    std::vector<std::string> background_errors;
};

}  // namespace guitest
