/*
 * Checks how a tool call is described, registered, authorised, run and recorded. The first three
 * tests build specs, a registry and function tools directly; the others share a fixture that wires
 * a token service, a registry and an audit log into one broker. A call made through the broker has
 * to pass token, tool, grant and confirmation checks before the tool's function runs, and the
 * tests read the outcome from three places: the returned result, the list of recorded calls and
 * the audit entries. Token time comes from a number held in the fixture, so it moves when a test
 * changes it.
 */
#include "agentic/broker.h"
#include "agentic/errors.h"
#include "support/test_support.h"
#include "support/error_text.h"

#include <gtest/gtest.h>

using testsupport::error_of;
using namespace agentic;
using testsupport::TempDir;

namespace {

// The spec is built before the tool, so a bad name, capability or risk throws here and no tool
// object results.
ToolPtr make_tool(ToolSpecFields f, FunctionTool::Fn fn) {
    return std::make_shared<FunctionTool>(ToolSpec(std::move(f)), std::move(fn));
}

}  // namespace

// Name and capability are both trimmed, but only the capability is lower-cased. Fields left out
// fall back to low risk, no confirmation, an empty resource argument and an empty parameter
// object.
TEST(ToolSpec, ValidationAndPromptSpec) {
    ToolSpec s({.name = "  mail.search ", .description = "", .capability = " Mail.Read"});
    EXPECT_EQ(s.name(), "mail.search");
    EXPECT_EQ(s.capability(), "mail.read");
    EXPECT_EQ(s.risk(), "low");
    EXPECT_FALSE(s.requires_confirmation());
    EXPECT_EQ(s.resource_argument(), "");
    EXPECT_EQ(s.parameters(), Json::object());
    // Comparing the dumped text pins the key order as well as the values. Capability and resource
    // argument are left out of this view, which is also what a confirmation function is handed.
    Json p = s.as_prompt_spec();
    EXPECT_EQ(p.dump(), R"({"name":"mail.search","description":"","parameters":{},"risk":"low","requires_confirmation":false})");
    EXPECT_FALSE(p.contains("capability"));
    EXPECT_FALSE(p.contains("resource_argument"));

    // Each spec here has more than one fault or a later one waiting, so the message shows the
    // order of checks: name, then capability, then risk.
    EXPECT_EQ(error_of([] { ToolSpec({.name = "   ", .capability = "x", .risk = "bad"}); }), "tool name is required");
    EXPECT_EQ(error_of([] { ToolSpec({.name = "t", .capability = "bad name", .risk = "bad"}); }),
              "invalid capability name: 'bad name'");
    // Risk is compared as written, with no trimming or case folding, unlike the capability. An
    // explicit empty string is refused too; the default applies when the field is left out.
    for (const char* risk : {"Low", "HIGH", "low ", ""})
        EXPECT_EQ(error_of([&] { ToolSpec({.name = "t", .capability = "x", .risk = risk}); }),
                  std::string("invalid risk level: '") + risk + "'");
}

TEST(ToolRegistry, NamesSpecsAndDuplicates) {
    ToolRegistry reg;
    EXPECT_TRUE(reg.names().empty());
    EXPECT_TRUE(reg.specs().empty());
    // Kept in a variable so that the end of the test can compare pointers and see that the refused
    // duplicate did not replace this tool.
    auto first = make_tool({.name = "zeta", .capability = "z"}, [](Json, Json) -> FunctionTool::Return { return 1; });
    reg.register_tool(first);
    reg.register_tool(make_tool({.name = " alpha ", .capability = "a"}, [](Json, Json) -> FunctionTool::Return { return 2; }));
    reg.register_tool(make_tool({.name = "Beta", .capability = "b"}, [](Json, Json) -> FunctionTool::Return { return 3; }));
    // Names come back in byte order, whatever the order of registration, so the capital in "Beta"
    // sorts before "alpha". The padded " alpha " appears trimmed because the spec had already
    // trimmed it.
    EXPECT_EQ(reg.names(), (std::vector<std::string>{"Beta", "alpha", "zeta"}));
    auto specs = reg.specs();
    ASSERT_EQ(specs.size(), 3u);
    EXPECT_EQ(specs[1]["name"], "alpha");
    // The name alone decides what counts as a duplicate; a different capability does not make room
    // for a second "zeta".
    EXPECT_EQ(error_of([&] {
                  reg.register_tool(make_tool({.name = "zeta", .capability = "other"},
                                              [](Json, Json) -> FunctionTool::Return { return 0; }));
              }),
              "tool already registered: zeta");
    EXPECT_EQ(reg.get("zeta"), first);
    // Lookup takes the name exactly as given, so a leading space misses although a spec would have
    // trimmed it. A miss yields null and does not throw.
    EXPECT_EQ(reg.get(" zeta"), nullptr);
    EXPECT_EQ(reg.get("missing"), nullptr);
}

