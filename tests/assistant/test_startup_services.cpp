// Start-up helpers: the assistant's name, the model probe and wrongly typed settings.
#include "assistant/startup_services.h"
#include "fakes/fake_llm_server.h"

#include <gtest/gtest.h>

using namespace zandrel_startup;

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
    EXPECT_EQ(probe_targets("http://a", "http://a").size(), 1u);
    EXPECT_EQ(probe_targets("http://a", "").size(), 1u);
    std::vector<std::string> info, debug;
    const std::string closed = "http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port());
    _log_active_llm_model({{"primary", closed}, {"small", server.base_url() + "/"}},
                          [&](const std::string& m) { info.push_back(m); },
                          [&](const std::string& m) { debug.push_back(m); });
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "Active LLM model (small): model-a.gguf");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("LLM model probe (primary) failed: ", 0), 0u) << debug[0];
}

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
