// The GnuCash CSV ledger on real files: its exact format, the receipt index keyed by source
// and id, and what a spreadsheet-style reader (Python's csv module) makes of the file.
#include "agentic/connectors/csv_ledger.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// The rows Python's csv module reads from the file, as name/value objects.
Json spreadsheet_rows(const std::filesystem::path& file) {
    const char* script = R"(
import csv, json, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    print(json.dumps(list(csv.DictReader(f))))
)";
    auto r = process::run({"/usr/bin/python3", "-c", script, file.string()}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
}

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
    // The index file itself holds the booking, sorted, indented, ASCII, no final line break.
    EXPECT_EQ(testsupport::read_text(ledger.index_path()),
              "{\n  \"suchi:412\": {\n    \"date\": \"2024-03-01\",\n    \"description\": \"Groceries\",\n"
              "    \"receipt_source\": \"suchi\",\n    \"transaction_id\": \"" + e.id + "\"\n  }\n}");
    EXPECT_FALSE(std::filesystem::exists(ledger.journal_path()));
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

    // Booking after booking, the index file is the whole index in its one written form.
    LedgerEntry accented = groceries("5", "vadez");
    accented.description = "Caf\u00e9 \"Z\u00fcrich\"";
    ledger.add(accented);
    const std::string written = testsupport::read_text(ledger.index_path());
    EXPECT_EQ(written, IndexJson::parse(written).dump(2, ' ', true));
    GnuCashCsvLedger fresh(ledger.path());
    fresh.add(groceries("6", "suchi"));
    const IndexJson whole = fresh._index();
    EXPECT_EQ(whole.size(), 5u);
    EXPECT_EQ(testsupport::read_text(ledger.index_path()), whole.dump(2, ' ', true));
    EXPECT_NE(testsupport::read_text(ledger.index_path()).find("Caf\\u00e9 \\\"Z\\u00fcrich\\\""), std::string::npos);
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

TEST(CsvLedger, HandEditedFileIsWrittenAnewFromItsRecords) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    // A header with a byte-order mark, a blank line, a field quoted without need, a repeated
    // header, a short row, a quote inside an unquoted field, no last line end.
    const std::string edited = "\xEF\xBB\xBF" "Date,Description,Account,Debit,Credit\r\n\r\n"
                               "\"2024-01-01\",x,y,1.00,\r\nDate,Description,Account,Debit,Credit\n"
                               "2024-01-02,12\" pipe,y,2.00,\r\nshort,row";
    testsupport::write_text(ledger.path(), edited);
    LedgerEntry e = groceries("", "");
    e.description = "  Lunch, \"big\"";
    e.splits[1]["memo"] = 7;
    ledger.add(e);
    const std::string rows = "2024-03-01,\"  Lunch, \"\"big\"\"\",Food,25.99,\r\n"
                             "2024-03-01,\"  Lunch, \"\"big\"\" \u2014 7\",Cash,,25.99\r\n";
    const std::string rewritten = kHeader + "2024-01-01,x,y,1.00,\r\n"
                                            "2024-01-02,\"12\"\" pipe\",y,2.00,\r\n"
                                            "short,row\r\n" + rows;
    EXPECT_EQ(testsupport::read_text(ledger.path()), rewritten);
    EXPECT_FALSE(std::filesystem::exists(dir / "ledger.csv.tmp"));
    // The file is now the rewrite's own: the next rows go at its end.
    ledger.add(e);
    EXPECT_EQ(testsupport::read_text(ledger.path()), rewritten + rows);
    EXPECT_EQ(testsupport::read_text(ledger.index_path()), "{}");

    // With a receipt the label is trimmed.
    LedgerEntry r = groceries("9", "vadez");
    r.description = "  Lunch";
    ledger.add(r);
    EXPECT_NE(testsupport::read_text(ledger.path()).find(",Lunch [vadez:9],"), std::string::npos);

    // An emptied file gets its header back.
    testsupport::write_text(ledger.path(), "");
    ledger.add(e);
    EXPECT_EQ(testsupport::read_text(ledger.path()), kHeader + rows);
}

