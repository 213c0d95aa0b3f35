/*
 * Holds the configuration record to its contract: how YAML text becomes typed values, how
 * accessors convert, clamp and expand them, and how a record is written and read again. Many tests
 * load text through record_from, which needs no file; the write-back tests give a record a path in
 * a temporary folder. Damaged or oversized documents must end in ConfigError and leave the record
 * empty. What the writer accepts must read back equal, so several tests write with one record and
 * load with a second.
 */
#include "branding/zandrel_config.h"

#include "support/hostile_yaml.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <sys/stat.h>

using zandrel_config::ConfigRecord;
using testsupport::TempDir;

namespace {

// The placeholders are positional: APPDATA, PROGRAMDATA, USERPROFILE, DOCUMENTS_DIR, SCRIPT_DIR,
// RESOURCE_DIR. Swapping two would still compile and show up in PlaceholderExpansion. A
// ConfigError from load_text passes through to the caller, which the tests of refused scalars rely
// on.
std::unique_ptr<ConfigRecord> record_from(const std::string& yaml) {
    auto c = std::make_unique<ConfigRecord>();
    c->set_placeholders({"/home/u/.config", "/home/u/.local/share", "/home/u", "/home/u/Docs", "/opt/app", "/opt/res"});
    c->load_text(yaml);
    return c;
}

}  // namespace

TEST(ConfigScalars, Yaml11Typing) {
    // Colon groups are base 60: 190:20:30 is (190 * 60 + 20) * 60 + 30 = 685230, and 1:5:59 is
    // 3600 + 300 + 59 = 3959. A real needs a dot and, if it has an exponent, a signed one, so
    // 1.5e+3 is 1500.0 while 1e5 and 1.5e3 stay texts. A leading zero means octal, so 010 is 8,
    // and 08 is no number. Underscores between digits are dropped.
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
        // Values beyond 64 bits stay texts; the 64-bit edges stay integers.
        {"v: ._", "._"},
        {"v: 9223372036854775807", std::numeric_limits<long long>::max()},
        {"v: -9223372036854775808", std::numeric_limits<long long>::min()},
        {"v: 18446744073709551615", std::numeric_limits<unsigned long long>::max()},
        {"v: 18446744073709551616", "18446744073709551616"},
        {"v: -9223372036854775809", "-9223372036854775809"},
        {"v: 0xFFFFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFFF"},
        {"v: 1:0:0:0:0:0:0:0:0:0:0:0:0", "1:0:0:0:0:0:0:0:0:0:0:0:0"},
        // Reals: underflow is zero, the dot is required, no sign before a bare fraction.
        {"v: 1.0e-400", 0.0},      {"v: 1.", 1.0},            {"v: 1_0.5_0", 10.5},     {"v: 1:30.5", 90.5},
        {"v: -.5", "-.5"},         {"v: 1.5e3", "1.5e3"},     {"v: .5_1", 0.51},        {"v: ._5", "._5"},
        {"v: 1.e+2", 100.0},
        // Octal, sexagesimal groups of at most 59, and forms that are none of them.
        {"v: 0_7", 7},             {"v: 08", "08"},           {"v: 1:60", "1:60"},      {"v: 1:5:59", 3959},
        {"v: 0:30", "0:30"},       {"v: -0", 0},              {"v: +12_3", 123},        {"v: 0o7", "0o7"},
    };
    for (const auto& c : cases) {
        auto rec = record_from(c.yaml);
        // The default is a text no case expects, so a key lost in parsing cannot pass for a null
        // value.
        EXPECT_EQ(rec->cfg("v", "default"), c.expected) << c.yaml;
    }
    // Digit-less integer forms are refused, as the reference refuses them.
    for (const char* digitless : {"v: 0x_", "v: 0b_", "v: -0x_"})
        EXPECT_THROW(record_from(digitless), zandrel_config::ConfigError) << digitless;
    // isinf accepts either sign; the two comparisons after it pin the sign, the second for a real
    // too large for a double.
    auto inf = record_from("v: .inf")->cfg("v");
    EXPECT_TRUE(std::isinf(inf.get<double>()));
    EXPECT_EQ(record_from("v: -.Inf")->cfg("v"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(record_from("v: 1.0e+400")->cfg("v"), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(record_from("v: .NaN")->cfg("v").get<double>()));
}

TEST(ConfigScalars, HugeScalarsAreTypedWithoutRecursion) {
    // Long enough that a matcher recursing once per character could run out of stack. As an
    // integer it is beyond 64 bits and stays text; with a dot it becomes a real and overflows to
    // infinity; a 1 followed by 30000 underscores is still the integer 1.
    const std::string digits(30000, '7');
    struct Case {
        std::string scalar;
        Json expected;
    } cases[] = {
        {digits, digits},
        {"-" + digits, "-" + digits},
        {"0x" + digits, "0x" + digits},
        {digits + "." + digits, std::numeric_limits<double>::infinity()},
        {"0." + digits + "e-5", 0.777777777777777777e-5},
        {digits + "x", digits + "x"},
        {std::string(30000, '_'), std::string(30000, '_')},
        {"1" + std::string(30000, '_'), 1},
    };
    for (const auto& c : cases) {
        // Typed once directly and once through a whole document, since the parser must hand the
        // scalar over complete. The message shows 40 characters to keep a failure readable.
        EXPECT_EQ(zandrel_config::type_plain_scalar(c.scalar), c.expected) << c.scalar.substr(0, 40);
        EXPECT_EQ(record_from("v: " + c.scalar)->cfg("v"), c.expected) << c.scalar.substr(0, 40);
    }
}

// Block scalars are read from the source in one pass: deep indentation and many empty lines
// take linear time (a quadratic reading of these would not finish).
TEST(ConfigScalars, WideBlockScalarsAreReadInOnePass) {
    const std::string pad(400000, ' ');
    // With no indentation number in the header, the first line's 400000 blanks set the
    // indentation, and the same amount is taken off the second line.
    auto deep = record_from("a: |\n" + pad + "x\n" + pad + "y\n");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->cfg("a"), "x\ny\n");
    std::string empties;
    for (int i = 0; i < 100000; ++i) empties += "  \n";
    // In ">+2" the 2 fixes the indentation, so the lines of two blanks count as empty, and the
    // plus keeps the trailing ones. That gives 100000 line breaks, "x" with its own, and 100000
    // more.
    auto kept = record_from("a: >+2\n" + empties + "  x\n" + empties);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->cfg("a"), std::string(100000, '\n') + "x\n" + std::string(100000, '\n'));
}

