// The GnuCash CSV ledger on real files: its exact format, the receipt index keyed by source
// and id, and what a spreadsheet-style reader (Python's csv module) makes of the file.
#include "agentic/connectors/csv_ledger.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace agentic::connectors::gnucash;
using testsupport::TempDir;

namespace {

LedgerEntry groceries(const std::string& receipt_id = "412", const std::string& source = "suchi") {
    LedgerEntry e;
    e.date = "2024-03-01";
    e.description = "Groceries";
    e.receipt_id = receipt_id;
    e.receipt_source = source;
    e.splits = Json::parse(R"([{"value_cents": 2599, "account": "Food"},
                               {"value_cents": -2599, "account": "Cash", "memo": "card"}])");
    return e;
}

const std::string kHeader = "Date,Description,Account,Debit,Credit\r\n";

}  // namespace

TEST(CsvLedger, NewLedgerFilesAndMoney) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "a/b/ledger.csv");
    EXPECT_EQ(ledger.index_path(), dir / "a/b/ledger.index.json");
    EXPECT_EQ(testsupport::read_text(ledger.path()), kHeader);
    EXPECT_EQ(testsupport::read_text(ledger.index_path()), "{}");
    EXPECT_EQ(GnuCashCsvLedger(dir / "plain").index_path(), dir / "plain.index.json");
    for (auto [cents, text] : std::vector<std::pair<long long, const char*>>{
             {123456, "1234.56"}, {5, "0.05"}, {-250, "2.50"}, {100, "1.00"}, {0, "0.00"}})
        EXPECT_EQ(GnuCashCsvLedger::_money(cents), text);
}

TEST(CsvLedger, BooksRowsAndIndexesTheReceipt) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    LedgerEntry e = groceries();
    EXPECT_EQ(&ledger.add(e), &e);
    EXPECT_EQ(testsupport::read_text(ledger.path()),
              kHeader + "2024-03-01,Groceries [suchi:412],Food,25.99,\r\n"
                        "2024-03-01,Groceries [suchi:412] \u2014 card,Cash,,25.99\r\n");
    const Json record = Json::parse(R"({"date": "2024-03-01", "description": "Groceries",
                                        "receipt_source": "suchi", "transaction_id": ")" + e.id + R"("})");
    // The index file keeps its older form; the booking is a journal line read on top of it.
    EXPECT_EQ(testsupport::read_text(ledger.index_path()), "{}");
    EXPECT_EQ(testsupport::read_text(ledger.journal_path()), Json({{"key", "suchi:412"}, {"record", record}}).dump() + "\n");
    EXPECT_EQ(Json(ledger._index()), Json({{"suchi:412", record}}));
    EXPECT_EQ(Json(GnuCashCsvLedger(dir / "ledger.csv")._index()), Json({{"suchi:412", record}}));
    EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));

    auto found = ledger.by_receipt("412");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, e.id);
    EXPECT_EQ(found[0].description, "Groceries");
    EXPECT_TRUE(found[0].splits.empty());
    EXPECT_EQ(ledger.by_receipt("412", "suchi").size(), 1u);
    EXPECT_TRUE(ledger.by_receipt("412", "Suchi").empty());
    EXPECT_TRUE(ledger.by_receipt("413").empty());
    EXPECT_TRUE(ledger.by_receipt("").empty());
}

TEST(CsvLedger, SameReceiptOfOneStoreIsBookedOnceOtherStoresStillBook) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    ledger.add(groceries("412", "suchi"));
    std::string csv = testsupport::read_text(ledger.path()), index = testsupport::read_text(ledger.index_path());
    try {
        ledger.add(groceries("412", "suchi"));
        FAIL();
    } catch (const agentic::ValueError& e) {
        EXPECT_STREQ(e.what(), "receipt already reconciled: 412");
    }
    EXPECT_EQ(testsupport::read_text(ledger.path()), csv);
    EXPECT_EQ(testsupport::read_text(ledger.index_path()), index);

    ledger.add(groceries("412", "vadez"));
    EXPECT_EQ(ledger.by_receipt("412").size(), 2u);
    EXPECT_THROW(ledger.add(groceries("412", "vadez")), agentic::ValueError);

    // An empty source books and indexes as paperless.
    ledger.add(groceries("77", ""));
    EXPECT_EQ(ledger.by_receipt("77", "paperless").size(), 1u);
    EXPECT_NE(testsupport::read_text(ledger.path()).find("Groceries [paperless:77]"), std::string::npos);
}

