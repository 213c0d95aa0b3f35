// Temporary siblings that a killed zandrel-core leaves beside state.json and the theme
// registry go at its next start (a real child at the text prompt); other files stay.
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(LeftoverTemporaries, TheNextStartSweepsWhatKilledSavesLeft) {
    testsupport::TempDir home;
    const fs::path appdata = home / "appdata" / "KELVA-AI";
    const fs::path userdata = home / "profile" / "Documents" / "KELVA-AI";
    testsupport::write_text(userdata / "config.yaml", std::string("tts_engine: none\nindex_on_shutdown: false\n") +
                                                          testsupport::kClosedServerAddresses);
    const fs::path swept[] = {appdata / "state.json.tmp-Ab12Cd", userdata / "themes" / "theme_registry.json.tmp-x9Y8z7"};
    const fs::path kept[] = {appdata / "state.json.tmp-notmine", appdata / "state.json.bad-20261220-190000",
                             userdata / "themes" / "theme_registry.json.tmp"};
    for (const auto& p : swept) testsupport::write_text(p, "{\"half\": ");
    for (const auto& p : kept) testsupport::write_text(p, "keep");

    auto r = testsupport::run_core_text_prompt(home.path(), "exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