// Anchor names that run on past the reference's end are all split in one more reading.
TEST(ConfigScalars, ManyOddAnchorNamesAreSplitAtOnce) {
    std::string doc = "a:\n";
    // The anchor name ends before the colon: "- &a7:b x" is anchor a7 on the text ":b x". Checking
    // the last of the 50000 items shows that the splitting reached the end.
    for (int i = 0; i < 50000; ++i) doc += "- &a" + std::to_string(i) + ":b x\n";
    auto rec = record_from(doc);
    ASSERT_TRUE(rec);
    const Json list = rec->cfg("a");
    ASSERT_EQ(list.size(), 50000u);
    EXPECT_EQ(list[49999], ":b x");
}

// Numbers out of range go to the nearest 64-bit limit, so 1.0e+30 gives kMax, while NaN and
// infinity give the default 5. Fractions are cut toward zero: -7.9 becomes -7. Text is trimmed and
// read as a number, but text out of range gives the default and is not saturated.
TEST(ConfigAccessors, WholeNumbersSaturateAndRejectNonFinite) {
    constexpr long long kMax = std::numeric_limits<long long>::max(), kMin = std::numeric_limits<long long>::min();
    struct Case {
        const char* yaml;
        long long expected;
    } cases[] = {
        {"n: 3000000000", 3000000000LL}, {"n: 1.0e+30", kMax},        {"n: -1.0e+30", kMin},
        {"n: .nan", 5},                  {"n: .inf", 5},              {"n: 18446744073709551615", kMax},
        {"n: 7.9", 7},                   {"n: -7.9", -7},             {"n: ' 12 '", 12},
        {"n: '99999999999999999999'", 5}, {"n: [1]", 5},              {"n: yes", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(record_from(c.yaml)->cfg_int("n", 5), c.expected) << c.yaml;
}

TEST(ConfigAccessors, DefaultsApplyOnlyToAbsentKeys) {
    // A key with nothing after the colon is present with a null value. cfg hands that null back
    // and cfg_str turns it into "", both ignoring the caller's default.
    auto c = record_from("present_empty:\nname: x\n");
    EXPECT_EQ(c->cfg("absent"), "");
    EXPECT_EQ(c->cfg("absent", 5), 5);
    EXPECT_TRUE(c->cfg("present_empty", 5).is_null());
    EXPECT_EQ(c->cfg_str("present_empty", "d"), "");
}

TEST(ConfigAccessors, PlaceholderExpansion) {
    // Expansion is case-sensitive and applies to a top-level text, several times within it if need
    // be. Texts inside a list come back as written, while the default of an absent key is expanded
    // like a stored value.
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
    // The range is 0.5 to 10 and the default 1.5. An unreadable text or a null gives the default,
    // but a readable number out of range is clamped: 20 becomes 10. The word nan has no leading
    // dot, so YAML leaves it a text; the conversion then reads it as not-a-number, and the clamp
    // ends at 10.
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
    // A list cannot be converted, so this is the accessor's own default, not a clamped number.
    EXPECT_DOUBLE_EQ(record_from("v5_memory_min_similarity: [1]")->_v5_memory_min_similarity(), 0.25);
}

TEST(ConfigFlags, FiveRules) {
    using namespace zandrel_config;
    // The rules part on the odd values. Null is on for text and typed but off for the other three;
    // an empty text is on for word alone; integer 0 is off for all five, while 0.0 is on for text
    // and typed. For truth, any text that is not empty is on, even "false".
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
    // A null leaves these switches on, as an absent key does. _cfg_bool differs: at the end of
    // this test a null gives false although the default is true, and the default counts just when
    // the key is absent.
    EXPECT_TRUE(record_from("calculator_enabled:")->calculator_enabled());
    EXPECT_TRUE(record_from("other: 1")->calculator_enabled());
    EXPECT_TRUE(record_from("v5_guardrails_enabled:")->_v5_guardrails_enabled());
    EXPECT_FALSE(record_from("v5_guardrails_enabled: '0'")->_v5_guardrails_enabled());
    EXPECT_FALSE(record_from("k:")->_cfg_bool("k", true));
    EXPECT_TRUE(record_from("other: 1")->_cfg_bool("k", true));
}

TEST(ConfigWriteBack, RoundTripKeepsOrderTypesAndEscapes) {
    TempDir dir;
    // The folder "sub" does not exist yet; the first write has to create it.
    auto path = dir / "sub" / "config.yaml";
    ConfigRecord c;
    c.set_path(path);
    c.load_text("b: 1\na: hello\nvoice_ack: off\nnested:\n  x: [1, 2]\n  y: {}\nitems:\n- one\n- k: v\n  j: 2\n");
    // The loaded voice_ack was the boolean false, and now it is the text "off". It must be written
    // in quotes, or the next load would turn it back into a boolean.
    ASSERT_TRUE(c._set_config("voice_ack", "off"));
    ASSERT_TRUE(c._set_config("b", 2));
    ASSERT_TRUE(c._set_config("new_key", "caf\u00e9 \u20ac"));
    // Each of these texts would read as another type or break the syntax if written bare: "12"
    // would become a number, "#c" a comment, "- x" a list item.
    c.set("tricky", Json::array({"yes", "", "a: b", "- x", "#c", "12", "1.5", "null", " pad", "2026-01-02", "it's"}));
    c.set("ratio", 0.9);
    c.set("big", 1e16);
    ASSERT_TRUE(c._persist_config());

    std::string text = testsupport::read_text(path);
    // rfind with position 0 tests for a prefix, so this also fixes the order: b keeps its first
    // place after being changed.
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
    // False means not written to disk. The value is still set in memory, so callers must not take
    // false for a refused value.
    EXPECT_FALSE(c._set_config("k", 1));  // no config.yaml anywhere: memory only
    EXPECT_EQ(c.cfg("k"), 1);
    c.set_path(dir / "config.yaml");
    c.erase("k");
    ASSERT_TRUE(c._persist_config());
    // An empty record is written as an explicit empty mapping, not as an empty file.
    EXPECT_EQ(testsupport::read_text(dir / "config.yaml"), "{}\n");
}

TEST(ConfigWriteBack, FailureLeavesFileAndLogs) {
    TempDir dir;
    testsupport::write_text(dir / "blocker", "not a folder");
    // Declared before the record, so the lists outlive the log callbacks that refer to them.
    std::vector<std::string> debug, warn;
    ConfigRecord c;
    // The parent of the target is a regular file, so the write fails whatever permissions the test
    // runs with.
    c.set_path(dir / "blocker" / "config.yaml");
    c.set_debug_log([&](const std::string& m) { debug.push_back(m); });
    c.set_warning_log([&](const std::string& m) { warn.push_back(m); });
    EXPECT_FALSE(c._set_config("k", "v"));
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("Config write failed: ", 0), 0u);
    EXPECT_EQ(warn.size(), 1u);
    // The failed write does not roll back the change in memory.
    EXPECT_EQ(c.cfg("k"), "v");
    EXPECT_EQ(testsupport::read_text(dir / "blocker"), "not a folder");
}

TEST(ConfigLoad, BadDocumentsAreErrorsEmptyOnesAreEmpty) {
    // Null, false, zero, empty text and an empty list count as no settings at all, as does a file
    // holding nothing but a byte-order mark. Other values that are not a mapping are refused
    // below.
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

namespace {

// Each level is one key indented two blanks further, and the innermost key has no value. The
// outermost mapping counts as a level: 100 levels load and 101 do not.
std::string nested_block_maps(int levels) {
    std::string doc;
    for (int i = 0; i < levels; ++i) doc += std::string(2 * i, ' ') + "k:\n";
    return doc;
}

// Ninety lists keep the document under the nesting limit, so the copy limit is what stops it. The
// innermost list has items + 1 values, copied for each of the 90 anchors: 3000 items give 90 *
// 3001 = 270090, above 100000, and 100 items give 90 * 101 = 9090, well below.
std::string nested_anchors(int items) {
    // Every level is an anchor holding the next: each keeps its own copy of what it holds.
    std::string doc = "a: ";
    for (int i = 0; i < 90; ++i) doc += "&a" + std::to_string(i) + " [";
    for (int i = 0; i < items; ++i) doc += "x, ";
    return doc + "x" + std::string(90, ']') + "\n";
}

}  // namespace

TEST(ConfigLoad, HostileDocumentsGiveAClearError) {
    // The message is part of each case, because a document refused for another reason would prove
    // nothing about its own limit. The UTF-16 text carries an explicit length of 10 since it
    // contains zero bytes, and its literal is split so that an escape does not swallow the
    // character after it.
    struct Case {
        std::string name, yaml, message;
    } cases[] = {
        {"mapping keys nested 40 deep", testsupport::yaml_nested_keys(40), "unhashable key"},
        {"list as key", "? [1, 2]\n: v\n", "unhashable key"},
        {"alias of a list as key", "a: &x [1]\n*x : 2\n", "unhashable key"},
        {"lists nested 100,000 deep", testsupport::yaml_nested_lists(100000), "nest deeper than 100 levels"},
        {"block mappings nested 101 deep", nested_block_maps(101), "nest deeper than 100 levels"},
        {"self-referencing alias", "a: &a [*a]\n", "alias refers to a node that contains it"},
        {"alias inside its own mapping", "a: &m {b: {c: *m}}\n", "alias refers to a node that contains it"},
        {"billion laughs", testsupport::yaml_laughs(9), "anchors and aliases copy more than 100000 values"},
        {"anchors nested in anchors", nested_anchors(3000), "anchors and aliases copy more than 100000 values"},
        {"unknown alias", "a: *nowhere\n", "line 1"},
        {"second document", "a: 1\n--- x\nb: 2\n", "expected a single document"},
        {"bytes that are not UTF-8", "a: caf\xE9\nb: 1\n", "not UTF-8"},
        {"UTF-16 with its byte-order mark", std::string("\xFF\xFE" "a\0:\0 \0" "1\0", 10), "not UTF-8"},
        {"digits and a bad indent", "a: " + std::string(30000, '1') + "\n b: [\n", "line"},
    };
    for (const auto& c : cases) {
        ConfigRecord rec;
        try {
            rec.load_text(c.yaml);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const zandrel_config::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        // A refused document leaves no half-read settings behind.
        EXPECT_TRUE(rec.snapshot().empty()) << c.name;
    }
    // Within the bounds the same shapes load.
    EXPECT_NO_THROW(ConfigRecord().load_text(testsupport::yaml_nested_lists(99)));
    // Exactly at the limit, as the counterpart of the 101 levels refused above.
    EXPECT_NO_THROW(ConfigRecord().load_text(nested_block_maps(100)));
    EXPECT_NO_THROW(ConfigRecord().load_text(testsupport::yaml_laughs(3)));
    EXPECT_NO_THROW(ConfigRecord().load_text(nested_anchors(100)));
    // An alias gives the value itself, so use holds its own {x: 1} with no trace of the anchor.
    auto shared = record_from("base: &b {x: 1}\nuse: *b\n");
    EXPECT_EQ(shared->cfg("use"), Json({{"x", 1}}));
    // A repeated key keeps its first place and takes the later value.
    EXPECT_EQ(record_from("a: 1\nb: 2\na: 3\n")->snapshot().dump(), R"({"a":3,"b":2})");
}

// Random edits of a valid document, with two outcomes allowed: ConfigError, or a record whose
// written form can be read and written again without changing.
TEST(ConfigLoad, MutatedDocumentsLoadAndRoundTripOrGiveTheConfigError) {
    const std::string seed_doc =
        "llm_primary_url: http://127.0.0.1:8080\nwake_word: hey tavio\nmax_tokens: 1024\ntemperature: 0.65\n"
        "base: &b {x: [1, 2.5, yes, ~], y: 'q'}\nuse: *b\nlist:\n- a: 1\n  b: [c, d]\n- - e\n- \"caf\\u00e9\"\n";
    const std::string pieces[] = {"[", "]", "{", "}", "&a ", "*a", "*b", ": ", "- ", "? ", "\n", "  ", "'", "\"",
                                  "#", "!!str ", "0x_", "._", "1:30", "---", "...", "|", "\t", "\xC3", "%", ","};
    std::mt19937 rng(20261226);  // fixed: the same documents every run
    int loaded = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string doc = seed_doc;
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            // The end of the text is a valid position too, for inserting as well as erasing. Four
            // edits erase at most 24 bytes, so the document never becomes empty and the remainder
            // by doc.size() below is never a division by zero.
            std::size_t at = rng() % (doc.size() + 1);
            switch (rng() % 3) {
            case 0: doc.insert(at, pieces[rng() % std::size(pieces)]); break;
            case 1: doc.erase(at, 1 + rng() % 6); break;
            default: doc.insert(at, doc.substr(rng() % doc.size(), rng() % 40)); break;
            }
        }
        Json rec;
        try {
            rec = zandrel_config::parse_yaml_record(doc);
        } catch (const zandrel_config::ConfigError&) {
            continue;  // the clear error; anything else escapes and fails the test
        }
        ++loaded;
        std::string text = zandrel_config::dump_yaml_record(rec);
        Json back;
        ASSERT_NO_THROW(back = zandrel_config::parse_yaml_record(text)) << doc << "\n--- written:\n" << text;
        // NaN never equals itself; compare the written forms instead.
        EXPECT_EQ(zandrel_config::dump_yaml_record(back), text) << doc;
    }
    // Without this the test would also pass if the parser refused every document.
    EXPECT_GT(loaded, 0);
}

TEST(ConfigLoad, HostileFileEndsTheLoadAndIsNeverRewritten) {
    TempDir dir;
    auto path = dir / "config.yaml";
    const std::string hostile = testsupport::yaml_laughs(9);
    testsupport::write_text(path, hostile);
    ConfigRecord c;
    c.set_path(path);
    try {
        c.load();
        FAIL() << "loaded";
    } catch (const zandrel_config::ConfigError& e) {
        // The message starts with the file's path and then the line, which load adds so that the
        // user knows which file to mend.
        EXPECT_EQ(std::string(e.what()).rfind(path.string() + ": line ", 0), 0u) << e.what();
    }
    EXPECT_EQ(testsupport::read_text(path), hostile);
}

TEST(ConfigWriteBack, EveryWrittenKeyAndValueReadsBack) {
    const std::string long_text(2000, 'k');
    // Texts that look like syntax or another type, control characters and a zero byte, the 64-bit
    // edges, and the largest and smallest doubles. Long texts stand as values and as keys, since a
    // key may need another written form than a value.
    std::vector<Json> values = {
        "1.0e-400", "1.0e+400", "0x_", "._", "--- x", "... x", "---", "...", "-", "- x", "?", "? x", ":x", "x:",
        "a: b", "x #y", "#x", "[", "{}", "&a", "*a", "!t", "%x", "@x", "`x", "|", ">", "'q'", "\"dq\"", "",
        " ", "a\nb", "tab\t", "caf\u00e9", "\U0001F600", "~", "null", "yes", "Off", "12", "-12", "1_000",
        "0x1F", "010", "1:30", "1:30.5", ".5", "1.", "1e5", "2026-01-02", "2026-1-2", "2026-1-2t1:00:00.5Z", "2026-01-02 10:00:00 +01:00",
        "18446744073709551616", std::string(30000, '9'), long_text, "\x7f", std::string("nul\0in", 6),
        std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(),
        std::numeric_limits<unsigned long long>::max(), 0, -1, 0.1, 1e16, 1e-300, 5e-324, 1.7976931348623157e308,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), true, false, nullptr,
        Json::array(), Json::object(), Json::array({Json::array({1, Json::array({"- x"})}), Json({{"--- y", 2}})}),
        Json({{long_text, Json::array({"x"})}, {"b", Json({{long_text + "2", 1}})}}),
    };
    // Lengths 127 and 128 test either side of a boundary for long keys, and the key "1" must come
    // back as text although it looks like a number.
    std::vector<std::string> keys = {"--- x", "... x", "?", "- x", "a: b", "#k", "1", "~", "", " k ", "yes",
                                     "1.0e-400", "caf\u00e9", std::string(127, 'k'), std::string(128, 'k'),
                                     long_text, long_text + "\u00e9", "k\nl", "[k]"};
    TempDir dir;
    auto path = dir / "config.yaml";
    auto check_types = [](const Json& back, const Json& record, const std::string& what) {
        EXPECT_EQ(back, record) << what;
        // Equality compares numbers across types, so 1 equals 1.0; the type is compared
        // separately. The contains check matters because indexing a constant object by an absent
        // key is undefined.
        for (auto it = record.begin(); it != record.end(); ++it)
            if (back.contains(it.key())) EXPECT_EQ(back[it.key()].type(), it.value().type()) << what;  // 64-bit edges stay integers
    };
    // The neighbours before and after catch a value that is readable itself but spills into the
    // next line.
    auto through_text = [&](const Json& record, const std::string& what) {
        std::string text = zandrel_config::dump_yaml_record(record);
        try {
            check_types(zandrel_config::parse_yaml_record(text), record, what);
        } catch (const zandrel_config::ConfigError& e) {
            ADD_FAILURE() << what << ": " << e.what() << "\n" << text.substr(0, 300);
        }
    };
    for (const auto& v : values) through_text(Json({{"before", 1}, {"v", v}, {"after", 2}}), "value " + v.dump().substr(0, 60));
    for (const auto& k : keys) through_text(Json({{"before", 1}, {k, "v"}, {"after", 2}}), "key " + k.substr(0, 60));

    // All of them at once through the write-back and the next start's load.
    Json all = Json::object();
    for (std::size_t i = 0; i < values.size(); ++i) all["v" + std::to_string(i)] = values[i];
    // The value repeats the key inside a list, so each odd text is also tested one level down in
    // the same document.
    for (const auto& k : keys) all[k] = Json::array({k});
    ConfigRecord c;
    c.set_path(path);
    for (auto it = all.begin(); it != all.end(); ++it) c.set(it.key(), it.value());
    ASSERT_TRUE(c._persist_config());
    ConfigRecord loaded;
    loaded.set_path(path);
    ASSERT_NO_THROW(loaded.load());
    check_types(loaded.snapshot(), all, "all at once");

    // Kept out of the shared list because NaN is not equal to itself and would fail the comparison
    // there.
    ConfigRecord nan;
    nan.set_path(path);
    ASSERT_TRUE(nan._set_config("n", std::numeric_limits<double>::quiet_NaN()));
    ConfigRecord back;
    back.set_path(path);
    back.load();
    EXPECT_TRUE(std::isnan(back.cfg("n").get<double>()));
}

