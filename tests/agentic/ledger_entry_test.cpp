// Ledger entries, the balance test and the JSON test ledger on real files.
#include "agentic/connectors/ledger_entry.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace agentic::connectors::gnucash;
using testsupport::TempDir;

namespace {

// Date and description are fixed, so a test's outcome hangs on the splits alone. Nothing is
// checked here: null or a list of plain numbers goes in as it is and meets its first check in
// balanced() or in the ledger's add().
LedgerEntry entry_with(Json splits) {
    LedgerEntry e;
    e.date = "2024-03-01";
    e.description = "Groceries";
    e.splits = std::move(splits);
    return e;
}

}  // namespace

TEST(LedgerEntry, BalanceTable) {
    // A split without value_cents counts as 0, so two such splits balance, while a single 0 does
    // not: at least two are needed. Text must hold a whole number, spaces around it allowed. The
    // row with 10.9 and -10.2 fits cutting toward zero, 10 and -10; rounding to nearest would give
    // 11 and -10. In the last row the running sum leaves the 64-bit range after the second split,
    // and the exact total is 9223372036854775806, not zero.
    struct Case {
        const char* splits;
        bool balanced;
    } cases[] = {
        {R"([{"value_cents": 1250}, {"value_cents": -1250}])", true},
        {R"([{"value_cents": 100}, {"value_cents": -50}, {"value_cents": -50}])", true},
        {R"([{"value_cents": 0}, {"value_cents": 0}])", true},
        {R"([{"value_cents": 0}])", false},
        {R"([])", false},
        {R"([{"value_cents": 1250}, {"value_cents": -1000}])", false},
        {R"([{"account": "a"}, {"account": "b"}])", true},
        {R"([{"value_cents": "1250"}, {"value_cents": " -1250 "}])", true},
        {R"([{"value_cents": "12.50"}, {"value_cents": -1250}])", false},
        {R"([{"value_cents": "abc"}, {"value_cents": 0}])", false},
        {R"([{"value_cents": 10.9}, {"value_cents": -10.2}])", true},
        {R"([{"value_cents": true}, {"value_cents": -1}])", true},
        {R"([{"value_cents": null}, {"value_cents": 0}])", false},
        {R"([{"value_cents": [1]}, {"value_cents": -1}])", false},
        {R"([{"value_cents": 9223372036854775807}, {"value_cents": 1}, {"value_cents": -2}])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_with(Json::parse(c.splits)).balanced(), c.balanced) << c.splits;
    // Null splits are reported as unbalanced, but a list whose items are not mappings raises, so
    // callers of balanced() must expect both.
    EXPECT_FALSE(entry_with(nullptr).balanced());
    EXPECT_THROW(entry_with(Json::parse("[1, 2]")).balanced(), agentic::TypeError);
}

TEST(LedgerEntry, FreshIdsAreTwelveHexDigits) {
    // Two entries made with no arguments already differ, so the id is set on construction and not
    // when a ledger stores the entry.
    LedgerEntry a, b;
    EXPECT_EQ(a.id.size(), 12u);
    EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.receipt_source, "paperless");
}

TEST(JsonLedger, CreatesFileAndWritesSortedAsciiList) {
    TempDir dir;
    auto path = dir / "deep/er/ledger.json";
    JsonLedger ledger(path);
    EXPECT_EQ(testsupport::read_text(path), "[]");

    LedgerEntry e = entry_with(Json::parse(R"([{"value_cents": 10.9, "account": "Food"}, {"value_cents": -10.2}])"));
    e.description = "Caf\u00e9 \u2014 lunch";
    e.receipt_id = "412";
    const LedgerEntry& back = ledger.add(e);
    // The returned reference is the caller's own object, so it lives no longer than the entry
    // passed in.
    EXPECT_EQ(&back, &e);
    // The same entry goes in twice and both copies are kept under one id: this ledger does not
    // look for duplicates.
    ledger.add(e);

    std::string text = testsupport::read_text(path);
    EXPECT_NE(text.find("\"description\": \"Caf\\u00e9 \\u2014 lunch\""), std::string::npos);
    // The file keeps the fraction as given; cutting to whole cents belongs to the balance check.
    EXPECT_NE(text.find("10.9"), std::string::npos);
    EXPECT_LT(text.find("\"date\""), text.find("\"description\""));
    EXPECT_LT(text.find("\"receipt_source\""), text.find("\"splits\""));
    EXPECT_NE(text.back(), '\n');
    for (unsigned char c : text) EXPECT_LT(c, 0x80);

    auto all = ledger.entries();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, all[1].id);
    EXPECT_EQ(ledger.by_receipt("412").size(), 2u);
    EXPECT_TRUE(ledger.by_receipt("").empty());

    // Opening again leaves the filled file untouched; no temporary sibling stays behind.
    JsonLedger again(path);
    EXPECT_EQ(testsupport::read_text(path), text);
    EXPECT_FALSE(std::filesystem::exists(dir / "deep/er/ledger.json.tmp"));
}

TEST(JsonLedger, RefusalsLeaveTheFileUntouched) {
    TempDir dir;
    JsonLedger ledger(dir / "l.json");
    try {
        // A lone split of 5 breaks both balance rules, too few splits and a sum other than zero.
        ledger.add(entry_with(Json::parse(R"([{"value_cents": 5}])")));
        FAIL();
    } catch (const agentic::ValueError& e) {
        EXPECT_STREQ(e.what(), kUnbalancedMessage);
    }
    EXPECT_EQ(testsupport::read_text(dir / "l.json"), "[]");

    // A missing description, an unknown key and an item that is no mapping are the three wrong
    // shapes.
    for (const char* bad : {R"([{"date": "d"}])", R"([{"date": "d", "description": "x", "color": 1}])", "[1]"}) {
        testsupport::write_text(dir / "l.json", bad);
        EXPECT_THROW(ledger.entries(), agentic::TypeError) << bad;
        // This entry balances, so the error can come just from the existing file, which add()
        // reads before it writes.
        EXPECT_THROW(ledger.add(entry_with(Json::parse(R"([{"value_cents": 1}, {"value_cents": -1}])"))),
                     agentic::TypeError);
        EXPECT_EQ(testsupport::read_text(dir / "l.json"), bad);
    }
    // Text that does not parse gives a ValueError, unlike the TypeError for valid JSON of the
    // wrong shape.
    testsupport::write_text(dir / "l.json", "[{");
    EXPECT_THROW(ledger.entries(), agentic::ValueError);
}
