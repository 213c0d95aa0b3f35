/*
 * Checks capability names, resource patterns, grants and the service that issues task tokens. The
 * name, pattern and grant rules are tested with tables; most of the token tests then move a clock
 * by hand to reach exact time limits. A token is shared between the service and its holder, so a
 * change made through one is visible through the other. In the service, get both checks a token
 * and renews its idle window, a refusal for age also revokes it, and cleanup drops revoked tokens.
 * The last test uses one token from several threads.
 */
#include "agentic/capabilities.h"
#include "agentic/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <thread>

using namespace agentic;

namespace {

// Catches ValueError alone, so another exception type fails the test by escaping. The fixed text
// for a call that did not throw makes a missing error show up as a mismatch.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

// A clock the test moves by hand.
struct FakeClock {
    double t = 1000.0;
    // The returned function reads this object through its pointer, so the clock must outlive the
    // service. The tests declare the clock first for that reason.
    clock_util::MonotonicFn fn() {
        return [this] { return t; };
    }
};

}  // namespace

TEST(Capabilities, NormalizeTable) {
    const std::pair<std::string, std::string> valid[] = {
        {"  Mail.Read ", "mail.read"},
        {"LEDGER.ATTACH", "ledger.attach"},
        {"\tLedger.Attach\n", "ledger.attach"},
        {"\u00a0home.light.set\u3000", "home.light.set"},
        {"ledger", "ledger"},
        {"a", "a"},
        {"mail_v2.read_all", "mail_v2.read_all"},
        {"x.1", "x.1"},
        {"x._", "x._"},
        {"\u212Aey.x", "key.x"},  // Kelvin sign lower-cases to k
    };
    // The first character must be a letter, but a part after a dot may begin with a digit or an
    // underscore, as "x.1" and "x._" show.
    for (const auto& [in, out] : valid) EXPECT_EQ(normalize_capability(in), out) << in;

    const char* invalid[] = {"",         "   ",      "9mail.read", "_mail.read", "mail..read", ".mail",
                             "mail.",    "mail-read", "mail read", "mail/read",  "mail.*",     "mäil.read",
                             "mail.reäd"};
    // Letters outside ASCII are refused, and "mail.*" is no wildcard. The Kelvin sign above passes
    // because lower-casing turns it into a plain k before the form is checked.
    for (const char* in : invalid) EXPECT_THROW(normalize_capability(std::string(in)), ValueError) << in;
    EXPECT_THROW(normalize_capability(std::nullopt), ValueError);

    // The message quotes the name as it was given, untrimmed and with its case. A name holding an
    // apostrophe is put in double quotes instead of single ones.
    EXPECT_EQ(error_of([] { normalize_capability(" Mail Read"); }), "invalid capability name: ' Mail Read'");
    EXPECT_EQ(error_of([] { normalize_capability("it's"); }), "invalid capability name: \"it's\"");
}