TEST(ConfigWriteBack, RecordsDeeperThanTheReaderAllowsAreNotWritten) {
    TempDir dir;
    auto path = dir / "config.yaml";
    testsupport::write_text(path, "keep: 1\n");
    // nested(3) is [[1]]: the record plus two lists. With levels 1 the value is the plain number.
    auto nested = [](int levels) {  // levels counts the record itself
        Json v = 1;
        for (int i = 1; i < levels; ++i) v = Json::array({std::move(v)});
        return v;
    };
    std::vector<std::string> debug;
    ConfigRecord c;
    c.set_path(path);
    c.set_debug_log([&](const std::string& m) { debug.push_back(m); });
    c.set("deep", nested(zandrel_config::kMaxNesting + 1));
    // The depth is checked before the file is touched: the old content must survive, because a
    // deeper file could not be loaded at the next start.
    EXPECT_FALSE(c._persist_config());
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("nest deeper than 100 levels"), std::string::npos) << debug[0];
    EXPECT_EQ(testsupport::read_text(path), "keep: 1\n");
    EXPECT_THROW(zandrel_config::dump_yaml_record(Json({{"deep", nested(1000)}})), zandrel_config::ConfigError);

    // The same key one level shallower is exactly at the limit and must be written and read back.
    c.set("deep", nested(zandrel_config::kMaxNesting));
    ASSERT_TRUE(c._persist_config());
    ConfigRecord back;
    back.set_path(path);
    back.load();
    EXPECT_EQ(back.snapshot(), c.snapshot());
}

