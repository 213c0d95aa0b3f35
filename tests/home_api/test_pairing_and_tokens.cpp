// Pairing through the portal, token administration, and the shopping-list proxy routes.
#include "home_api_fixture.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>

using hometest::ApiFixture;
using hometest::MASTER;
using hometest::PORTAL_CREDENTIAL;

TEST(HomeApiPairing, PairsThroughThePortalAndRepairingRetiresTheOldToken) {
    ApiFixture api;
    Json first = api.pair("PHONE-1", "Pixel");
    // Without an explicit device name, the name is built from the phone name the portal returned.
    EXPECT_EQ(first["device_name"], "phone: Pixel");
    EXPECT_EQ(first["phone"]["phoneGUID"], "PHONE-1");
    EXPECT_EQ(first["phone"]["phoneName"], "Pixel");
    const std::string t1 = first["token"];
    // The length is the six characters of "pldev_" plus 64 hexadecimal digits.
    EXPECT_EQ(t1.size(), 70u);
    EXPECT_EQ(t1.rfind("pldev_", 0), 0u);
    // The portal saw the node's own credential and the ticket; nothing else.
    auto seen = api.portal().last_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->headers["authorization"], "Bearer " + PORTAL_CREDENTIAL);
    EXPECT_EQ(json_text::parse(seen->body), Json::object({{"ticket", "ticket-PHONE-1"}}));

    EXPECT_EQ(api.call("GET", "/v1/whoami", t1).status, 200);
    // The same phoneGUID pairs again, so the earlier token is retired and t1 must stop working. An
    // explicit device name is used as it stands, without the "phone: " prefix.
    Json second = api.pair("PHONE-1", "", "Kitchen phone");
    EXPECT_EQ(second["device_name"], "Kitchen phone");
    auto old = api.call("GET", "/v1/whoami", t1);
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(old.body, "{\"error\": \"invalid device token\"}");
    // Checking the new token as well shows that only the old one was revoked, not every token of
    // this phone.
    EXPECT_EQ(api.call("GET", "/v1/whoami", second["token"].get<std::string>()).status, 200);
    // With neither a phone name nor a device name there is a fixed fallback. The different GUID
    // keeps this pairing apart from PHONE-1.
    EXPECT_EQ(api.pair("PHONE-2")["device_name"], "paired phone");

    // Only digests reach the file.
    std::string file = testsupport::read_text(api.data_dir() / "device_tokens.json");
    EXPECT_EQ(file.find(t1), std::string::npos);
    // Finding the digest proves that the right file was read; the absence of the token alone would
    // also hold for an unrelated file.
    EXPECT_NE(file.find(crypto::sha256_hex(t1)), std::string::npos);
}