TEST(CsvLedger, OlderIndexKeyedByBareIdStillRefuses) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    testsupport::write_text(ledger.index_path(), R"({"412": {"date": "d", "description": "x",
        "receipt_source": "vadez", "transaction_id": "abc"}})");
    EXPECT_THROW(ledger.add(groceries("412", "vadez")), agentic::ValueError);
    ledger.add(groceries("412", "suchi"));
    EXPECT_EQ(ledger.by_receipt("412", "vadez").at(0).id, "abc");
}

TEST(CsvLedger, EntriesWithoutReceiptAppendAfterHandEditedRows) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    const std::string edited = "\xEF\xBB\xBF" "Date,Description,Account,Debit,Credit\r\n\r\n"
                               "\"2024-01-01\",x,y,1.00,\r\nshort,row";
    testsupport::write_text(ledger.path(), edited);
    LedgerEntry e = groceries("", "");
    e.description = "  Lunch, \"big\"";
    e.splits[1]["memo"] = 7;
    ledger.add(e);
    ledger.add(e);
    EXPECT_EQ(testsupport::read_text(ledger.index_path()), "{}");
    EXPECT_FALSE(std::filesystem::exists(ledger.journal_path()));
    // What was there stays byte for byte; a missing last line end is supplied.
    EXPECT_EQ(testsupport::read_text(ledger.path()),
              edited + "\r\n"
                        "2024-03-01,\"  Lunch, \"\"big\"\"\",Food,25.99,\r\n"
                        "2024-03-01,\"  Lunch, \"\"big\"\" \u2014 7\",Cash,,25.99\r\n"
                        "2024-03-01,\"  Lunch, \"\"big\"\"\",Food,25.99,\r\n"
                        "2024-03-01,\"  Lunch, \"\"big\"\" \u2014 7\",Cash,,25.99\r\n");
    // With a receipt the label is trimmed.
    LedgerEntry r = groceries("9", "vadez");
    r.description = "  Lunch";
    ledger.add(r);
    EXPECT_NE(testsupport::read_text(ledger.path()).find(",Lunch [vadez:9],"), std::string::npos);

    // An emptied file gets its header back.
    testsupport::write_text(ledger.path(), "");
    ledger.add(e);
    EXPECT_EQ(testsupport::read_text(ledger.path()),
              kHeader + "2024-03-01,\"  Lunch, \"\"big\"\"\",Food,25.99,\r\n"
                        "2024-03-01,\"  Lunch, \"\"big\"\" \u2014 7\",Cash,,25.99\r\n");
}

TEST(CsvLedger, FailuresWriteNothing) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    LedgerEntry bad = groceries();
    bad.splits.erase(1);
    EXPECT_THROW(ledger.add(bad), agentic::ValueError);
    EXPECT_EQ(testsupport::read_text(ledger.path()), kHeader);

    testsupport::write_text(ledger.index_path(), "{broken");
    EXPECT_THROW(ledger.add(groceries("", "")), agentic::ValueError);
    EXPECT_THROW(ledger.by_receipt("1"), agentic::ValueError);
    EXPECT_EQ(testsupport::read_text(ledger.path()), kHeader);

    testsupport::write_text(ledger.index_path(), "{}");
    std::filesystem::remove(ledger.path());
    EXPECT_THROW(ledger.add(groceries()), agentic::connectors::FileNotFoundError);
    EXPECT_EQ(testsupport::read_text(ledger.index_path()), "{}");
}