// Covers how invoke turns what a function does into a ToolResult: a plain value becomes the data
// of a success, a returned ToolResult passes through, and an exception becomes a failure.
TEST(FunctionTool, ResultsCopiesAndErrors) {
    Json seen_args, seen_ctx;
    // Changes both parameters before saving them, so the checks below can tell whether the
    // function worked on copies or on the caller's own objects.
    FunctionTool echo(ToolSpec({.name = "echo", .capability = "x"}), [&](Json a, Json c) -> FunctionTool::Return {
        a["added"] = true;
        c["added"] = true;
        seen_args = a;
        seen_ctx = c;
        return a;
    });
    Json args = {{"q", "x"}};
    Json ctx = {{"task_id", "t"}};
    ToolResult r = echo.invoke(args, ctx);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data["q"], "x");
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(args.contains("added"));
    EXPECT_FALSE(ctx.contains("added"));
    // Null arguments are accepted. What the function saved holds its own key alone, so nothing
    // from the earlier call is carried over.
    echo.invoke(nullptr, nullptr);
    EXPECT_EQ(seen_args, (Json{{"added", true}}));

    // A null return is a success with null data. A failed call has null data as well, so callers
    // must look at the success flag.
    FunctionTool nothing(ToolSpec({.name = "n", .capability = "x"}), [](Json, Json) -> FunctionTool::Return { return nullptr; });
    r = nothing.invoke(Json::object(), Json::object());
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.data.is_null());

    // A ToolResult made by the function is not wrapped as data, and its error text gets no
    // exception type in front.
    FunctionTool own(ToolSpec({.name = "o", .capability = "x"}),
                     [](Json, Json) -> FunctionTool::Return { return ToolResult::fail("no such receipt"); });
    r = own.invoke({}, {});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "no such receipt");

    // The exception stops at invoke, and its type name is put before the message. For a standard
    // exception, as in the next case, the name appears without its namespace.
    FunctionTool raises(ToolSpec({.name = "r", .capability = "x"}),
                        [](Json, Json) -> FunctionTool::Return { throw ValueError("bad id"); });
    r = raises.invoke({}, {});
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.data.is_null());
    EXPECT_EQ(r.error, "ValueError: bad id");

    FunctionTool std_raises(ToolSpec({.name = "s", .capability = "x"}),
                            [](Json, Json) -> FunctionTool::Return { throw std::runtime_error("disk"); });
    EXPECT_EQ(std_raises.invoke({}, {}).error, "runtime_error: disk");

    // Looking up a key with at() gives out_of_range on an object that lacks it but type_error on
    // null, so the expected prefix also shows that the function received an object.
    FunctionTool json_raises(ToolSpec({.name = "j", .capability = "x"}), [](Json a, Json) -> FunctionTool::Return {
        return a.at("missing");
    });
    r = json_raises.invoke({}, {});
    EXPECT_FALSE(r.success);
    // Only the start is compared, because the rest of the message is the JSON library's wording.
    EXPECT_EQ(r.error.rfind("out_of_range: ", 0), 0u) << r.error;
}

class BrokerTest : public ::testing::Test {
protected:
    // The four tools differ in what decides confirmation: low risk, high risk, medium risk, and
    // low risk with the explicit flag. Each one stores its arguments and context before it
    // answers, so an empty list of calls means that no tool ran.
    void SetUp() override {
        // The clock reads the fixture's number at each call, so raising it also ages tokens that
        // were issued earlier.
        tokens = std::make_shared<TokenService>([this] { return now; });
        registry = std::make_shared<ToolRegistry>();
        audit = std::make_shared<AuditLog>(dir / "agentic" / "audit.jsonl");
        registry->register_tool(make_tool(
            {.name = "receipts.link", .description = "link a receipt", .capability = "receipts.link",
             .resource_argument = "document_id"},
            [this](Json a, Json c) -> FunctionTool::Return {
                // The answer below uses null when document_id is absent, so a call without a
                // resource can still succeed.
                calls.push_back({a, c});
                return Json{{"linked", a.value("document_id", Json())}};
            }));
        registry->register_tool(make_tool(
            {.name = "ledger.attach", .description = "attach to a transaction", .capability = "ledger.attach",
             .risk = "high", .resource_argument = "transaction_guid"},
            [this](Json a, Json c) -> FunctionTool::Return {
                calls.push_back({a, c});
                return Json{{"attached", true}};
            }));
        // Here the tool's name and its capability differ, so a token needs ledger.write to run
        // ledger.note. The function reports failure by returning it, without throwing.
        registry->register_tool(make_tool(
            {.name = "ledger.note", .capability = "ledger.write", .risk = "medium", .resource_argument = "n"},
            [this](Json a, Json c) -> FunctionTool::Return {
                calls.push_back({a, c});
                return ToolResult::fail("ledger is read-only");
            }));
        registry->register_tool(make_tool(
            {.name = "mail.search", .capability = "mail.read", .requires_confirmation = true},
            [this](Json a, Json c) -> FunctionTool::Return {
                calls.push_back({a, c});
                return Json::array();
            }));
        broker = std::make_unique<AgentBroker>(
            AgentBrokerOptions{.token_service = tokens, .tool_registry = registry, .audit = audit});
    }

