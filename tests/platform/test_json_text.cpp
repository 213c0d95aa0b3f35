/*
 * Fixes the exact text the JSON writer produces and the limits of what the reader accepts. Writer
 * tests compare whole strings, so a changed space, escape or key order fails them. Reader tests
 * check both entry points: parse, which throws, and try_parse, which returns no value and can
 * report the kind of failure. Nesting limits are tested from both sides, with nested_text making
 * input for the reader and nested_value making values for the writer.
 */
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct FloatCase {
    double value;
    const char* text;
};

TEST(JsonFloatRepr, ShortestRoundTripInClassicLayout) {
    const double inf = std::numeric_limits<double>::infinity();
    // The neighbours mark where the layout changes: 1e16 takes an exponent, while
    // 9999999999999998.0, the double just below it, is written out; 0.0001 is plain and 1e-5 is
    // not. Exponents have a sign and at least two digits, whole numbers keep ".0", and negative
    // zero keeps its sign.
    const FloatCase cases[] = {
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e-5, "1e-05"},
        {0.0001, "0.0001"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {2.5, "2.5"},
        {12345.678, "12345.678"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1e22, "1e+22"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.25e-7, "-1.25e-07"},
        {std::nan(""), "NaN"},
        {inf, "Infinity"},
        {-inf, "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text::float_repr(c.value), c.text) << c.text;
}

TEST(JsonDumps, DefaultsEscapeToAsciiWithClassicSeparators) {
    Json j = Json::object();
    j["text"] = "é😀\"\\\n\r\t\b\f\x01\x1f\x7f/";
    j["n"] = Json::array({1, -2, 2.0, true, false, nullptr});
    // Both 64-bit extremes must come out digit for digit; a detour through double would round
    // 18446744073709551615.
    j["big"] = std::numeric_limits<std::uint64_t>::max();
    j["neg"] = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(json_text::dumps(j),
              "{\"text\": \"\\u00e9\\ud83d\\ude00\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f/\", "
              "\"n\": [1, -2, 2.0, true, false, null], "
              "\"big\": 18446744073709551615, \"neg\": -9223372036854775808}");
}

TEST(JsonDumps, Utf8KeptWithoutEnsureAscii) {
    json_text::DumpOptions o;
    o.ensure_ascii = false;
    Json j = {{"k", "é\u2028\x7f\x02"}};
    // Without ensure_ascii only what JSON itself requires is escaped: 0x02 still is, while U+2028
    // and 0x7f pass through raw.
    EXPECT_EQ(json_text::dumps(j, o), "{\"k\": \"é\u2028\x7f\\u0002\"}");
}

TEST(JsonDumps, InvalidUtf8InStringsBecomesReplacementCharacter) {
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape.
    Json j = std::string("a\xff" "b");
    EXPECT_EQ(json_text::dumps(j), "\"a\\ufffdb\"");
    json_text::DumpOptions o;
    o.ensure_ascii = false;
    EXPECT_EQ(json_text::dumps(j, o), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonDumps, IndentLayoutHasNoTrailingSpaces) {
    Json j = Json::parse(R"({"a": [1, {"b": []}, {}], "é": "x", "c": {"d": null}})");
    json_text::DumpOptions o;
    o.indent = 2;
    // Empty containers stay on one line at any depth, and the space of the default item separator
    // is dropped where a line ends.
    EXPECT_EQ(json_text::dumps(j, o),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": []\n"
              "    },\n"
              "    {}\n"
              "  ],\n"
              "  \"\\u00e9\": \"x\",\n"
              "  \"c\": {\n"
              "    \"d\": null\n"
              "  }\n"
              "}");
    // An indent of 0 still breaks lines, unlike leaving the indent unset.
    o.indent = 0;
    EXPECT_EQ(json_text::dumps(Json::array({1, 2}), o), "[\n1,\n2\n]");
    EXPECT_EQ(json_text::dumps_pretty(Json::array()), "[]");
    EXPECT_EQ(json_text::dumps_pretty(Json::object()), "{}");
    EXPECT_EQ(json_text::dumps_pretty(Json{{"k", "é"}}), "{\n  \"k\": \"é\"\n}");
}

TEST(JsonDumps, SortKeysByCodePointAtEveryLevel) {
    Json j = Json::parse(R"({"b": 1, "a": {"z": 1, "y": 2}, "é": 1, "Z": 0, "z": 0})");
    // The canonical form is sorted, compact and unescaped. Code point order puts Z (5A) before a
    // (61) and é (E9) last.
    EXPECT_EQ(json_text::dumps_canonical(j), "{\"Z\":0,\"a\":{\"y\":2,\"z\":1},\"b\":1,\"z\":0,\"é\":1}");
    json_text::DumpOptions o;
    o.sort_keys = true;
    // Without sort_keys the members keep their insertion order.
    EXPECT_EQ(json_text::dumps(j), "{\"b\": 1, \"a\": {\"z\": 1, \"y\": 2}, \"\\u00e9\": 1, \"Z\": 0, \"z\": 0}");
    EXPECT_EQ(json_text::dumps(j, o),
              "{\"Z\": 0, \"a\": {\"y\": 2, \"z\": 1}, \"b\": 1, \"z\": 0, \"\\u00e9\": 1}");
    // Astral keys sort after every BMP key (code point order, not UTF-16 order).
    Json k = {{"\U0001F600", 1}, {"\uFF61", 2}};
    // U+1F600 starts with the UTF-16 unit D83D, which is below FF61, so sorting by UTF-16 units
    // would swap these two.
    EXPECT_EQ(json_text::dumps_canonical(k), "{\"\uFF61\":2,\"\U0001F600\":1}");
}

TEST(JsonDumps, CompactSeparators) {
    json_text::DumpOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    EXPECT_EQ(json_text::dumps(Json{{"a", Json::array({1, 2})}, {"b", 0.5}}, o), "{\"a\":[1,2],\"b\":0.5}");
}

TEST(JsonParse, ParseAndTryParse) {
    EXPECT_EQ(json_text::parse(R"({"a": [1]})")["a"][0], 1);
    EXPECT_THROW(json_text::parse("{bad"), nlohmann::json::parse_error);
    EXPECT_FALSE(json_text::try_parse("{bad").has_value());
    auto ok = json_text::try_parse(R"({"z": 1, "a": 2})");
    ASSERT_TRUE(ok.has_value());
    // Insertion order survives a round trip.
    EXPECT_EQ(json_text::dumps(*ok), "{\"z\": 1, \"a\": 2}");
}

// "[[...]]" or {"a":{"a":...}} nested `depth` levels.
std::string nested_text(std::size_t depth, bool objects) {
    std::string open = objects ? "{\"a\":" : "[";
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    // The innermost object needs a value after its colon, while an innermost array may be empty:
    // depth 2 gives {"a":{"a":1}} or [[]].
    out += objects ? "1" : "";
    out.append(depth, objects ? '}' : ']');
    return out;
}

// A value nested `depth` levels, built from the inside out (no recursion on the way).
Json nested_value(std::size_t depth) {
    // The empty array is already level 1, so the loop wraps it depth - 1 times: depth 3 wraps
    // twice and gives [[[]]].
    Json v = Json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

TEST(JsonParse, NestingIsBoundedAtEveryReader) {
    using json_text::kMaxParseDepth;
    struct Case {
        std::size_t depth;
        bool objects;
        bool accepted;
    };
    // The limit itself is accepted and one level more is refused, for arrays and objects alike.
    // The depth of 100000 shows that the reader gives up without exhausting the stack.
    const Case cases[] = {
        {kMaxParseDepth, false, true},  {kMaxParseDepth, true, true},   {kMaxParseDepth + 1, false, false},
        {kMaxParseDepth + 1, true, false}, {100000, false, false},      {100000, true, false},
    };
    for (const auto& c : cases) {
        std::string text = nested_text(c.depth, c.objects);
        // Starts as the other kind of failure, so TooDeep can only have come from the reader.
        json_text::ParseFailure why = json_text::ParseFailure::Syntax;
        auto v = json_text::try_parse(text, {}, &why);
        EXPECT_EQ(v.has_value(), c.accepted) << c.depth;
        if (c.accepted) {
            // The generated text has no spaces, so the canonical dump must give it back unchanged.
            EXPECT_EQ(json_text::dumps_canonical(*v), text);
            EXPECT_NO_THROW(json_text::parse(text));
        } else {
            EXPECT_EQ(why, json_text::ParseFailure::TooDeep) << c.depth;
            // Caught by hand because EXPECT_THROW would check the type but not the message.
            try {
                json_text::parse(text);
                ADD_FAILURE() << "no error for depth " << c.depth;
            } catch (const nlohmann::json::parse_error& e) {
                EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos) << e.what();
            }
        }
    }
    // Unclosed deep text is still a nesting failure, not a crash.
    json_text::ParseFailure why = json_text::ParseFailure::Syntax;
    EXPECT_FALSE(json_text::try_parse(std::string(200000, '['), {}, &why));
    EXPECT_EQ(why, json_text::ParseFailure::TooDeep);
    // why still holds TooDeep from the call above, so this also shows that a syntax error
    // overwrites it.
    EXPECT_FALSE(json_text::try_parse("[1,", {}, &why));
    EXPECT_EQ(why, json_text::ParseFailure::Syntax);
}

TEST(JsonParse, NumbersBeyondTheDoubleRange) {
    const double inf = std::numeric_limits<double>::infinity();
    // 10 to the power of 400, written as a plain integer, is beyond the largest double of about
    // 1.8e308.
    const std::string huge_int = "1" + std::string(400, '0');
    // By default such a number fails the parse, as before.
    EXPECT_FALSE(json_text::try_parse("[1e400]"));
    EXPECT_THROW(json_text::parse("[1e400]"), nlohmann::json::out_of_range);

    json_text::ParseOptions lenient;
    lenient.overflow_to_infinity = true;
    struct Case {
        std::string text;
        std::optional<Json> value;
    };
    // Only real number tokens overflow: "1e400" inside a string stays text, even after an escaped
    // quote. 1e-400 underflows to 0.0, and 2^64, one past the unsigned 64-bit range, becomes a
    // double. The last four cases show that an overflowing number does not excuse a syntax error
    // elsewhere in the text.
    const Case cases[] = {
        {"1e400", Json(inf)},
        {"-1e400", Json(-inf)},
        {huge_int, Json(inf)},
        {"-" + huge_int, Json(-inf)},
        {R"({"a": [1, 1e400, "1e400 \" 2e999", -2.5e+999, 1e-400, 18446744073709551616, 3]})",
         Json::object({{"a", Json::array({1, inf, "1e400 \" 2e999", -inf, 0.0, 18446744073709551616.0, 3})}})},
        {"[1e400, 01]", std::nullopt},
        {"[1.e400]", std::nullopt},
        {"[1e400", std::nullopt},
        {"[1e400, 1]]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = json_text::try_parse(c.text, lenient);
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        if (v) {
            // Compared as text because the library's == treats 1 and 1.0 as equal, which would
            // hide a change of number type.
            EXPECT_EQ(json_text::dumps(*v), json_text::dumps(*c.value)) << c.text;
        }
    }
    // The nesting bound holds on the second reading too.
    std::string deep = std::string(1000, '[') + "1e400" + std::string(1000, ']');
    json_text::ParseFailure why = json_text::ParseFailure::Syntax;
    EXPECT_FALSE(json_text::try_parse(deep, lenient, &why));
    EXPECT_EQ(why, json_text::ParseFailure::TooDeep);
}

TEST(JsonDumps, NestingIsBounded) {
    using json_text::kMaxDumpDepth;
    Json at_limit = nested_value(kMaxDumpDepth);
    std::string line = json_text::dumps(at_limit);
    // One bracket pair per level and nothing between them, which also confirms the depth that
    // nested_value built.
    EXPECT_EQ(line, std::string(kMaxDumpDepth, '[') + std::string(kMaxDumpDepth, ']'));
    EXPECT_NO_THROW(json_text::dumps_pretty(at_limit));
    // The braced list needs a single element type, hence the explicit std::size_t.
    for (std::size_t depth : {kMaxDumpDepth + 1, std::size_t{40000}}) {
        Json deep = nested_value(depth);
        EXPECT_THROW(json_text::dumps(deep), std::invalid_argument) << depth;
        EXPECT_THROW(json_text::dumps_pretty(deep), std::invalid_argument) << depth;
        EXPECT_THROW(json_text::dumps_canonical(deep), std::invalid_argument) << depth;
    }  // and the deep values are destroyed without recursion
}

}  // namespace