TEST(HomeApiPairing, TicketLengthsAndPortalFailures) {
    // Many attempts below fail on purpose. With a low allowance, later rows would be answered 429
    // by the back-off and hide the status each row is about.
    ApiFixture api([](zandrel_home_api::HomeAPIServerOptions& o) { o.pairing_free_failures = 100; });
    // This one scripted answer serves all the accepted tickets in the table below.
    api.portal().script("POST", "/api/v1/pair-verify.php",
                        {200, "{\"success\": true, \"data\": {\"phoneGUID\": \"P\"}}", {}});
    struct Case {
        Json ticket;
        int status;
    };
    // Both limits are checked from either side: 7 and 129 fail, 8 and 128 pass. Length is measured
    // after trimming, so 130 characters with a space at each end count as 128 and pass. A JSON
    // number is taken as its digits, here eight of them.
    const std::vector<Case> cases = {{std::string(7, 'a'), 400},
                                     {std::string(8, 'a'), 200},
                                     {std::string(128, 'a'), 200},
                                     {std::string(129, 'a'), 400},
                                     {" " + std::string(128, 'a') + " ", 200},
                                     {12345678, 200}};
    for (const auto& c : cases) {
        auto a = api.call_json("POST", "/v1/pair", std::nullopt, Json::object({{"ticket", c.ticket}}));
        EXPECT_EQ(a.status, c.status) << c.ticket;
        if (c.status == 400) {
            EXPECT_EQ(a.body, "{\"error\": \"ticket must be 8-128 characters\"}");
        }
    }
    struct PortalCase {
        int status;
        std::string body;
        int want;
        std::string error;
    };
    // A refusal sent with status 403 keeps that status, but one sent with 200 becomes 400, because
    // the phone must not see a refusal as success. A plain string in data is taken as the error
    // text. Null data or a blank phoneGUID leaves nothing to pair with and gives 502.
    const std::vector<PortalCase> portal = {
        {403, "{\"success\": false, \"error\": \"Ticket expired\"}", 403, "Ticket expired"},
        {200, "{\"success\": false, \"error\": \"Unknown ticket\"}", 400, "Unknown ticket"},
        {200, "{\"success\": true, \"data\": \"later\"}", 400, "later"},
        {200, "{\"success\": true, \"data\": null}", 502, "Unreadable response from the pairing portal."},
        {200, "{\"success\": true, \"data\": {\"phoneGUID\": \"  \"}}", 502, "Unreadable response from the pairing portal."},
        // The portal's own faults reach the phone as the node's 502, never as the portal's status.
        {500, "<html>oops</html>", 502,
         "The pairing portal did not answer as its API does (HTTP 500); it may be down for maintenance."},
        {200, "<html><body>Down for maintenance</body></html>", 502,
         "The pairing portal did not answer as its API does (HTTP 200); it may be down for maintenance."},
        {503, "{\"success\": false, \"error\": \"Database offline\"}", 502, "The pairing portal failed (HTTP 503)."},
        {401, "{\"success\": false, \"error\": \"Invalid device credential.\"}", 502,
         "The pairing portal refused this home node's credential."},
        // Only 200 is success: another 2xx reaches the phone as that status.
        {201, "{\"success\": true, \"data\": {\"phoneGUID\": \"P\"}}", 201, "HTTP 201"},
    };
    for (const auto& c : portal) {
        // Each row scripts the same route again, replacing the answer of the row before.
        api.portal().script("POST", "/api/v1/pair-verify.php", {c.status, c.body, {}});
        // The ticket has a valid length, so the outcome depends on the portal's answer and not on
        // the node's own check.
        auto a = api.call_json("POST", "/v1/pair", std::nullopt, Json::object({{"ticket", "12345678"}}));
        EXPECT_EQ(a.status, c.want) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(a.json()["error"], c.error) << c.body;
        }
    }
}

TEST(HomeApiPairing, UnconfiguredOrUnreachablePortal) {
    // The empty second argument leaves the node without a configured portal, although the
    // fixture's fake portal still exists and can be asked what it received.
    ApiFixture none({}, "");
    auto a = none.call_json("POST", "/v1/pair", std::nullopt, Json::object({{"ticket", "12345678"}}));
    EXPECT_EQ(a.status, 501);
    EXPECT_EQ(a.body, "{\"error\": \"Portal pairing is not configured on this home node.\"}");
    // Shopping needs the portal too and answers the same 501, but with its own message.
    auto s = none.call("GET", "/v1/shopping", MASTER);
    EXPECT_EQ(s.status, 501);
    EXPECT_EQ(s.body, "{\"error\": \"Portal service is not configured on this home node.\"}");
    // Both routes must give up before any request is sent.
    EXPECT_TRUE(none.portal().requests().empty());

    ApiFixture gone([](zandrel_home_api::HomeAPIServerOptions& o) {
        const std::string closed = "http://127.0.0.1:" + std::to_string(fakes::FakeLlmServer::closed_port()) + "/";
        // Here the portal is configured but nothing listens on its port. That gives 502, which
        // keeps an unreachable portal distinct from the 501 of an unconfigured one.
        o.pairing = std::make_shared<zandrel_home_api::PairingProxy>(closed, "cred");
    });
    auto g = gone.call_json("POST", "/v1/pair", std::nullopt, Json::object({{"ticket", "12345678"}}));
    EXPECT_EQ(g.status, 502);
    EXPECT_EQ(g.body, "{\"error\": \"Could not reach the Morvane portal.\"}");
}

