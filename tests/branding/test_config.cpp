#include "branding/zandrel_config.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <sys/stat.h>

using zandrel_config::ConfigRecord;
using testsupport::TempDir;

namespace {

std::unique_ptr<ConfigRecord> record_from(const std::string& yaml) {
    auto c = std::make_unique<ConfigRecord>();
    c->set_placeholders({"/home/u/.config", "/home/u/.local/share", "/home/u", "/home/u/Docs", "/opt/app", "/opt/res"});
    c->load_text(yaml);
    return c;
}

}  // namespace

TEST(ConfigScalars, Yaml11Typing) {
    struct Case {
        const char* yaml;
        Json expected;
    } cases[] = {
        {"v: yes", true},          {"v: No", false},          {"v: ON", true},          {"v: off", false},
        {"v: True", true},         {"v: y", "y"},             {"v: ~", nullptr},        {"v:", nullptr},
        {"v: null", nullptr},      {"v: 42", 42},             {"v: -7", -7},            {"v: 0x1F", 31},
        {"v: 010", 8},             {"v: 1_000", 1000},        {"v: 0.9", 0.9},          {"v: 1.5e+3", 1500.0},
        {"v: 1e5", "1e5"},         {"v: .5", 0.5},            {"v: hello world", "hello world"},
        {"v: '42'", "42"},         {"v: \"off\"", "off"},     {"v: 190:20:30", 685230},
        {"v: 2026-01-02", "2026-01-02"},
    };
    for (const auto& c : cases) {
        auto rec = record_from(c.yaml);
        EXPECT_EQ(rec->cfg("v", "default"), c.expected) << c.yaml;
    }
    auto inf = record_from("v: .inf")->cfg("v");
    EXPECT_TRUE(std::isinf(inf.get<double>()));
}

TEST(ConfigAccessors, DefaultsApplyOnlyToAbsentKeys) {
    auto c = record_from("present_empty:\nname: x\n");
    EXPECT_EQ(c->cfg("absent"), "");
    EXPECT_EQ(c->cfg("absent", 5), 5);
    EXPECT_TRUE(c->cfg("present_empty", 5).is_null());
    EXPECT_EQ(c->cfg_str("present_empty", "d"), "");
}

TEST(ConfigAccessors, PlaceholderExpansion) {
    auto c = record_from(
        "conversations_dir: '%DOCUMENTS_DIR%/chats'\n"
        "lower: '%documents_dir%/x'\n"
        "all: '%APPDATA%|%PROGRAMDATA%|%USERPROFILE%|%SCRIPT_DIR%|%RESOURCE_DIR%'\n"
        "listed:\n- '%APPDATA%'\n");
    EXPECT_EQ(c->cfg("conversations_dir"), "/home/u/Docs/chats");
    EXPECT_EQ(c->cfg("lower"), "%documents_dir%/x");
    EXPECT_EQ(c->cfg("all"), "/home/u/.config|/home/u/.local/share|/home/u|/opt/app|/opt/res");
    EXPECT_EQ(c->cfg("listed"), Json::array({"%APPDATA%"}));
    EXPECT_EQ(c->cfg("missing", "%USERPROFILE%/x"), "/home/u/x");
}

TEST(ConfigAccessors, CfgFloatClampsAndConverts) {
    struct Case {
        const char* yaml;
        double expected;
    } cases[] = {
        {"capture_silence_sec: abc", 1.5}, {"capture_silence_sec: 20", 10.0}, {"capture_silence_sec: 0.1", 0.5},
        {"capture_silence_sec: '2.5'", 2.5}, {"capture_silence_sec: true", 1.0}, {"capture_silence_sec: nan", 10.0},
        {"capture_silence_sec: ' 3 '", 3.0}, {"capture_silence_sec:", 1.5},       {"other: 1", 1.5},
    };
    for (const auto& c : cases) {
        auto rec = record_from(c.yaml);
        EXPECT_DOUBLE_EQ(rec->capture_timing()["silence_sec"], c.expected) << c.yaml;
    }
    EXPECT_DOUBLE_EQ(record_from("v5_memory_min_similarity: 1.7")->_v5_memory_min_similarity(), 1.0);
    EXPECT_DOUBLE_EQ(record_from("v5_memory_min_similarity: -1")->_v5_memory_min_similarity(), 0.0);
    EXPECT_DOUBLE_EQ(record_from("v5_memory_min_similarity: [1]")->_v5_memory_min_similarity(), 0.25);
}