    std::vector<Json> records() { return audit->entries(); }

    // Declared first and therefore destroyed last, after the audit log and the broker that work
    // inside this folder.
    TempDir dir;
    double now = 500.0;
    std::shared_ptr<TokenService> tokens;
    std::shared_ptr<ToolRegistry> registry;
    std::shared_ptr<AuditLog> audit;
    std::unique_ptr<AgentBroker> broker;
    std::vector<std::pair<Json, Json>> calls;
};

// A refusal for lack of confirmation leaves the token valid, which is why the same value works
// again in the second call.
TEST_F(BrokerTest, HighRiskToolRefusedThenConfirmedAndExecuted) {
    auto token = tokens->issue("cmd-1", {CapabilityGrant("receipts.link", {"doc-17"}),
                                         CapabilityGrant("ledger.attach", {"tx-9"})},
                               {.principal = "user-command"});
    // Both ids are present, but the tool's resource argument selects transaction_guid. The grant
    // for ledger.attach covers tx-9, not doc-17.
    Json args = {{"document_id", "doc-17"}, {"transaction_guid", "tx-9"}};

    // Neither the call nor the broker supplies a confirmation function, so a tool that needs one
    // is refused before its function runs.
    ToolResult refused = broker->execute("ledger.attach", args, token->value);
    EXPECT_FALSE(refused.success);
    EXPECT_TRUE(refused.data.is_null());
    EXPECT_EQ(refused.error, "confirmation required for ledger.attach");
    EXPECT_TRUE(calls.empty());

    Json shown_args, shown_spec;
    std::string shown_name;
    ToolResult done = broker->execute("ledger.attach", args, token->value,
                                      [&](const std::string& name, const Json& a, const Json& spec) {
                                          shown_name = name;
                                          shown_args = a;
                                          shown_spec = spec;
                                          return true;
                                      });
    EXPECT_TRUE(done.success) << done.error;
    EXPECT_EQ(done.data, (Json{{"attached", true}}));
    EXPECT_EQ(shown_name, "ledger.attach");
    EXPECT_EQ(shown_args, args);
    EXPECT_EQ(shown_spec, registry->get("ledger.attach")->spec().as_prompt_spec());
    ASSERT_EQ(calls.size(), 1u);
    // Task and principal come from the token, the resource from the call's arguments, and the
    // actor from the tool's name. The text comparison fixes their order.
    EXPECT_EQ(calls[0].second.dump(),
              R"({"task_id":"cmd-1","principal":"user-command","resource":"tx-9","actor":"tool:ledger.attach"})");

    // Two calls leave three records: the refusal under "broker", the approval under "user" and the
    // run under the tool's own name.
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0]["actor"], "broker");
    EXPECT_EQ(recs[0]["action"], "tool.confirm");
    EXPECT_EQ(recs[0]["decision"], "deny");
    EXPECT_EQ(recs[0]["resource"], "tx-9");
    EXPECT_EQ(recs[0]["task_id"], "cmd-1");
    EXPECT_EQ(recs[0]["detail"], (Json{{"reason", "confirmation_required"}}));
    EXPECT_EQ(recs[1]["actor"], "user");
    EXPECT_EQ(recs[1]["action"], "tool.confirm");
    EXPECT_EQ(recs[1]["decision"], "allow");
    EXPECT_EQ(recs[1]["detail"], Json::object());
    EXPECT_EQ(recs[2]["actor"], "tool:ledger.attach");
    EXPECT_EQ(recs[2]["action"], "tool.execute");
    EXPECT_EQ(recs[2]["decision"], "allow");
    EXPECT_EQ(recs[2]["resource"], "tx-9");
    // The canonical form sorts keys, so this check does not depend on the order in which the
    // detail was filled.
    EXPECT_EQ(agentic::_canonical(recs[2]["detail"]), R"({"error":"","tool":"ledger.attach"})");
    EXPECT_EQ(audit->verify(), (std::pair<bool, std::vector<std::string>>{true, {}}));
}