TEST(HomeApiPairing, FailedPairingsBackOffPerClientAddress) {
    ApiFixture api([](zandrel_home_api::HomeAPIServerOptions& o) {
        // Two failures are free and the third starts the delay, so three attempts still reach the
        // portal and the fourth is refused. The 600-second delay is long enough that a slow run
        // cannot outlast it.
        o.pairing_free_failures = 2;
        o.pairing_base_delay_s = 600;
    });
    api.portal().script("POST", "/api/v1/pair-verify.php", {403, "{\"success\": false, \"error\": \"No\"}", {}});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(api.call_json("POST", "/v1/pair", std::nullopt, Json::object({{"ticket", "12345678"}})).status, 403);
    // Counted after the three attempts so that the refused fourth can be shown to add nothing.
    std::size_t asked = api.portal().requests().size();
    auto a = api.call_json("POST", "/v1/pair", std::nullopt, Json::object({{"ticket", "12345678"}}));
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(api.portal().requests().size(), asked) << "a refused attempt must not reach the portal";
    // Other routes are not affected.
    EXPECT_EQ(api.call("GET", "/v1/whoami", MASTER).status, 200);
}

// A portal in maintenance or refusing the node's credential is no failed attempt of the phone:
// a good ticket afterwards pairs at once, and the phone never sees a 401 it would take for its own.
TEST(HomeApiPairing, PortalFaultsDoNotCountAgainstThePhone) {
    // The same limits as in the back-off test. Five portal faults in a row would pass the
    // allowance of two if they counted, and the later ones would turn into 429.
    ApiFixture api([](zandrel_home_api::HomeAPIServerOptions& o) {
        o.pairing_free_failures = 2;
        o.pairing_base_delay_s = 600;
    });
    const Json ticket = Json::object({{"ticket", "12345678"}});
    api.portal().script("POST", "/api/v1/pair-verify.php",
                        {200, "<!DOCTYPE html><html><body><h1>Back soon</h1></body></html>", {}});
    for (int i = 0; i < 5; ++i) {
        auto a = api.call_json("POST", "/v1/pair", std::nullopt, ticket);
        EXPECT_EQ(a.status, 502) << a.body;
        EXPECT_EQ(a.body.find("Back soon"), std::string::npos) << "the portal's page is not passed on";
    }
    // The scripted page is removed first, so the next loop meets the refused credential instead of
    // the maintenance page.
    api.portal().clear_faults();
    api.portal().answer_401(true);
    for (int i = 0; i < 3; ++i) {
        auto a = api.call_json("POST", "/v1/pair", std::nullopt, ticket);
        // The portal's 401 concerns the node's credential, so it is turned into 502.
        EXPECT_EQ(a.status, 502);
        EXPECT_EQ(a.json()["error"], "The pairing portal refused this home node's credential.");
    }
    api.portal().answer_401(false);
    // Eight portal faults have gone before; a single counted run of them would have made this
    // pairing a 429.
    Json paired = api.pair("PHONE-9", "Pixel");
    EXPECT_EQ(paired["phone"]["phoneGUID"], "PHONE-9");

    // Refusals of the ticket itself still count.
    api.portal().script("POST", "/api/v1/pair-verify.php", {200, "{\"success\": false, \"error\": \"Unknown ticket\"}", {}});
    // Two free failures and a third that starts the delay, then 429. This also shows that the
    // limiter was active all along and that the earlier faults were really exempt.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(api.call_json("POST", "/v1/pair", std::nullopt, ticket).status, 400);
    EXPECT_EQ(api.call_json("POST", "/v1/pair", std::nullopt, ticket).status, 429);
}