// A spreadsheet's "CSV UTF-8" save puts a byte-order mark before the header: that header is
// the header wherever it stands, so re-saving and adding again never piles up header rows.
// A record that differs from the header by more than that one mark stays a data row.
TEST(CsvLedger, AHeaderBehindAByteOrderMarkIsTheHeader) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string row = "2024-01-01,x,y,1.00,\r\n";
    struct Case {
        const char* what;
        std::string file, kept;
    };
    const std::vector<Case> cases = {
        {"spreadsheet save", bom + kHeader + row, row},
        {"every field quoted", bom + "\"Date\",\"Description\",\"Account\",\"Debit\",\"Credit\"\r\n"
                                     "\"2024-01-01\",\"x\",\"y\",\"1.00\",\"\"\r\n", row},
        {"LF line ends", bom + "Date,Description,Account,Debit,Credit\n2024-01-01,x,y,1.00,\n", row},
        {"the header alone", bom + kHeader, ""},
        {"pasted after our rows", kHeader + row + bom + kHeader + "2024-01-02,z,y,2.00,\r\n",
         row + "2024-01-02,z,y,2.00,\r\n"},
        {"mark before a data row", bom + row, bom + row},
        {"two marks", bom + bom + kHeader + row, bom + bom + kHeader + row},
        {"a column short", bom + "Date,Description,Account,Debit\r\n" + row,
         bom + "Date,Description,Account,Debit\r\n" + row},
        {"other letter case", bom + "date,Description,Account,Debit,Credit\r\n" + row,
         bom + "date,Description,Account,Debit,Credit\r\n" + row},
        {"mark after a blank", " " + bom + kHeader, " " + bom + kHeader},
    };
    LedgerEntry e = groceries("", "");
    const std::string rows = "2024-03-01,Groceries,Food,25.99,\r\n2024-03-01,Groceries \u2014 card,Cash,,25.99\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GnuCashCsvLedger ledger(dir / "ledger.csv");
        testsupport::write_text(ledger.path(), c.file);
        ledger.add(e);
        EXPECT_EQ(testsupport::read_text(ledger.path()), kHeader + c.kept + rows);
    }

    // Saved again and again by the spreadsheet: one header, whatever the number of saves.
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    for (int save = 0; save < 3; ++save) {
        testsupport::write_text(ledger.path(), bom + testsupport::read_text(ledger.path()));
        ledger.add(e);
    }
    EXPECT_EQ(testsupport::read_text(ledger.path()), kHeader + rows + rows + rows);
}

// The file is appended in place only while it is exactly the rewrite's: an edit behind the
// ledger's back, even to the same length, sends the next add through the rewrite.
TEST(CsvLedger, AppendsInPlaceOnlyToTheRewritesOwnFile) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(ledger.path().c_str(), &st), 0);
        return st.st_ino;
    };
    ledger.add(groceries("1", "vadez"));
    const auto first = inode();
    ledger.add(groceries("2", "vadez"));
    EXPECT_EQ(inode(), first);  // appended in place

    // A blank line added by hand goes at the next add, which rewrites the file.
    std::string text = testsupport::read_text(ledger.path());
    testsupport::write_text(ledger.path(), text + "\r\n");
    ledger.add(groceries("3", "vadez"));
    EXPECT_NE(inode(), first);
    EXPECT_EQ(testsupport::read_text(ledger.path()).find("\r\n\r\n"), std::string::npos);

    // A second ledger object on the same files reads the file once and then appends in place.
    GnuCashCsvLedger other(dir / "ledger.csv");
    const auto rewritten = inode();
    other.add(groceries("4", "vadez"));
    EXPECT_EQ(inode(), rewritten);
    EXPECT_EQ(other._index().size(), 4u);
}

// A last record whose quote never closes is one field to the end of the file: the new rows
// follow it as records of their own, and the booking is indexed once.
TEST(CsvLedger, AnUnclosedQuoteNeverSwallowsTheNewRows) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    testsupport::write_text(ledger.path(), kHeader + "2024-01-01,\"open quote,y,1.00,\r\n");
    ledger.add(groceries("412", "suchi"));
    std::vector<CsvRow> records = parse_csv(testsupport::read_text(ledger.path()));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1], (CsvRow{"2024-01-01", "open quote,y,1.00,\r\n"}));
    EXPECT_EQ(records[2], (CsvRow{"2024-03-01", "Groceries [suchi:412]", "Food", "25.99", ""}));
    EXPECT_EQ(records[3][2], "Cash");
    EXPECT_EQ(ledger.by_receipt("412", "suchi").size(), 1u);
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

