/*
 * Pins, through tables of input and expected output, what the classic reader options accept, which
 * JSON values count as set, and how values turn into plain and quoted text. Reader cases are
 * parsed and then dumped again, so a result is compared as text and not as a value. Two further
 * tests cover Ed25519 signing and the expansion of a leading tilde from HOME.
 */
#include "platform/crypto.h"
#include "platform/json_text.h"
#include "platform/os_layer.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(JsonClassicReader, ExtensionsOfTheClassicReader) {
    const auto classic = json_text::ParseOptions::classic();
    struct Case {
        std::string text;
        std::optional<std::string> dumped;  // no value: refused
    };
    // A repeated key keeps its first place but takes the last value: a, b, a gives "a": 3 ahead of
    // "b": 2. A surrogate escape without its partner becomes U+FFFD, while a proper pair stays one
    // character. Raw bytes get no such leniency: a lone \xe9 or a surrogate encoded as UTF-8 is
    // refused.
    const Case cases[] = {
        {R"([NaN, Infinity, -Infinity, 1e400, "NaN"])", R"([NaN, Infinity, -Infinity, Infinity, "NaN"])"},
        {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        {R"(["\ud800", "\udc00x", "\ud83d\ude00"])", "[\"\\ufffd\", \"\\ufffdx\", \"\\ud83d\\ude00\"]"},
        {"\xEF\xBB\xBF[1]", std::nullopt},
        {"[-NaN]", std::nullopt},
        {"[nan]", std::nullopt},
        {"[NaNa]", std::nullopt},
        {"[1NaN]", std::nullopt},
        {"[1 Infinity]", std::nullopt},
        {"{\"a\" : NaN}", "{\"a\": NaN}"},
        {"[\"caf\xe9\"]", std::nullopt},
        {"[\"\xed\xa0\x80\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = json_text::try_parse(c.text, classic);
        // Stops the test on a mismatch, so below a set v guarantees that c.dumped holds a value
        // too.
        ASSERT_EQ(v.has_value(), c.dumped.has_value()) << c.text;
        if (v) EXPECT_EQ(json_text::dumps(*v), *c.dumped) << c.text;
    }
    // By default none of the extensions applies, and a byte-order mark is skipped as before.
    EXPECT_FALSE(json_text::try_parse("[NaN]"));
    EXPECT_FALSE(json_text::try_parse(R"(["\ud800"])"));
    EXPECT_TRUE(json_text::try_parse("\xEF\xBB\xBF[1]"));
    // Errors are the reader's own, at the right place of the text as given.
    try {
        json_text::parse("[NaN, Infinity, x]", classic);
        FAIL();
    } catch (const nlohmann::json::parse_error& e) {
        // Positions count from 1: "[NaN, " takes 6 bytes and "Infinity, " another 10, which puts x
        // at byte 17.
        EXPECT_EQ(e.byte, 17u) << e.what();
    }
    EXPECT_THROW(json_text::parse("\xEF\xBB\xBF{}", classic), nlohmann::json::parse_error);
}

TEST(JsonTextForms, SetValuesAndTextForms) {
    for (const Json& empty : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
        EXPECT_FALSE(json_text::is_set(empty)) << empty.dump();
    // A container is set once it has an element, even a zero or null one. The string "0" is set
    // because it is not empty.
    for (const Json& set : {Json(true), Json(-1), Json(0.5), Json("0"), Json::array({0}), Json{{"a", nullptr}}, Json(NAN)})
        EXPECT_TRUE(json_text::is_set(set)) << set.dump();
    EXPECT_TRUE(json_text::member_set(Json{{"a", 1}}, "a"));
    EXPECT_FALSE(json_text::member_set(Json{{"a", ""}}, "a"));
    // A value that is not an object has no members to look up, so the answer is false and not an
    // exception.
    EXPECT_FALSE(json_text::member_set(Json::array({1}), "a"));

    struct Case {
        Json value;
        std::string text, quoted;
    };
    // The two forms differ only for a string at the top level; inside an array, 'a' is quoted in
    // both. Quoting switches to double quotes when the text itself holds a single one.
    const Case cases[] = {
        {nullptr, "None", "None"},         {true, "True", "True"},      {12, "12", "12"},
        {1e16, "1e+16", "1e+16"},          {1.5e-5, "1.5e-05", "1.5e-05"}, {100.0, "100.0", "100.0"},
        {NAN, "nan", "nan"},               {-HUGE_VAL, "-inf", "-inf"}, {"it's", "it's", "\"it's\""},
        {"tab\t", "tab\t", "'tab\\t'"},    {Json::array({1, "a"}), "[1, 'a']", "[1, 'a']"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_text::text_form(c.value), c.text);
        EXPECT_EQ(json_text::quoted_form(c.value), c.quoted);
    }
}

TEST(Ed25519, SignAndVerify) {
    auto key = crypto::ed25519_generate();
    EXPECT_EQ(key.public_key.size(), 32u);
    std::string sig = crypto::ed25519_sign(key.private_key, "payload");
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(crypto::ed25519_verify(key.public_key, "payload", sig));
    EXPECT_FALSE(crypto::ed25519_verify(key.public_key, "payload!", sig));
    std::string bad = sig;
    // XOR with 1 changes the byte whatever its value, so the signature is sure to differ.
    bad[0] ^= 1;
    EXPECT_FALSE(crypto::ed25519_verify(key.public_key, "payload", bad));
    EXPECT_FALSE(crypto::ed25519_verify(key.public_key, "payload", sig.substr(1)));
    // A key of the wrong length makes verify return false, whereas sign throws for it.
    EXPECT_FALSE(crypto::ed25519_verify("short", "payload", sig));
    EXPECT_FALSE(crypto::ed25519_verify(crypto::ed25519_generate().public_key, "payload", sig));
    EXPECT_THROW(crypto::ed25519_sign("short", "x"), crypto::CryptoError);
}

TEST(ExpandUser, LeadingTildeOnly) {
    testsupport::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(os_layer::expand_user("~"), "/home/someone");
    EXPECT_EQ(os_layer::expand_user("~/a/b.json"), "/home/someone/a/b.json");
    EXPECT_EQ(os_layer::expand_user("~//a"), "/home/someone/a");
    // The tilde must stand alone or be followed by a slash; a name after it leaves the path as it
    // was.
    EXPECT_EQ(os_layer::expand_user("~other/a"), "~other/a");
    EXPECT_EQ(os_layer::expand_user("/x/~/y"), "/x/~/y");
}

}  // namespace