TEST(Capabilities, ResourceMatchesTable) {
    struct Row {
        const char* pattern;
        std::optional<std::string> resource;
        bool expected;
    };
    const Row rows[] = {
        {"*", "anything", true}, {"*", std::nullopt, true},   {"doc-17", "doc-17", true},
        {"doc-17", "DOC-17", false}, {"doc-17", "doc-17 ", false}, {"doc-17", "doc-1", false},
        {"docs/*", "docs/*", true},  {"docs/*", "docs/a", false},  {"doc-17", std::nullopt, false},
        {"doc-17", "", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(resource_matches(r.pattern, r.resource), r.expected)
            << r.pattern << " / " << r.resource.value_or("<absent>");
}

// A grant without resources allows a request that names none and refuses one that does. An empty
// string counts as a named resource here, unlike an absent one, and a malformed capability gives
// false instead of an exception.
TEST(Capabilities, GrantAllowsTable) {
    CapabilityGrant link("receipts.link", {"doc-17"});
    CapabilityGrant mail("Mail.Read");
    CapabilityGrant any("mail.read", {"*", "doc-17"});
    struct Row {
        const CapabilityGrant* grant;
        const char* capability;
        std::optional<std::string> resource;
        bool expected;
    };
    const Row rows[] = {
        {&link, "receipts.link", "doc-17", true},  {&link, "Receipts.Link", "doc-17", true},
        {&link, " receipts.link\t", "doc-17", true}, {&link, "receipts.link", "doc-18", false},
        {&link, "receipts.link", std::nullopt, false}, {&link, "ledger.attach", "doc-17", false},
        {&mail, "mail.read", std::nullopt, true},  {&mail, "mail.read", "inbox", false},
        {&mail, "mail.read", "", false},           {&any, "mail.read", std::nullopt, true},
        {&any, "mail.read", "inbox", true},        {&any, "mail read", "inbox", false},
        {&link, "mail read", "doc-17", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.grant->allows(r.capability, r.resource), r.expected)
            << r.grant->capability() << " asked " << r.capability << " / " << r.resource.value_or("<absent>");
}

TEST(Capabilities, GrantAndCapabilityConstruction) {
    CapabilityGrant g("Mail.Read");
    EXPECT_EQ(g.capability(), "mail.read");
    EXPECT_TRUE(g.resources().empty());
    // Resources are sorted by byte, with duplicates and empty strings dropped. They are not
    // trimmed, so " a" and "a" stay separate and the one with the space sorts first.
    EXPECT_EQ(CapabilityGrant("x", {"b", "a", "", "a", " a", "A"}).resources(),
              (std::vector<std::string>{" a", "A", "a", "b"}));
    EXPECT_THROW(CapabilityGrant("mail read"), ValueError);

    Capability plain("Mail.Read");
    EXPECT_EQ(plain.name(), "mail.read");
    EXPECT_EQ(plain.description(), "");
    EXPECT_EQ(plain.risk(), "low");
    EXPECT_FALSE(plain.requires_confirmation());
    EXPECT_EQ(Capability("ledger.write", "writes", "high", true).risk(), "high");
    // Capability names are folded to lower case, but risk must already be exact, so "HIGH" and "
    // low" are errors.
    EXPECT_EQ(error_of([] { Capability("ledger.write", "", "HIGH"); }), "invalid risk level: 'HIGH'");
    EXPECT_THROW(Capability("ledger.write", "", " low"), ValueError);
    EXPECT_THROW(Capability("bad name"), ValueError);
}

// Checks run in a fixed order: task id, time limits, then the presence of a grant. A call with all
// three wrong, as near the end, reports the task id.
TEST(TokenService, IssueValidatesInOrder) {
    TokenService svc;
    EXPECT_EQ(error_of([&] { svc.issue("   ", {"mail.read"}); }), "task_id is required");
    EXPECT_EQ(error_of([&] { svc.issue("t", {"mail.read"}, {.ttl_seconds = 0}); }),
              "ttl_seconds and idle_seconds must be positive");
    EXPECT_EQ(error_of([&] { svc.issue("t", {"mail.read"}, {.idle_seconds = -1}); }),
              "ttl_seconds and idle_seconds must be positive");
    // NaN compares false with every number, so a check written as "not above zero" refuses it
    // while "zero or below" would let it through.
    EXPECT_EQ(error_of([&] { svc.issue("t", {"mail.read"}, {.idle_seconds = std::nan("")}); }),
              "ttl_seconds and idle_seconds must be positive");
    EXPECT_EQ(error_of([&] { svc.issue("t", {}); }), "at least one capability grant is required");
    EXPECT_EQ(error_of([&] { svc.issue("t", {"mail.read", "bad name"}); }), "invalid capability name: 'bad name'");
    EXPECT_EQ(error_of([&] { svc.issue("", {}, {.ttl_seconds = 0}); }), "task_id is required");
    EXPECT_EQ(svc.cleanup(), 0);  // nothing was stored
}

TEST(TokenService, IssueDefaultsAndValues) {
    FakeClock clock;
    TokenService svc(clock.fn());
    // The empty principal falls back to "agent". The two grants that normalise to the same name
    // are both kept, giving three in total.
    auto t = svc.issue(" task-1 ", {"Mail.Read", "mail.read", CapabilityGrant("receipts.link", {"doc-17"})},
                       {.principal = ""});
    EXPECT_EQ(t->task_id, " task-1 ");
    EXPECT_EQ(t->principal, "agent");
    ASSERT_EQ(t->grants.size(), 3u);
    EXPECT_EQ(t->grants[0].capability(), "mail.read");
    EXPECT_EQ(t->grants[1].capability(), "mail.read");
    EXPECT_EQ(t->issued_at, 1000.0);
    // With no times given, a token lives 120 seconds from issue and may lie unused for 30.
    EXPECT_EQ(t->expires_at, 1120.0);
    EXPECT_EQ(t->idle_timeout, 30.0);
    EXPECT_EQ(t->last_used(), 1000.0);
    EXPECT_FALSE(t->revoked());
    EXPECT_EQ(t->revocation_reason(), "");
    EXPECT_EQ(svc.revoke_task("task-1", "x"), 0);  // the stored id is untrimmed

    std::set<std::string> values;
    for (int i = 0; i < 50; ++i) {
        auto v = svc.issue("t", {"a"})->value;
        // The 43 characters are an 11-character prefix and 32 more from the URL-safe alphabet. The
        // search below starts at position 11 to skip the prefix.
        EXPECT_EQ(v.size(), 43u);
        EXPECT_EQ(v.rfind("kelva_task_", 0), 0u);
        EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 11),
                  std::string::npos);
        values.insert(v);
    }
    EXPECT_EQ(values.size(), 50u);
}

TEST(TokenService, LifecycleWithAFakeClock) {
    FakeClock clock;
    TokenService svc(clock.fn());
    // Each token starts at the clock's current time and gets a life of 100 seconds with a
    // 20-second idle window.
    auto issue = [&] { return svc.issue("task", {"mail.read"}, {.ttl_seconds = 100, .idle_seconds = 20}); };

    // Sliding idle window: each get renews it; expiry bounds the whole life.
    auto a = issue();
    clock.t += 19.5;
    EXPECT_EQ(svc.get(a->value), a);
    EXPECT_EQ(a->last_used(), 1019.5);
    // Four steps of 19.9 seconds bring the clock to 1099.1. Each gap stays under 20, which holds
    // only because every get moves the last use forward.
    for (int i = 0; i < 4; ++i) {
        clock.t += 19.9;
        ASSERT_EQ(svc.get(a->value), a);
    }
    clock.t = 1000.0 + 99.999;
    EXPECT_EQ(svc.get(a->value), a);
    // The last use was 0.001 seconds earlier, so idleness cannot be the cause. The limit itself
    // already counts as expired.
    clock.t = 1100.0;  // exactly expires_at
    EXPECT_EQ(svc.get(a->value), nullptr);
    // A get that refuses a token for its age also revokes it and stores the reason.
    EXPECT_TRUE(a->revoked());
    EXPECT_EQ(a->revocation_reason(), "expired");

    // Exactly idle_timeout since the last use.
    clock.t = 2000.0;
    auto b = issue();
    // A gap of exactly 20 seconds already counts as idle, while expiry is still 80 seconds away.
    clock.t = 2020.0;
    EXPECT_EQ(svc.get(b->value), nullptr);
    EXPECT_EQ(b->revocation_reason(), "idle");

    // A holder's touch without a time uses the same clock, so it renews the window.
    clock.t = 3000.0;
    auto c = issue();
    clock.t = 3015.0;
    c->touch();
    EXPECT_EQ(c->last_used(), 3015.0);
    clock.t = 3030.0;
    EXPECT_FALSE(c->is_idle());
    // Passing a time asks about that moment without moving the clock: 3035 is exactly 20 seconds
    // after the touch at 3015.
    EXPECT_TRUE(c->is_idle(3035.0));
    EXPECT_EQ(svc.get(c->value), c);

    // Past expiry but not yet revoked: allows still answers from its grants.
    clock.t = 3200.0;
    EXPECT_TRUE(c->is_expired());
    EXPECT_TRUE(c->allows("mail.read"));
    c->revoke("command_complete");
    EXPECT_FALSE(c->allows("mail.read"));
    // The token is also past its expiry at 3100, yet the refused get keeps the reason set by the
    // earlier revoke.
    EXPECT_EQ(svc.get(c->value), nullptr);
    EXPECT_EQ(c->revocation_reason(), "command_complete");
}

TEST(TokenService, RevocationAndCleanup) {
    FakeClock clock;
    TokenService svc(clock.fn());
    auto t1 = svc.issue("job", {"mail.read"});
    auto t2 = svc.issue("job", {"mail.read"});
    auto other = svc.issue("other", {"mail.read"}, {.idle_seconds = 5});
    auto idle_only = svc.issue("idle", {"mail.read"}, {.idle_seconds = 5});

    EXPECT_EQ(svc.get(std::nullopt), nullptr);
    EXPECT_EQ(svc.get(""), nullptr);
    // The return value tells whether the token is stored, not whether its state changed. That is
    // why the second revoke of t1 is true although the first reason stays.
    EXPECT_FALSE(svc.revoke("kelva_task_unknown", "x"));
    EXPECT_TRUE(svc.revoke(t1->value, "command_complete"));
    EXPECT_TRUE(svc.revoke(t1->value, "second"));
    EXPECT_EQ(t1->revocation_reason(), "command_complete");
    // The count covers tokens that this call revoked, so t1 is left out and a repeat returns 0.
    EXPECT_EQ(svc.revoke_task("job", "sentinel_findings"), 1);  // t1 was revoked already
    EXPECT_EQ(t2->revocation_reason(), "sentinel_findings");
    EXPECT_EQ(svc.revoke_task("job", "again"), 0);

    clock.t += 10;  // other and idle_only lapse into idleness
    EXPECT_EQ(svc.get(other->value), nullptr);  // revoked "idle", still stored
    EXPECT_EQ(svc.cleanup(), 3);                // t1, t2, other; idle_only was never refused
    EXPECT_EQ(svc.cleanup(), 0);
    EXPECT_FALSE(svc.revoke(t1->value, "x"));   // gone from the service
    EXPECT_TRUE(t1->revoked());                 // the holder still sees its last state
    // Cleanup removes tokens that are marked revoked. This one had gone idle but was never asked
    // for, so it was not marked and can still be found.
    EXPECT_TRUE(svc.revoke(idle_only->value, "x"));
}

TEST(TokenService, ConcurrentUseOfOneToken) {
    TokenService svc;
    // Windows of an hour keep expiry and idleness out of the run, so the revoke below is the one
    // thing that can end the token.
    auto t = svc.issue("task", {"mail.read"}, {.ttl_seconds = 3600, .idle_seconds = 3600});
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                // get may return null at any moment once the revoking thread has run, so the
                // workers test the pointer and assert nothing about it.
                if (auto got = svc.get(t->value)) got->touch();
                t->allows("mail.read");
            }
        });
    threads.emplace_back([&] { svc.revoke(t->value, "command_complete"); });
    // Joining first makes the checks below independent of how the threads were scheduled.
    for (auto& th : threads) th.join();
    EXPECT_EQ(t->revocation_reason(), "command_complete");
    EXPECT_EQ(svc.get(t->value), nullptr);
}