// An append intent as the ledger writes it; `older` leaves out what an older version did not
// record (the rows and the digest of the file they went after).
Json append_intent(const std::string& before, const std::string& tail, const Json& record, bool older = false) {
    Json intent = {{"key", "vadez:1"}, {"record", record}, {"csv_size_before", before.size()},
                   {"tail_size", tail.size()}, {"tail_sha256", crypto::sha256_hex(tail)}};
    if (!older) {
        intent["csv_sha256_before"] = crypto::sha256_hex(before);
        intent["tail"] = tail;
    }
    return intent;
}

const Json kRecord = {{"date", "2024-03-01"}, {"description", "Groceries"}, {"receipt_source", "vadez"},
                      {"transaction_id", "t1"}};

TEST(CsvLedger, SettlesAnInterruptedAppendEitherWay) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    ledger.add(groceries("1", "vadez"));
    const std::string booked = testsupport::read_text(ledger.path());
    const std::string tail = booked.substr(kHeader.size());
    auto interrupted = [&](const std::string& csv, bool older) {
        testsupport::write_text(ledger.path(), csv);
        testsupport::write_text(ledger.index_path(), "{}");
        testsupport::write_text(ledger.pending_path(), append_intent(kHeader, tail, kRecord, older).dump());
    };

    // Killed after the rows, before the index file took the booking: the booking completes.
    for (bool older : {false, true}) {
        interrupted(booked, older);
        ASSERT_EQ(ledger.by_receipt("1", "vadez").size(), 1u);
        EXPECT_EQ(ledger.by_receipt("1", "vadez")[0].id, "t1");
        EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
        EXPECT_EQ(Json::parse(testsupport::read_text(ledger.index_path())), Json({{"vadez:1", kRecord}}));
        EXPECT_THROW(ledger.add(groceries("1", "vadez")), agentic::ValueError);
        EXPECT_EQ(testsupport::read_text(ledger.path()), booked);
    }

    // Killed halfway through the rows, or before them: the tail goes, nothing is indexed.
    for (const std::string& csv : {booked.substr(0, booked.size() - 7), kHeader}) {
        interrupted(csv, false);
        EXPECT_TRUE(ledger.by_receipt("1", "vadez").empty());
        EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
        EXPECT_EQ(testsupport::read_text(ledger.path()), kHeader);
        EXPECT_EQ(testsupport::read_text(ledger.index_path()), "{}");
    }
}

// A file edited after the kill is not the one the intent describes: nothing of it is cut, a
// warning says so, and the booking counts as made only when the file holds the recorded rows
// whole. An older intent, which recorded no rows, goes by the rows that carry the receipt's
// tag, and settles without a warning only when its rows end the file.
TEST(CsvLedger, SettlesOnlyAgainstTheFileTheIntentDescribes) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    ledger.add(groceries("1", "vadez"));
    const std::string booked = testsupport::read_text(ledger.path());
    const std::string tail = booked.substr(kHeader.size());
    // Torn in the second row, before its tag: one row of two carries it.
    const std::string torn = booked.substr(0, booked.find("\r\n", kHeader.size()) + 2) + "2024-03-01,Groc";
    const std::string hand = "2024-04-01,Hand row,Expenses:Misc,3.00,\r\n";
    const std::string resaved = "\xEF\xBB\xBF\"Date\",\"Description\",\"Account\",\"Debit\",\"Credit\"\r\n"
                                "\"2024-03-01\",\"Groceries [vadez:1]\",\"Food\",\"25.99\",\"\"\r\n"
                                "\"2024-03-01\",\"Groceries [vadez:1] \u2014 card\",\"Cash\",\"\",\"25.99\"\r\n";
    struct Case {
        const char* what;
        std::string csv;
        bool older, booked, warned;
    };
    const std::vector<Case> cases = {
        {"the user's rows after the booked ones", booked + hand, false, true, false},
        {"the user's rows before the rows were written", kHeader + hand, false, false, true},
        {"the user's rows after a part of them", torn + "\r\n" + hand, false, false, true},
        {"a spreadsheet's re-save after the rows", resaved, false, true, true},
        {"a spreadsheet's re-save before them", "\xEF\xBB\xBF" + kHeader, false, false, true},
        {"the user's rows first, then the booked ones", kHeader + hand + tail, false, true, true},
        {"older intent: the user's rows after the booked ones", booked + hand, true, true, true},
        {"older intent: the user's rows before the rows were written", kHeader + hand, true, false, true},
        {"older intent: a spreadsheet's re-save", resaved, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_text(ledger.path(), c.csv);
        testsupport::write_text(ledger.index_path(), "{}");
        testsupport::write_text(ledger.pending_path(), append_intent(kHeader, tail, kRecord, c.older).dump());
        testsupport::LogCapture log("Zandrel.Agentic");
        EXPECT_EQ(ledger.by_receipt("1", "vadez").size(), c.booked ? 1u : 0u);
        EXPECT_EQ(testsupport::read_text(ledger.path()), c.csv);
        EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
        EXPECT_EQ(log.any_message_contains("left as it is", logging::WARNING), c.warned);
    }
}

