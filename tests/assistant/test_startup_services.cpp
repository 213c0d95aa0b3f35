// Start-up helpers: the assistant's name, the model probe and wrongly typed settings.
#include "assistant/startup_services.h"
#include "fakes/fake_llm_server.h"

#include <gtest/gtest.h>

using namespace zandrel_startup;

// An explicit name wins after trimming, so "  Max " gives "Max" whatever the wake phrase is.
// Otherwise the name comes from the wake phrase: one leading greeting is dropped and the words are
// capitalised, also after an apostrophe ("o'neil" gives "O'Neil"). A phrase that is only a
// greeting keeps it, and the third argument is used only when both inputs are empty.
TEST(AssistantName, OnlyALeadingGreetingIsRemoved) {
    struct {
        const char* ai_name;
        const char* wake;
        const char* want;
    } cases[] = {
        {"", "hey tavio", "Tavio"},   {"", "Hey Nova", "Nova"},         {"", "ok computer", "Computer"},
        {"", "okay jarvis", "Jarvis"}, {"", "hey", "Hey"},              {"", "", "KELVA"},
        {"", "hey bok choy", "Bok Choy"}, {"  Max ", "hey tavio", "Max"}, {"", "o'neil", "O'Neil"},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_ai_name(c.ai_name, c.wake, "KELVA"), c.want) << c.wake;
}

TEST(ModelProbe, LogsServedModelsAndReportsFailuresPerTarget) {
    fakes::FakeLlmServer server;
    server.set_model_id("model-a.gguf");
    // Two identical URLs collapse into one target, and an empty second URL adds none.
    EXPECT_EQ(probe_targets("http://a", "http://a").size(), 1u);
    EXPECT_EQ(probe_targets("http://a", "").size(), 1u);
    std::vector<std::string> info, debug;
    const std::string closed = "http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port());
    // The unreachable target comes first, so this also shows that its failure does not stop the
    // probe of the next one. The trailing slash on the second URL must not spoil the request built
    // from it.
    _log_active_llm_model({{"primary", closed}, {"small", server.base_url() + "/"}},
                          [&](const std::string& m) { info.push_back(m); },
                          [&](const std::string& m) { debug.push_back(m); });
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "Active LLM model (small): model-a.gguf");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("LLM model probe (primary) failed: ", 0), 0u) << debug[0];
}

// A list read as text and a word read as a number each warn once. The quoted '7' still counts as a
// number, and a missing key gives the default silently, hence two warnings from five reads.
TEST(TypedSettings, WrongKindsGiveTheDefaultWithAWarning) {
    zandrel_config::ConfigRecord cfg;
    cfg.load_text("a: [1, 2]\nb: text\nc: 2.5\nd: '7'\n");
    std::vector<std::string> warnings;
    auto warn = [&](const std::string& m) { warnings.push_back(m); };
    EXPECT_EQ(cfg_text_or_default(cfg, "a", "dflt", warn), "dflt");
    EXPECT_EQ(cfg_number_or_default(cfg, "b", 150, warn), 150);
    EXPECT_EQ(cfg_number_or_default(cfg, "c", 1, warn), 2.5);
    EXPECT_EQ(cfg_number_or_default(cfg, "d", 1, warn), 7);
    EXPECT_EQ(cfg_text_or_default(cfg, "missing", "x", warn), "x");
    EXPECT_EQ(warnings.size(), 2u);
}

TEST(TypedSettings, NumbersOutsideTheKeysTypeGiveTheDefaultWithAWarning) {
    struct Case {
        const char* yaml;
        int whole;       // cfg_int_or_default(..., 1024)
        double real;     // cfg_number_or_default(..., 0.65)
        // Total over both reads of the same key. 3000000000 overflows int but fits a double, so
        // only the whole-number read warns (1), while .nan is refused by both (2). 512.9 is cut to
        // 512 without a warning.
        int warnings;
    } cases[] = {
        {"n: 3000000000", 1024, 3e9, 1},   {"n: -2147483649", 1024, -2147483649.0, 1},
        {"n: 1.0e+30", 1024, 1e30, 1},     {"n: .nan", 1024, 0.65, 2},
        {"n: .inf", 1024, 0.65, 2},        {"n: 'nan'", 1024, 0.65, 2},
        {"n: 18446744073709551615", 1024, 18446744073709551615.0, 1},
        {"n: 2147483647", 2147483647, 2147483647.0, 0}, {"n: -2147483648", -2147483648, -2147483648.0, 0},
        {"n: 512.9", 512, 512.9, 0},       {"n: '300'", 300, 300.0, 0},
        {"n: true", 1024, 0.65, 2},        {"n: '0x_'", 1024, 0.65, 2},
    };
    for (const auto& c : cases) {
        zandrel_config::ConfigRecord cfg;
        cfg.load_text(c.yaml);
        std::vector<std::string> warnings;
        auto warn = [&](const std::string& m) { warnings.push_back(m); };
        EXPECT_EQ(cfg_int_or_default(cfg, "n", 1024, warn), c.whole) << c.yaml;
        EXPECT_EQ(cfg_number_or_default(cfg, "n", 0.65, warn), c.real) << c.yaml;
        EXPECT_EQ(static_cast<int>(warnings.size()), c.warnings) << c.yaml;
        for (const auto& w : warnings) EXPECT_EQ(w.rfind("Config value for 'n' is ", 0), 0u) << w;
    }
}