TEST(ConfigFlags, FiveRules) {
    using namespace zandrel_config;
    struct Case {
        Json value;
        bool lenient, text, typed, word, truth;
    } cases[] = {
        {" Off ", false, false, false, false, true},
        {"yes", true, true, true, true, true},
        {"", false, false, false, true, false},
        {" ", false, false, false, true, true},
        {"false", false, false, false, false, true},
        {"0", false, false, false, false, true},
        {0, false, false, false, false, false},
        {0.0, false, true, true, false, false},
        {nullptr, false, true, true, false, false},
        {false, false, false, false, false, false},
        {true, true, true, true, true, true},
        {Json::array(), false, true, true, false, false},
        {Json::array({1}), true, true, true, true, true},
        {"OFF", false, false, false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lenient_flag(c.value), c.lenient) << c.value.dump();
        EXPECT_EQ(text_flag(c.value), c.text) << c.value.dump();
        EXPECT_EQ(typed_flag(c.value), c.typed) << c.value.dump();
        EXPECT_EQ(word_flag(c.value), c.word) << c.value.dump();
        EXPECT_EQ(truth_flag(c.value), c.truth) << c.value.dump();
    }
    EXPECT_FALSE(record_from("calculator_enabled: No")->calculator_enabled());
    EXPECT_TRUE(record_from("calculator_enabled:")->calculator_enabled());
    EXPECT_TRUE(record_from("other: 1")->calculator_enabled());
    EXPECT_TRUE(record_from("v5_guardrails_enabled:")->_v5_guardrails_enabled());
    EXPECT_FALSE(record_from("v5_guardrails_enabled: '0'")->_v5_guardrails_enabled());
    EXPECT_FALSE(record_from("k:")->_cfg_bool("k", true));
    EXPECT_TRUE(record_from("other: 1")->_cfg_bool("k", true));
}

TEST(ConfigWriteBack, RoundTripKeepsOrderTypesAndEscapes) {
    TempDir dir;
    auto path = dir / "sub" / "config.yaml";
    ConfigRecord c;
    c.set_path(path);
    c.load_text("b: 1\na: hello\nvoice_ack: off\nnested:\n  x: [1, 2]\n  y: {}\nitems:\n- one\n- k: v\n  j: 2\n");
    ASSERT_TRUE(c._set_config("voice_ack", "off"));
    ASSERT_TRUE(c._set_config("b", 2));
    ASSERT_TRUE(c._set_config("new_key", "caf\u00e9 \u20ac"));
    c.set("tricky", Json::array({"yes", "", "a: b", "- x", "#c", "12", "1.5", "null", " pad", "2026-01-02", "it's"}));
    c.set("ratio", 0.9);
    c.set("big", 1e16);
    ASSERT_TRUE(c._persist_config());

    std::string text = testsupport::read_text(path);
    EXPECT_EQ(text.rfind("b: 2\na: hello\nvoice_ack: 'off'\n", 0), 0u) << text;
    EXPECT_NE(text.find("new_key: \"caf\\xE9 \\u20AC\""), std::string::npos) << text;
    EXPECT_LT(text.find("voice_ack"), text.find("new_key"));

    ConfigRecord back;
    back.set_path(path);
    back.load();
    EXPECT_EQ(back.snapshot(), c.snapshot());
    EXPECT_EQ(back.cfg("voice_ack"), "off");
}

TEST(ConfigWriteBack, EmptyRecordAndNoPath) {
    TempDir dir;
    ConfigRecord c;
    EXPECT_FALSE(c._set_config("k", 1));  // no config.yaml anywhere: memory only
    EXPECT_EQ(c.cfg("k"), 1);
    c.set_path(dir / "config.yaml");
    c.erase("k");
    ASSERT_TRUE(c._persist_config());
    EXPECT_EQ(testsupport::read_text(dir / "config.yaml"), "{}\n");
}

TEST(ConfigWriteBack, FailureLeavesFileAndLogs) {
    TempDir dir;
    testsupport::write_text(dir / "blocker", "not a folder");
    std::vector<std::string> debug, warn;
    ConfigRecord c;
    c.set_path(dir / "blocker" / "config.yaml");
    c.set_debug_log([&](const std::string& m) { debug.push_back(m); });
    c.set_warning_log([&](const std::string& m) { warn.push_back(m); });
    EXPECT_FALSE(c._set_config("k", "v"));
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("Config write failed: ", 0), 0u);
    EXPECT_EQ(warn.size(), 1u);
    EXPECT_EQ(c.cfg("k"), "v");
    EXPECT_EQ(testsupport::read_text(dir / "blocker"), "not a folder");
}

TEST(ConfigLoad, BadDocumentsAreErrorsEmptyOnesAreEmpty) {
    for (const char* empty : {"", "~", "false", "0", "''", "[]", "\xEF\xBB\xBF"}) {
        ConfigRecord c;
        EXPECT_NO_THROW(c.load_text(empty)) << empty;
        EXPECT_TRUE(c.snapshot().empty()) << empty;
    }
    for (const char* bad : {"[1, 2]", "just text", "7", "a: [unclosed"}) {
        ConfigRecord c;
        EXPECT_THROW(c.load_text(bad), zandrel_config::ConfigError) << bad;
    }
    try {
        ConfigRecord c;
        c.load_text("ok: 1\nbad: [1,\n");
        FAIL();
    } catch (const zandrel_config::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("line"), std::string::npos);
    }
}

TEST(ConfigWriteBack, ConcurrentWritersNeverTearTheFile) {
    TempDir dir;
    auto path = dir / "config.yaml";
    ConfigRecord c;
    c.set_path(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) c._set_config("key" + std::to_string(t), i);
        });
    for (auto& th : threads) th.join();
    ConfigRecord back;
    back.set_path(path);
    back.load();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(back.cfg("key" + std::to_string(t)), 24);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "config.yaml");  // no temporary siblings left
}