TEST(CsvLedger, SettlesAnInterruptedRewrite) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    const std::string tail = "2024-03-01,Groceries [vadez:1],Food,1.00,\r\n"
                             "2024-03-01,Groceries [vadez:1] \u2014 card,Cash,,1.00\r\n";
    const std::string old_file = kHeader + "2024-01-01,Hand row,Food,2.00,\n";
    const std::string new_file = kHeader + "2024-01-01,Hand row,Food,2.00,\r\n" + tail;
    const std::string hand = "2024-04-01,Later row,Food,3.00,\r\n";
    // The new file as written, the old one (the rename never happened), the new one with the
    // user's rows added, the new one re-saved with every field quoted, and one re-saved with
    // the amounts dropped: its rows carry the tag but are not the rows recorded, which only an
    // older intent, that recorded none, takes as the booking.
    struct Case {
        std::string csv;
        bool booked, booked_by_older;
    };
    const std::vector<Case> cases = {
        {new_file, true, true},
        {old_file, false, false},
        {new_file + hand, true, true},
        {"\xEF\xBB\xBF\"Date\",\"Description\",\"Account\",\"Debit\",\"Credit\"\r\n"
         "\"2024-01-01\",\"Hand row\",\"Food\",\"2.00\",\"\"\r\n"
         "\"2024-03-01\",\"Groceries [vadez:1]\",\"Food\",\"1.00\",\"\"\r\n"
         "\"2024-03-01\",\"Groceries [vadez:1] \u2014 card\",\"Cash\",\"\",\"1.00\"\r\n", true, true},
        {"\xEF\xBB\xBF\"Date\",\"Description\"\r\n\"2024-03-01\",\"Groceries [vadez:1]\"\r\n"
         "\"2024-03-01\",\"Groceries [vadez:1] \u2014 card\"\r\n", false, true},
    };
    for (bool older : {false, true}) {
        for (const auto& [csv, booked_now, booked_then] : cases) {
            const bool booked = older ? booked_then : booked_now;
            SCOPED_TRACE(csv);
            testsupport::write_text(ledger.path(), csv);
            testsupport::write_text(ledger.index_path(), "{}");
            Json intent = {{"key", "vadez:1"}, {"record", kRecord}, {"csv_size", new_file.size()},
                           {"tail_size", tail.size()}, {"tail_sha256", crypto::sha256_hex(tail)}};
            if (!older) intent["tail"] = tail;
            testsupport::write_text(ledger.pending_path(), intent.dump());
            EXPECT_EQ(ledger.by_receipt("1", "vadez").size(), booked ? 1u : 0u);
            EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
            EXPECT_EQ(testsupport::read_text(ledger.path()), csv);
        }
    }
}

// An intent of the wrong shape is damaged: it is dropped with a warning, and adds go on.
TEST(CsvLedger, DamagedIntentsAreDroppedWithAWarning) {
    const std::string sha(64, 'a');
    const std::string deep = std::string(150000, '[') + std::string(150000, ']');
    const std::vector<std::string> damaged = {
        R"({"csv_size_bef)",
        R"({"csv_size_before": "0"})",
        R"({"csv_size_before": 0, "tail_sha256": ")" + sha + R"("})",
        R"({"csv_size_before": -3, "tail_size": 2, "tail_sha256": ")" + sha + R"("})",
        R"({"csv_size_before": 0, "csv_size": 9, "tail_size": 2, "tail_sha256": ")" + sha + R"("})",
        R"({"csv_size": 9, "tail_size": 2, "tail_sha256": ")" + sha + R"(", "key": "vadez:1"})",
        R"({"csv_size": 9, "tail_size": 2, "tail_sha256": ")" + sha + R"(", "key": "vadez:1", "record": "x"})",
        R"({"csv_size_before": 0, "tail_size": 2, "tail_sha256": ")" + sha + R"(", "tail": "ab"})",
        R"({"csv_size": 9, "csv_sha256_before": ")" + sha + R"(", "tail_size": 2, "tail_sha256": ")" + sha + R"("})",
        R"([1, 2])",
        R"({"csv_size_before": 0, "tail_size": 2, "tail_sha256": )" + deep + "}",
        deep,
    };
    for (const std::string& intent : damaged) {
        SCOPED_TRACE(intent.substr(0, 80));
        TempDir dir;
        GnuCashCsvLedger ledger(dir / "ledger.csv");
        testsupport::write_text(ledger.pending_path(), intent);
        testsupport::LogCapture log("Zandrel.Agentic");
        EXPECT_NO_THROW(ledger.add(groceries("1", "vadez")));
        EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
        EXPECT_TRUE(log.any_message_contains("dropped a damaged intent", logging::WARNING));
        EXPECT_EQ(ledger.by_receipt("1", "vadez").size(), 1u);
        EXPECT_EQ(testsupport::read_text(ledger.path()).find(kHeader), 0u);
    }
}