TEST(HomeApiTokens, IssueListAndRevoke) {
    ApiFixture api;
    // The name of 100 characters is cut to 80, not rejected.
    auto issued = api.call_json("POST", "/v1/admin/tokens", MASTER, Json::object({{"device_name", std::string(100, 'n')}}));
    ASSERT_EQ(issued.status, 200);
    Json entry = issued.json();
    EXPECT_EQ(entry["device_name"], std::string(80, 'n'));
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    // Pins the fields and their order. The record kept by the store also has a token_hash, which
    // must not appear in this answer.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "token", "device_name", "created_at"}));

    auto list = api.call("GET", "/v1/admin/tokens", MASTER);
    EXPECT_EQ(list.body.find("token_hash"), std::string::npos);
    // The plain token is given out once, when it is issued; the list shows neither it nor its
    // digest.
    EXPECT_EQ(list.body.find(entry["token"].get<std::string>()), std::string::npos);
    ASSERT_EQ(list.json()["tokens"].size(), 1u);

    const std::string id = entry["id"];
    // Text that is no UUID is told apart from a well-formed id that matches no token. Ids are
    // compared exactly, so the upper-case form of an existing id is not found.
    EXPECT_EQ(api.call("DELETE", "/v1/admin/tokens/not-a-uuid", MASTER).body, "{\"error\": \"invalid token id\"}");
    EXPECT_EQ(api.call("DELETE", "/v1/admin/tokens/" + text::upper(id), MASTER).status, 404);
    EXPECT_EQ(api.call("DELETE", "/v1/admin/tokens/00000000-0000-4000-8000-000000000000", MASTER).body,
              "{\"error\": \"token not found\"}");
    auto revoked = api.call("DELETE", "/v1/admin/tokens/" + id, MASTER);
    EXPECT_EQ(revoked.body, "{\"id\": \"" + id + "\", \"revoked\": true}");
    // Revoking twice succeeds, because the record stays in the store marked as revoked. A client
    // can therefore repeat the request after a lost answer.
    EXPECT_EQ(api.call("DELETE", "/v1/admin/tokens/" + id, MASTER).status, 200);
    EXPECT_EQ(api.call("GET", "/v1/whoami", entry["token"].get<std::string>()).status, 401);
    EXPECT_TRUE(api.call("GET", "/v1/admin/tokens", MASTER).json()["tokens"].empty());
    // Without an id the path names the whole collection, which cannot be deleted.
    EXPECT_EQ(api.call("DELETE", "/v1/admin/tokens", MASTER).status, 405);
}