TEST(CsvLedger, SettlesAnInterruptedAppendEitherWay) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    ledger.add(groceries("1", "vadez"));
    const std::string booked = testsupport::read_text(ledger.path());
    const std::string tail = booked.substr(kHeader.size());
    const Json record = {{"date", "2024-03-01"}, {"description", "Groceries"}, {"receipt_source", "vadez"},
                         {"transaction_id", "t1"}};
    auto interrupted = [&](const std::string& csv, const std::string& journal) {
        testsupport::write_text(ledger.path(), csv);
        testsupport::write_text(ledger.journal_path(), journal);
        Json intent = {{"key", "vadez:1"}, {"record", record}, {"csv_size_before", kHeader.size()},
                       {"tail_size", tail.size()}, {"tail_sha256", crypto::sha256_hex(tail)}};
        testsupport::write_text(ledger.pending_path(), intent.dump());
    };
    const std::string line = Json({{"key", "vadez:1"}, {"record", record}}).dump() + "\n";

    // Killed after the rows, before the journal line (or halfway through it): the booking completes.
    for (const std::string& journal : {std::string(), line.substr(0, 20)}) {
        interrupted(booked, journal);
        ASSERT_EQ(ledger.by_receipt("1", "vadez").size(), 1u);
        EXPECT_EQ(ledger.by_receipt("1", "vadez")[0].id, "t1");
        EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
        EXPECT_EQ(testsupport::read_text(ledger.journal_path()), line);
        EXPECT_THROW(ledger.add(groceries("1", "vadez")), agentic::ValueError);
        EXPECT_EQ(testsupport::read_text(ledger.path()), booked);
    }

    // Killed halfway through the rows, or before them: the tail goes, nothing is indexed.
    for (const std::string& csv : {booked.substr(0, booked.size() - 7), kHeader}) {
        interrupted(csv, "");
        EXPECT_TRUE(ledger.by_receipt("1", "vadez").empty());
        EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
        EXPECT_EQ(testsupport::read_text(ledger.path()), kHeader);
    }
    // A torn intent was written before the CSV was touched: it is dropped.
    testsupport::write_text(ledger.pending_path(), "{\"csv_size_bef");
    EXPECT_TRUE(ledger.by_receipt("1", "vadez").empty());
    EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
}

TEST(CsvLedger, SettlesAnOlderReplaceIntent) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    testsupport::write_text(ledger.path(), kHeader + "2024-03-01,Groceries [vadez:1],Food,1.00,\r\n"
                                                     "2024-03-01,Groceries [vadez:1] \u2014 card,Cash,,1.00\r\n");
    const std::string csv = testsupport::read_text(ledger.path());
    const std::string tail = csv.substr(kHeader.size());
    for (auto [size, booked] : {std::pair{csv.size(), true}, {csv.size() + 5, false}}) {
        std::filesystem::remove(ledger.journal_path());
        Json intent = {{"key", "vadez:1"},
                       {"record", {{"date", "2024-03-01"}, {"description", "Groceries"}, {"receipt_source", "vadez"},
                                   {"transaction_id", "t1"}}},
                       {"csv_size", size},
                       {"tail_size", tail.size()},
                       {"tail_sha256", crypto::sha256_hex(tail)}};
        testsupport::write_text(ledger.pending_path(), intent.dump());
        EXPECT_EQ(ledger.by_receipt("1", "vadez").size(), booked ? 1u : 0u);
        EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
        EXPECT_EQ(testsupport::read_text(ledger.path()), csv);
    }
}

TEST(CsvLedger, SpreadsheetReaderImportsTheColumns) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    ledger.add(groceries());
    LedgerEntry e = groceries("", "");
    e.description = "Dinner, \"Chez\"\nNous";
    ledger.add(e);
    const char* script = R"(
import csv, json, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    print(json.dumps(list(csv.DictReader(f))))
)";
    auto r = process::run({"/usr/bin/python3", "-c", script, ledger.path().string()}, std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json rows = Json::parse(r.out);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], Json::parse(R"({"Date": "2024-03-01", "Description": "Groceries [suchi:412]", "Account": "Food",
                                       "Debit": "25.99", "Credit": ""})"));
    EXPECT_EQ(rows[1]["Description"], "Groceries [suchi:412] \u2014 card");
    EXPECT_EQ(rows[1]["Credit"], "25.99");
    EXPECT_EQ(rows[2]["Description"], "Dinner, \"Chez\"\nNous");
    std::vector<std::string> keys;
    for (auto& [k, v] : rows[3].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Date", "Description", "Account", "Debit", "Credit"}));
}