// The journal of an older version: its bookings join the index file and it goes; a line of
// the wrong shape or absurd nesting is dropped with a warning, a line cut short is ignored.
TEST(CsvLedger, AnOlderJournalIsFoldedIntoTheIndexFile) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    const Json record = {{"date", "2024-03-01"}, {"description", "Old"}, {"receipt_source", "vadez"},
                         {"transaction_id", "t7"}};
    const std::string deep = std::string(150000, '{') + std::string(150000, '}');
    testsupport::write_text(ledger.journal_path(), Json({{"key", "vadez:7"}, {"record", record}}).dump() + "\n" +
                                                       R"({"key": 8, "record": {}})" "\n" +
                                                       R"({"key": "vadez:9", "record": )" + deep + "}\n" +
                                                       "not json\n" + R"({"key": "vadez:10", "rec)");
    testsupport::LogCapture log("Zandrel.Agentic");
    EXPECT_THROW(ledger.add(groceries("7", "vadez")), agentic::ValueError);
    EXPECT_FALSE(std::filesystem::exists(ledger.journal_path()));
    EXPECT_EQ(Json::parse(testsupport::read_text(ledger.index_path())), Json({{"vadez:7", record}}));
    EXPECT_TRUE(log.any_message_contains("dropped 3 damaged line(s)", logging::WARNING));
    ledger.add(groceries("10", "vadez"));
    EXPECT_EQ(ledger._index().size(), 2u);
}

TEST(CsvLedger, ADeeplyNestedIndexIsRefusedNotACrash) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    testsupport::write_text(ledger.index_path(), "{\"a\": " + std::string(150000, '[') + std::string(150000, ']') + "}");
    EXPECT_THROW(ledger.add(groceries("1", "vadez")), agentic::ValueError);
    EXPECT_THROW(ledger.by_receipt("1"), agentic::ValueError);
    EXPECT_EQ(testsupport::read_text(ledger.path()), kHeader);
}

TEST(CsvLedger, SpreadsheetReaderImportsTheColumns) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    ledger.add(groceries());
    LedgerEntry e = groceries("", "");
    e.description = "Dinner, \"Chez\"\nNous";
    ledger.add(e);
    Json rows = spreadsheet_rows(ledger.path());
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

// After the next add a hand-edited file reads as the ledger's own: the header as the keys,
// no repeated header or blank line as a row, and the new rows apart from an unclosed quote.
TEST(CsvLedger, HandEditedFileReadsCleanInASpreadsheetReader) {
    TempDir dir;
    GnuCashCsvLedger ledger(dir / "ledger.csv");
    testsupport::write_text(ledger.path(), kHeader + "\r\n2024-01-01,Coffee,Food,3.00,\r\n" + kHeader +
                                               "2024-01-02,\"open,Food,4.00,\r\n");
    ledger.add(groceries());
    Json rows = spreadsheet_rows(ledger.path());
    ASSERT_EQ(rows.size(), 4u) << rows.dump();
    std::vector<std::string> keys;
    for (auto& [k, v] : rows[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Date", "Description", "Account", "Debit", "Credit"}));
    EXPECT_EQ(rows[0]["Description"], "Coffee");
    EXPECT_EQ(rows[1]["Description"], "open,Food,4.00,\r\n");
    EXPECT_EQ(rows[2]["Description"], "Groceries [suchi:412]");
    EXPECT_EQ(rows[3]["Credit"], "25.99");
}