TEST(HomeApiShopping, RoutesRelayToThePortal) {
    ApiFixture api;
    // The portal wraps its result in success and data. The node passes on only the data part, so
    // the caller gets {"ok": 1}.
    const std::string ok = "{\"success\": true, \"data\": {\"ok\": 1}}";
    struct Row {
        std::string method, path, body;
        std::string portal_target;  // as the portal sees it; empty: no portal request
        int status;
        std::string portal_body;    // JSON the portal receives; empty: none
    };
    // Ids are parsed as integers, so "007" becomes 7, while an encoded "%37" is refused. The list
    // id in the path overrides the 3 in the body. For items, listId "3" becomes 3 and 2.9 is cut
    // to 2, but 0, other text, arrays and objects are refused. A negative item id is passed on. In
    // a query "+" means a space, so "+123+" is trimmed to 123 and "%20" is left empty and refused.
    const std::vector<Row> rows = {
        {"GET", "/v1/shopping", "", "/api/v1/shopping.php", 200, ""},
        {"POST", "/v1/shopping", "", "/api/v1/shopping.php", 200, "{}"},
        {"GET", "/v1/shopping/007", "", "/api/v1/shopping.php?id=7", 200, ""},
        {"GET", "/v1/shopping/%37", "", "", 400, ""},
        {"POST", "/v1/shopping/12", "{}", "", 400, ""},
        {"POST", "/v1/shopping/7/items", "{\"listId\": 3, \"name\": \"milk\"}", "/api/v1/shopping.php?action=item", 200,
         "{\"listId\": 7, \"name\": \"milk\"}"},
        {"GET", "/v1/shopping/12/items", "", "", 404, ""},
        {"PUT", "/v1/shopping/items/7", "{\"listId\": \"3\"}", "/api/v1/shopping.php?action=item", 200,
         "{\"listId\": 3, \"id\": 7}"},
        {"PUT", "/v1/shopping/items/7", "{\"listId\": 2.9}", "/api/v1/shopping.php?action=item", 200,
         "{\"listId\": 2, \"id\": 7}"},
        {"PUT", "/v1/shopping/items/7", "{\"listId\": 0}", "", 400, ""},
        {"PUT", "/v1/shopping/items/7", "{\"listId\": \"x\"}", "", 400, ""},
        {"PUT", "/v1/shopping/items/7", "{\"listId\": [3]}", "", 400, ""},
        {"PUT", "/v1/shopping/items/7", "{\"listId\": {\"id\": 3}}", "", 400, ""},
        {"PUT", "/v1/shopping/items/abc", "{}", "", 400, ""},
        {"GET", "/v1/shopping/items/5", "", "", 405, ""},
        {"DELETE", "/v1/shopping/items/-7?listId=2", "", "/api/v1/shopping.php?action=item&id=-7&listId=2", 200, ""},
        {"DELETE", "/v1/shopping/items/7?listId=abc", "", "", 400, ""},
        {"GET", "/v1/shopping/resolve?barcode=+123+", "", "/api/v1/shopping.php?action=resolve&barcode=123", 200, ""},
        {"GET", "/v1/shopping/resolve?barcode=%20", "", "", 400, ""},
        {"PATCH", "/v1/shopping/12", "{}", "", 405, ""},
        {"POST", "/v1/shopping", "{", "", 400, ""},
        {"PUT", "/v1/shopping", "", "", 404, ""},
    };
    for (const auto& r : rows) {
        if (!r.portal_target.empty()) api.portal().script(r.method, r.portal_target, {200, ok, {}});
        std::size_t before = api.portal().requests().size();
        // An empty body means that none is passed, which is how the bodiless POST shows that the
        // portal then receives "{}".
        auto a = r.body.empty() ? api.call(r.method, r.path, MASTER) : api.call(r.method, r.path, MASTER, r.body);
        EXPECT_EQ(a.status, r.status) << r.method << " " << r.path << ": " << a.body;
        auto seen = api.portal().requests();
        if (r.portal_target.empty()) {
            // A row without a portal target must be settled by the node alone, so the request
            // count may not change.
            EXPECT_EQ(seen.size(), before) << r.method << " " << r.path;
            continue;
        }
        // Exactly one request per relayed row. It is an assertion because the checks below read
        // the last request and would otherwise look at an earlier row's.
        ASSERT_EQ(seen.size(), before + 1) << r.method << " " << r.path;
        EXPECT_EQ(seen.back().path, r.portal_target);
        EXPECT_EQ(seen.back().headers["authorization"], "Bearer " + PORTAL_CREDENTIAL);
        if (!r.portal_body.empty()) {
            // Both sides are parsed, so differences in spacing do not matter.
            EXPECT_EQ(json_text::parse(seen.back().body), json_text::parse(r.portal_body));
        }
        EXPECT_EQ(a.body, "{\"ok\": 1}");
    }
    // The table compares only the status of rows the node refuses; these two calls pin the texts,
    // the second for a request without any token.
    EXPECT_EQ(api.call("POST", "/v1/shopping", MASTER, "{").body, "{\"error\": \"invalid JSON body\"}");
    EXPECT_EQ(api.call("GET", "/v1/shopping").body, "{\"error\": \"missing bearer token\"}");
}