TEST_F(BrokerTest, TokenAndToolRefusals) {
    // The token is checked before the tool name, so a caller without a valid token gets the same
    // answer for a missing tool as for an existing one.
    EXPECT_EQ(broker->execute("no.such.tool", {}, "").error, "invalid or expired task token");
    EXPECT_EQ(broker->execute("receipts.link", {}, "kelva_task_forged").error, "invalid or expired task token");
    // With a valid token the unknown name is what gets reported. It is not treated as a capability
    // violation, so the token is not revoked.
    auto token = tokens->issue("cmd-2", {"mail.read"});
    EXPECT_EQ(broker->execute("no.such.tool", {}, token->value).error, "unknown tool: no.such.tool");
    EXPECT_NE(tokens->get(token->value), nullptr);  // still usable

    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    // No resource was worked out for these calls, so the record carries the requested tool name
    // instead. The task id is empty because no token was found to supply one.
    EXPECT_EQ(recs[0]["resource"], "no.such.tool");
    EXPECT_EQ(recs[0]["task_id"], "");
    EXPECT_EQ(recs[0]["detail"], (Json{{"reason", "invalid_or_expired_token"}}));
    EXPECT_EQ(recs[2]["task_id"], "cmd-2");
    EXPECT_EQ(recs[2]["detail"], (Json{{"reason", "unknown_tool"}}));

    // An expired token is refused like an unknown one.
    now += 1000;
    // Time has moved from 500 to 1500, past the default life of 120 seconds. The tool would also
    // need confirmation, but the token error comes first.
    EXPECT_EQ(broker->execute("mail.search", {}, token->value).error, "invalid or expired task token");
}

// Asking for a resource outside the grant ends the whole token, so the next request fails even
// though doc-17 was granted.
TEST_F(BrokerTest, CapabilityViolationRevokesTheToken) {
    auto token = tokens->issue("cmd-3", {CapabilityGrant("receipts.link", {"doc-17"}), CapabilityGrant("mail.read")});
    ToolResult r = broker->execute("receipts.link", {{"document_id", "doc-18"}}, token->value);
    EXPECT_EQ(r.error, "token does not grant receipts.link for 'doc-18'");
    // The issued object is shared with the service, so the holder sees the revocation and its
    // reason directly.
    EXPECT_TRUE(token->revoked());
    EXPECT_EQ(token->revocation_reason(), "capability_violation");
    EXPECT_EQ(broker->execute("receipts.link", {{"document_id", "doc-17"}}, token->value).error,
              "invalid or expired task token");
    EXPECT_TRUE(calls.empty());
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["resource"], "doc-18");
    // The detail lists capability names in the order of the token's grants, without their
    // resources.
    EXPECT_EQ(agentic::_canonical(recs[0]["detail"]),
              R"({"grants":["receipts.link","mail.read"],"reason":"capability_violation","required":"receipts.link"})");
}

TEST_F(BrokerTest, MissingResourceNeedsAGrantWithoutResources) {
    // Absent, null and empty are three forms of the same missing resource. Each round issues a new
    // token because the violation revokes the one it used.
    for (Json args : {Json::object(), Json{{"document_id", nullptr}}, Json{{"document_id", ""}}}) {
        auto scoped = tokens->issue("cmd", {CapabilityGrant("receipts.link", {"doc-17"})});
        ToolResult r = broker->execute("receipts.link", args, scoped->value);
        EXPECT_EQ(r.error, "token does not grant receipts.link for 'receipts.link'") << args.dump();
    }
    // A grant with no resource list covers a call that names no resource. The single recorded call
    // shows that the three refused attempts above never reached the tool.
    auto open = tokens->issue("cmd", {"receipts.link"});
    ToolResult r = broker->execute("receipts.link", {{"document_id", ""}}, open->value);
    EXPECT_TRUE(r.success);
    ASSERT_EQ(calls.size(), 1u);
    // The tool is told that there is no resource, while the audit record falls back to the tool
    // name.
    EXPECT_TRUE(calls[0].second["resource"].is_null());
    EXPECT_EQ(records().back()["resource"], "receipts.link");
    // An integer resource is its decimal text.
    EXPECT_EQ(broker->resource_for("receipts.link", {{"document_id", 42}}), "42");
    // A tool without a resource argument has no resource even when the arguments hold a likely
    // key, and an unknown tool gives the same empty answer instead of an error.
    EXPECT_EQ(broker->resource_for("mail.search", {{"document_id", "x"}}), std::nullopt);
    EXPECT_EQ(broker->resource_for("nope", {{"document_id", "x"}}), std::nullopt);
}