TEST(ConfigLoad, SweepsTemporarySiblingsOfAKilledWriter) {
    TempDir dir;
    auto path = dir / "config.yaml";
    testsupport::write_text(path, "a: 1\n");
    // What marks a leftover is the config file's own name, ".tmp-", and exactly six letters or
    // digits. The kept names each miss one part: "abc" is too short, "ABCDEFG" too long, "ABCDE!"
    // has a wrong character, and others have a different name in front.
    const std::vector<std::string> stale = {"config.yaml.tmp-Ab3xY9", "config.yaml.tmp-000000"};
    const std::vector<std::string> kept = {"config.yaml.tmp",       "config.yaml.tmp-abc",   "config.yaml.tmp-ABCDE!",
                                           "config.yaml.tmp-ABCDEFG", "other.yaml.tmp-ABCDEF", "config.yaml.bak",
                                           "xconfig.yaml.tmp-ABCDEF"};
    for (const auto& n : stale) testsupport::write_text(dir / n, "half");
    for (const auto& n : kept) testsupport::write_text(dir / n, "keep");
    // This folder and the link below carry a matching name but are not regular files, so the sweep
    // must pass them over.
    std::filesystem::create_directory(dir / "config.yaml.tmp-DIR123");
    std::filesystem::create_symlink(dir / "config.yaml.bak", dir / "config.yaml.tmp-LNK123");

    ConfigRecord c;
    c.set_path(path);
    c.load();
    EXPECT_EQ(c.cfg("a"), 1);
    for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
    for (const auto& n : kept) EXPECT_EQ(testsupport::read_text(dir / n), "keep") << n;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config.yaml.tmp-DIR123"));
    // is_symlink looks at the link itself. Its target, config.yaml.bak, is among the kept names
    // checked above.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.yaml.tmp-LNK123"));

    // Also when config.yaml itself is missing (killed before the first rename).
    std::filesystem::remove(path);
    testsupport::write_text(dir / "config.yaml.tmp-Q1w2E3", "half");
    ConfigRecord fresh;
    fresh.set_path(path);
    fresh.load();
    EXPECT_TRUE(fresh.snapshot().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "config.yaml.tmp-Q1w2E3"));
}

TEST(ConfigWriteBack, ConcurrentWritersNeverTearTheFile) {
    TempDir dir;
    auto path = dir / "config.yaml";
    ConfigRecord c;
    c.set_path(path);
    std::vector<std::thread> threads;
    // Each thread owns one key and writes 0 to 24 through the shared record. Every write puts the
    // whole record on disk, so an older state landing last would lose another thread's value;
    // finding 24 under all eight keys rules that out.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) c._set_config("key" + std::to_string(t), i);
        });
    // All writers must have finished before the file is read, or 24 would not yet be certain.
    for (auto& th : threads) th.join();
    ConfigRecord back;
    back.set_path(path);
    back.load();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(back.cfg("key" + std::to_string(t)), 24);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "config.yaml");  // no temporary siblings left
}
