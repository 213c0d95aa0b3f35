/*
 * Puts a canvas in the TkTest window, builds text panes on it and reads back what they drew. The
 * readers ask Tk itself for the canvas items of a tag, so a test checks the real drawing and not
 * the pane's own records.
 */
#include "pane_test_support.h"

#include <cmath>

namespace guitest {

using zandrel_gui::CanvasTextPane;

void PaneTest::SetUp() {
    // The base comes first, since it creates the interpreter used below.
    TkTest::SetUp();
    app->call({"canvas", canvas, "-width", "800", "-height", "600", "-highlightthickness", "0", "-bd", "0"});
    app->call({"pack", canvas, "-fill", "both", "-expand", "1"});
    settle();
}

void PaneTest::TearDown() { TkTest::TearDown(); }

std::unique_ptr<CanvasTextPane> PaneTest::make_pane(const std::string& tag, long long x, long long y, long long w,
                                                    long long h, int n, double alpha) {
    // The canvas handle gets a bare pointer; the fixture keeps ownership of the interpreter.
    auto p = std::make_unique<CanvasTextPane>(zandrel_gui::Canvas{app.get(), canvas}, tag, double(x), double(y),
                                              double(w), double(h), font, "#e0e0e0", zandrel_gui::Rgb{14, 16, 22},
                                              alpha);
    for (int i = 0; i < n; ++i) p->add_text("line " + std::to_string(i));
    return p;
}

std::vector<Item> PaneTest::items(const std::string& tag) {
    std::vector<Item> out;
    // Tk lists the items in stacking order, lowest first, so the result also tells what covers
    // what.
    for (const auto& id : app->split_list(app->call({canvas, "find", "withtag", tag}))) {
        Item it;
        it.type = app->call({canvas, "type", id});
        // Tk reports coordinates as decimals; "187.0" becomes 187.
        for (const auto& c : app->split_list(app->call({canvas, "coords", id})))
            it.coords.push_back(std::llround(std::stod(c)));
        // Options are read by type because Tk raises an error for an option the item type lacks,
        // such as -text on an image.
        if (it.type == "text") it.text = app->call({canvas, "itemcget", id, "-text"});
        if (it.type == "text" || it.type == "rectangle") it.fill = app->call({canvas, "itemcget", id, "-fill"});
        if (it.type == "rectangle") it.outline = app->call({canvas, "itemcget", id, "-outline"});
        if (it.type == "image") it.image = app->call({canvas, "itemcget", id, "-image"});
        out.push_back(it);
    }
    return out;
}

std::vector<Item> PaneTest::items_of(const std::string& tag, const std::string& type) {
    std::vector<Item> out;
    for (auto& i : items(tag))
        if (i.type == type) out.push_back(i);
    return out;
}

}  // namespace guitest
