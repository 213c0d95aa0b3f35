/*
 * Gives window tests an X server, a real Tk interpreter per test and ways to look at the result. A
 * googletest environment starts the server before the first fixture's SetUp(). TkTest then opens
 * its interpreter, collects background errors while the test pumps events, and fails in TearDown()
 * if there were any.
 */
#include "gui_test_support.h"

#include "gui/colors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/xvfb.h"

#include <chrono>
#include <thread>

namespace guitest {

namespace {

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override { server_ = std::make_unique<testsupport::XvfbServer>(); }
    void TearDown() override { server_.reset(); }

private:
    std::unique_ptr<testsupport::XvfbServer> server_;
};

// googletest takes ownership of the pointer. Registering happens at static initialisation, but the
// server itself starts later, in SetUp().
[[maybe_unused]] auto* const xvfb_environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

// Bytes 16 to 23 of a PNG hold width and height, high byte first: w = 300 writes 0, 0, 1, 44. The
// header's CRC stays the one made for 2 x 2.
std::string png_declaring(long long w, long long h) {
    std::string png = zandrel_gui::_rgba_png(10, 20, 30, 255, 2, 2);
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<char>((w >> (24 - 8 * i)) & 255);
        png[20 + i] = static_cast<char>((h >> (24 - 8 * i)) & 255);
    }
    return png;
}

std::string screenshot_photo(zandrel_gui::TkApp& app, const std::filesystem::path& dir) {
    std::filesystem::path xwd = dir / "shot.xwd", png = dir / "shot.png";
    auto shot = process::run({"xwd", "-root", "-silent", "-out", xwd.string()}, std::chrono::seconds(20));
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
    auto conv = process::run({"convert", "xwd:" + xwd.string(), "png:" + png.string()}, std::chrono::seconds(20));
    EXPECT_EQ(conv.exit_code, 0) << conv.err;
    return app.call({"image", "create", "photo", "-file", png.string()});
}

int FakeMeasurer::measure(std::string_view utf8) const {
    ++calls;
    int w = 0;
    // With unit 10, "Wi" measures 30 + 5 = 35.
    for (char32_t c : text::to_u32(utf8)) w += c == U'W' ? 3 * unit_ : c == U'i' ? unit_ / 2 : unit_;
    return w;
}

void TkTest::SetUp() {
    app = std::make_unique<zandrel_gui::TkApp>();
    app->set_error_hook([this](const std::string& m) { background_errors.push_back(m); });
    app->call({"wm", "geometry", ".", "800x600+0+0"});
    settle();
}

void TkTest::TearDown() {
    // front() is evaluated only when the check fails, so an empty list is not read.
    EXPECT_TRUE(background_errors.empty()) << background_errors.front();
    app.reset();
}

void TkTest::settle() {
    app->call({"update"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    app->call({"update"});
}

bool TkTest::wait_for(const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
        if (pred()) return true;
        app->update();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look, because the last pass slept after its check.
    return pred();
}

}  // namespace guitest