TEST_F(BrokerTest, ConfirmationRules) {
    // The "*" pattern lets the integer resource 7 pass further down without being named in the
    // grant.
    auto token = tokens->issue("cmd-4", {"mail.read", CapabilityGrant("ledger.write", {"*"})});
    int default_calls = 0;
    // Shares the fixture's token service, registry and audit log, so records from both brokers
    // land in one log and can be compared as one sequence at the end.
    AgentBroker with_default({.token_service = tokens, .tool_registry = registry, .audit = audit,
                              .confirmation = [&](const std::string&, const Json&, const Json&) {
                                  ++default_calls;
                                  return true;
                              }});
    // A per-call function wins over the default.
    ToolResult declined = with_default.execute("mail.search", {{"q", "x"}}, token->value,
                                               [](const std::string&, const Json&, const Json&) { return false; });
    EXPECT_EQ(declined.error, "user declined mail.search");
    EXPECT_EQ(default_calls, 0);
    // The confirmation's changes to its copy do not reach the tool.
    ToolResult ok = with_default.execute("mail.search", {{"q", "x"}}, token->value,
                                         [](const std::string&, const Json& a, const Json&) {
                                             const_cast<Json&>(a)["q"] = "changed";
                                             return true;
                                         });
    EXPECT_TRUE(ok.success);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first["q"], "x");
    // No function is passed with this call, so the broker's default is asked and its counter moves
    // from 0 to 1.
    EXPECT_TRUE(with_default.execute("mail.search", {}, token->value).success);
    EXPECT_EQ(default_calls, 1);

    // Medium risk without the flag: no confirmation; a failed result is recorded as "error".
    std::size_t before = records().size();
    // This broker has no confirmation function at all, so a tool that needed one would be refused.
    // Getting the tool's own error back proves that medium risk does not ask.
    ToolResult failed = broker->execute("ledger.note", {{"n", 7}}, token->value);
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.error, "ledger is read-only");
    auto recs = records();
    ASSERT_EQ(recs.size(), before + 1);  // only the execution record
    EXPECT_EQ(recs.back()["decision"], "error");
    EXPECT_EQ(recs.back()["resource"], "7");
    EXPECT_EQ(recs.back()["detail"]["error"], "ledger is read-only");

    // declined: R5 only; the two confirmed calls: R6 then R7 each.
    std::vector<std::string> shape;
    // Reduces each record to "actor/decision" so that the order of the whole log can be compared
    // in one step.
    for (const auto& r : recs) shape.push_back(r["actor"].get<std::string>() + "/" + r["decision"].get<std::string>());
    EXPECT_EQ(shape, (std::vector<std::string>{"user/deny", "user/allow", "tool:mail.search/allow", "user/allow",
                                               "tool:mail.search/allow", "tool:ledger.note/error"}));
    EXPECT_EQ(recs[0]["detail"], (Json{{"reason", "user_declined"}}));
    EXPECT_TRUE(audit->verify().first);
}

TEST_F(BrokerTest, ExecutionTouchesTheTokenOnTheServiceClock) {
    auto token = tokens->issue("cmd-5", {"receipts.link"}, {.idle_seconds = 10});
    // Time 509 is still within the 10-second idle window that began at 500, and running the tool
    // moves the last use to 509. Without that renewal the call at 518 would be refused.
    now += 9;
    ASSERT_TRUE(broker->execute("receipts.link", {}, token->value).success);
    EXPECT_EQ(token->last_used(), now);
    now += 9;  // 18 s after issue, 9 s after the last use
    EXPECT_TRUE(broker->execute("receipts.link", {}, token->value).success);
}

// An exception from the confirmation function passes through execute, unlike one from a tool's
// function, which becomes a failed result.
TEST_F(BrokerTest, ErrorsOfTheConfirmationFunctionReachTheCaller) {
    auto token = tokens->issue("cmd-6", {"mail.read"});
    EXPECT_THROW(broker->execute("mail.search", {}, token->value,
                                 [](const std::string&, const Json&, const Json&) -> bool {
                                     throw std::runtime_error("dialog closed");
                                 }),
                 std::runtime_error);
    // authorize reports a refusal by throwing Denial, where execute returns a failed result.
    EXPECT_THROW(broker->authorize("mail.search", {}, token->value), Denial);
}
