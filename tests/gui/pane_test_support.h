// A canvas with panes on it, and readers of the items a pane drew.
#pragma once

#include "gui/canvas_text_pane.h"
#include "gui_test_support.h"

#include <string>
#include <vector>

namespace guitest {

struct Item {
    std::string type;
    std::vector<long long> coords;
    std::string text, fill, image, outline;
};

class PaneTest : public TkTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // A pane at (x, y, w, h) on the canvas holding n lines "line 0" ... "line n-1".
    std::unique_ptr<zandrel_gui::CanvasTextPane> make_pane(const std::string& tag, long long x, long long y, long long w,
                                                           long long h, int n = 0, double alpha = 0.82);
    std::vector<Item> items(const std::string& tag);
    std::vector<Item> items_of(const std::string& tag, const std::string& type);
    FakeMeasurer font{10, 14};  // line height 16
    std::string canvas = ".c";
};

}  // namespace guitest
