// The start-up stage that picks between the wake-word reset and the portal sync.
#include "assistant/wake_word_stage.h"
#include "fakes/fake_portal.h"
#include "portal/zandrel_morvane.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Calls the wake-word start-up stage in-process against a loopback portal and observes the
// lookups, messages and settings that result. Members are built in declaration order, which
// matters: the directory precedes the variables naming it, the portal precedes its URL, and the
// device manager comes after all of them. run() reloads the same record from new YAML and then
// runs the stage.
struct Stage {
    TempDir dir;
    ScopedEnv programdata{"PROGRAMDATA", (dir / "programdata").string()};
    ScopedEnv appdata{"APPDATA", (dir / "appdata").string()};
    fakes::FakePortal portal;
    ScopedEnv url{"KELVA_API_URL", portal.base_url()};
    zandrel_morvane::DeviceManager dm{dir / "state"};
    zandrel_config::ConfigRecord config;
    std::vector<std::string> info, debug;

    void run(const std::string& yaml) {
        testsupport::write_text(dir / "config.yaml", yaml);
        config.set_path(dir / "config.yaml");
        config.load();
        // Only info starts afresh; debug gathers over all runs, so the final emptiness check
        // covers the whole sequence.
        info.clear();
        zandrel_startup::reset_or_sync_wake_word(
            config, dir / "config.yaml", &dm, [this](const std::string& m) { info.push_back(m); },
            [this](const std::string& m) { debug.push_back(m); });
    }
    // Counts from the portal's start, so an unchanged total means the latest run made no lookup.
    std::size_t lookups() const {
        auto seen = portal.requests();
        return static_cast<std::size_t>(
            std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.path == "/api/v1/oww/device.php"; }));
    }
};

TEST(WakeWordStage, SourceAndSwitchChooseTheStep) {
    Stage s;
    s.portal.set_wake_word_answer({{"success", true}, {"data", nullptr}});
    // 'no' and 'OFF' switch the sync off, while an empty switch leaves it on and an empty source
    // is not the default source. The totals therefore go 0, 1, 1, and stay at 1 for 'DEFAULT '.
    s.run("oww_sync_enabled: 'no'\n");
    EXPECT_EQ(s.lookups(), 0u);
    s.run("oww_sync_enabled: ''\n");
    EXPECT_EQ(s.lookups(), 1u);
    s.run("oww_sync_enabled: 'OFF'\nwake_word_source: ''\n");
    EXPECT_EQ(s.lookups(), 1u);
    s.run("wake_word_source: 'DEFAULT '\nwake_word: hey nova\n");
    EXPECT_EQ(s.lookups(), 1u);
    EXPECT_EQ(s.config.raw("wake_word"), Json("hey tavio"));
    EXPECT_EQ(s.info, (std::vector<std::string>{"OWW: local default wake word selected; reverted to bundled Hey Tavio.",
                                                "OWW: Hey Tavio default selected in Settings; portal sync skipped."}));
    EXPECT_TRUE(s.debug.empty());
}

}  // namespace
