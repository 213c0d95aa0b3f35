/*
 * Checks how model requests are dispatched by role, how a scripted client answers them, and how
 * JSON is pulled out of loosely formatted model text. The router passes a request to the client
 * registered for its role, and the client keeps each request it receives, so the tests read that
 * record to learn whether a call arrived. A JSON answer comes back both as text and as parsed
 * data, a plain string as text alone.
 */
#include "agentic/models.h"
#include "support/error_text.h"

#include <gtest/gtest.h>

using testsupport::error_of;
using namespace agentic;

TEST(ModelRouter, RoutesByRoleAndRefusesMismatches) {
    ModelRouter router;
    EXPECT_TRUE(router.roles().empty());
    auto guard = std::make_shared<StaticModelClient>(Json{{"allow", true}}, "g");
    for (ModelRole r : {ModelRole::SENTINEL, ModelRole::GUARD, ModelRole::PLANNER, ModelRole::READER})
        router.register_client(r, r == ModelRole::GUARD ? guard : std::make_shared<StaticModelClient>(std::string("x")));
    // Roles are listed by name, not in registration order: sentinel was registered first and comes
    // last.
    EXPECT_EQ(router.roles(), (std::vector<std::string>{"guard", "planner", "reader", "sentinel"}));

    // No client: MissingModelError, even when the request's role differs as well.
    try {
        router.invoke(ModelRole::CODER, {ModelRole::READER, "p"});
        FAIL();
    } catch (const MissingModelError& e) {
        EXPECT_STREQ(e.what(), "no model registered for role 'coder'");
    }
    EXPECT_EQ(error_of([&] { router.invoke(ModelRole::GUARD, {ModelRole::READER, "p"}); }),
              "request role 'reader' does not match router role 'guard'");
    // The role mismatch is caught before the client is called, so its record stays empty.
    EXPECT_TRUE(guard->requests.empty());

    auto second = std::make_shared<StaticModelClient>(std::string("second"));
    // Registering a role a second time replaces its client, so the answer comes from the new one
    // and the count stays at four.
    router.register_client(ModelRole::GUARD, second);
    EXPECT_EQ(router.invoke(ModelRole::GUARD, {ModelRole::GUARD, "p"}).text, "second");
    EXPECT_EQ(router.roles().size(), 4u);
    EXPECT_EQ(role_from_value("guard"), ModelRole::GUARD);
    EXPECT_FALSE(role_from_value("Guard"));
}

TEST(StaticModelClient, AnswersAndRecords) {
    StaticModelClient mapping(Json{{"b", 1}, {"a", "é"}}, "m1");
    ModelResponse r = mapping.complete({ModelRole::READER, "prompt"});
    // Keys keep the order they were given in, b before a, and é is written as an ASCII escape.
    EXPECT_EQ(r.text, R"({"b": 1, "a": "\u00e9"})");
    ASSERT_TRUE(r.data);
    EXPECT_EQ(*r.data, (Json{{"b", 1}, {"a", "é"}}));
    EXPECT_EQ(r.model, "m1");
    EXPECT_EQ(r.role, ModelRole::READER);
    // The model name is read at each call, so a change to the field shows in the next response.
    mapping.model = "m2";
    EXPECT_EQ(mapping.complete({ModelRole::READER, "again"}).model, "m2");
    EXPECT_EQ(mapping.requests.size(), 2u);
    EXPECT_EQ(mapping.requests[1].prompt, "again");

    StaticModelClient plain(std::string("just text"));
    r = plain.complete({ModelRole::GUARD, "p"});
    EXPECT_EQ(r.text, "just text");
    EXPECT_FALSE(r.data);

    int calls = 0;
    StaticModelClient computed(StaticModelClient::AnswerFn([&](const ModelRequest& q) {
        ++calls;
        return Json(q.prompt + "!");
    }));
    EXPECT_EQ(computed.complete({ModelRole::PLANNER, "go"}).text, "go!");
    EXPECT_EQ(calls, 1);

    // A failing answer function still leaves the request on record.
    StaticModelClient failing(StaticModelClient::AnswerFn([](const ModelRequest&) -> Json { throw std::runtime_error("boom"); }));
    EXPECT_THROW(failing.complete({ModelRole::PLANNER, "x"}), std::runtime_error);
    EXPECT_EQ(failing.requests.size(), 1u);
}

TEST(ParseJsonResponse, TolerantExtraction) {
    struct Case {
        std::optional<std::string> text;
        Json expected;
    };
    // Extraction makes no search for a second candidate: two objects in prose give an empty
    // object, and so does an array that stands before a valid object.
    const Case cases[] = {
        {std::nullopt, Json::object()},
        {"", Json::object()},
        {" \n\t\u3000 ", Json::object()},
        {"[1, 2]", Json::array({1, 2})},
        {"42", 42},
        {R"("a string")", "a string"},
        {R"(Sure! {"allow": true} hope that helps)", Json{{"allow", true}}},
        {"prose [1, 2] more", Json::array({1, 2})},
        {R"({"a": 1} and {"b": 2})", Json::object()},
        {"no json here", Json::object()},
        {"} {", Json::object()},
        {R"({"a": 1)", Json::object()},
        {R"(x [1] then {"k": [2]})", Json::object()},
        // The classic reader's forms: NaN and infinities, last duplicate wins, lone surrogates.
        {R"({"a": NaN, "b": -Infinity, "a": 2})", Json{{"a", 2}, {"b", -HUGE_VAL}}},
        {R"({"r": ["\ud800x"]})", Json{{"r", {"\xEF\xBF\xBDx"}}}},
    };
    for (const auto& c : cases) {
        Json got = parse_json_response(c.text);
        // The absent text has no string to print, so a failure there shows a marker instead.
        EXPECT_EQ(json_text::dumps(got), json_text::dumps(c.expected)) << c.text.value_or("<absent>");
    }
    // A byte-order mark is no JSON, but the object behind it is found.
    EXPECT_EQ(parse_json_response("\xEF\xBB\xBF{\"a\": 1}"), (Json{{"a", 1}}));
}
