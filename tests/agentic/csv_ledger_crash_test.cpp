// A writer killed with SIGKILL at random instants while it books receipts into a CSV ledger:
// whatever instant the kill lands on, the ledger and its index load and agree, and no
// receipt is booked twice or lost. A writer stopped at each step of an add, the file then
// edited by the user: the next add keeps every row of the user's. An add whose rows a power
// cut tore: the next add books the receipt once, with whole rows.
#include "agentic/connectors/csv_ledger.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <random>
#include <regex>
#include <thread>

using namespace agentic::connectors::gnucash;

TEST(CsvLedgerCrash, KillDuringWritesNeverDoubleBooks) {
    testsupport::TempDir dir;
    const auto path = dir / "ledger.csv";
    constexpr int kReceipts = 1000;
    std::mt19937 rng(std::random_device{}());
    // The writer takes some milliseconds to start; the kills land across its start and its bookings.
    std::uniform_int_distribution<int> pause_us(0, 30000);
    for (int round = 0; round < 100; ++round) {
        process::Child child = process::spawn({CSV_LEDGER_WRITER, path.string(), std::to_string(kReceipts)});
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        child.kill();
        child.wait();
    }
    // Finish the run so every receipt is booked once.
    process::Child last = process::spawn({CSV_LEDGER_WRITER, path.string(), std::to_string(kReceipts)});
    // Each booking syncs the disk: on a loaded machine this takes minutes. A writer still
    // running at the end is ended before the folder goes.
    auto finished = last.wait(std::chrono::minutes(4));
    if (!finished) {
        last.kill();
        last.wait();
    }
    ASSERT_EQ(finished, 0);

    GnuCashCsvLedger ledger(path);
    std::map<std::string, int> rows_per_receipt;
    static const std::regex label(R"(^Receipt (\d+) \[vadez:(\d+)\]( — card)?$)");
    auto records = parse_csv(testsupport::read_text(path));
    ASSERT_FALSE(records.empty());
    for (std::size_t i = 1; i < records.size(); ++i) {
        std::smatch m;
        ASSERT_EQ(records[i].size(), 5u);
        ASSERT_TRUE(std::regex_match(records[i][1], m, label)) << records[i][1];
        ++rows_per_receipt[m[2]];
    }
    EXPECT_EQ(rows_per_receipt.size(), static_cast<std::size_t>(kReceipts));
    for (const auto& [id, rows] : rows_per_receipt) EXPECT_EQ(rows, 2) << "receipt " << id;
    auto index = ledger._index();
    EXPECT_EQ(index.size(), static_cast<std::size_t>(kReceipts));
    for (int i = 1; i <= kReceipts; ++i) EXPECT_EQ(ledger.by_receipt(std::to_string(i), "vadez").size(), 1u) << i;
}

namespace {

// The writer booking receipts 1..count; with a step named, it kills itself at that step of
// its first booking. Returns its exit status (128+9 when it stopped itself).
int run_writer(const std::filesystem::path& path, int count, const std::string& stop_at = "") {
    process::SpawnOptions o;
    if (!stop_at.empty()) o.env_overrides["ZANDREL_CSV_LEDGER_STOP_AT"] = stop_at;
    process::Child child = process::spawn({CSV_LEDGER_WRITER, path.string(), std::to_string(count)}, o);
    return child.wait(std::chrono::minutes(2)).value_or(-1);
}

const std::string kHandRows = "2024-04-01,Hand row one,Expenses:Misc,3.00,\r\n"
                              "2024-04-01,Hand row two,Assets:Cash,,3.00\r\n";

// The user appends two rows, on a line of their own.
void append_hand_rows(const std::filesystem::path& path) {
    std::string text = testsupport::read_text(path);
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    testsupport::write_text(path, text + kHandRows);
}

// A spreadsheet's "CSV UTF-8" save: a byte-order mark, every field quoted, CR LF, and the
// user's two rows added in the sheet.
void spreadsheet_resave(const std::filesystem::path& path) {
    std::string out = "\xEF\xBB\xBF";
    std::vector<CsvRow> records = parse_csv(testsupport::read_text(path) + kHandRows);
    for (const CsvRow& r : records) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            std::string f;
            for (char c : r[i]) f += c == '"' ? std::string("\"\"") : std::string(1, c);
            out += (i ? ",\"" : "\"") + f + "\"";
        }
        out += "\r\n";
    }
    testsupport::write_text(path, out);
}

// How often each description stands in the data rows; every row must be whole (5 fields).
std::map<std::string, int> row_labels(const std::vector<CsvRow>& records) {
    std::map<std::string, int> labels;
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].size(), 5u) << testing::PrintToString(records[i]);
        if (records[i].size() > 1) ++labels[records[i][1]];
    }
    return labels;
}

// Receipts 1..4 each booked once: one debit and one credit row, one index entry, no intent left.
void expect_four_receipts_booked_once(const std::filesystem::path& path, std::map<std::string, int>& labels) {
    GnuCashCsvLedger ledger(path);
    for (int i = 1; i <= 4; ++i) {
        const std::string tag = "Receipt " + std::to_string(i) + " [vadez:" + std::to_string(i) + "]";
        EXPECT_EQ(labels[tag], 1) << tag;
        EXPECT_EQ(labels[tag + " \u2014 card"], 1) << tag;
        EXPECT_EQ(ledger.by_receipt(std::to_string(i), "vadez").size(), 1u) << tag;
    }
    EXPECT_EQ(ledger._index().size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(ledger.pending_path()));
}

struct CrashCase {
    const char* step;      // where the writer stops itself
    bool rewrite;          // the file was hand-edited before, so the add rewrites it
    const char* edit;      // what the user does before the next add
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << "stop at " << c.step << (c.rewrite ? ", rewrite, " : ", append, ") << c.edit;
}

std::string case_name(const testing::TestParamInfo<CrashCase>& info) {
    std::string edit = info.param.edit;
    std::replace(edit.begin(), edit.end(), '-', '_');
    return std::string(info.param.step) + (info.param.rewrite ? "_rewrite_" : "_append_") + edit;
}

class CsvLedgerStoppedThenEdited : public testing::TestWithParam<CrashCase> {};

}  // namespace

// Killed at a step of booking receipt 3, the file then edited by the user, then the next
// add: the user's rows all stay, every receipt is booked once, and the index lists exactly
// the receipts whose rows are in the file.
TEST_P(CsvLedgerStoppedThenEdited, NoRowLostNoReceiptTwice) {
    const CrashCase c = GetParam();
    testsupport::TempDir dir;
    const auto path = dir / "ledger.csv";
    ASSERT_EQ(run_writer(path, 2), 0);
    // A hand row with a bare LF: the file is no longer the rewrite's, so the add rewrites it.
    if (c.rewrite) testsupport::write_text(path, testsupport::read_text(path) + "2024-02-01,Before,Misc,0.50,\n");
    ASSERT_EQ(run_writer(path, 3, c.step), 128 + SIGKILL);
    const std::string edit = c.edit;
    if (edit == "hand-rows") append_hand_rows(path);
    if (edit == "spreadsheet") spreadsheet_resave(path);
    ASSERT_EQ(run_writer(path, 4), 0);

    std::vector<CsvRow> records = parse_csv(testsupport::read_text(path));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], (CsvRow{"Date", "Description", "Account", "Debit", "Credit"}));
    std::map<std::string, int> labels = row_labels(records);
    if (edit != "none") {
        EXPECT_EQ(labels["Hand row one"], 1);
        EXPECT_EQ(labels["Hand row two"], 1);
    }
    if (c.rewrite) EXPECT_EQ(labels["Before"], 1);
    expect_four_receipts_booked_once(path, labels);
}

std::vector<CrashCase> crash_cases() {
    std::vector<CrashCase> out;
    for (const char* step : {"intent", "rows", "index"})
        for (bool rewrite : {false, true})
            for (const char* edit : {"none", "hand-rows", "spreadsheet"}) out.push_back({step, rewrite, edit});
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CsvLedgerStoppedThenEdited, testing::ValuesIn(crash_cases()), case_name);

// A power cut lets only a part of an add's rows reach the disk, which no kill does: the rows
// of receipt 3 end at some byte. Whether the user then edits an earlier row or not, the next
// add cuts that part (the add's own to the byte, ending the file), books receipt 3 once with
// whole rows, and keeps the user's edit.
TEST(CsvLedgerCrash, ATornAppendIsCutAndItsReceiptBookedOnceWithWholeRows) {
    const std::string first = "2024-03-01,Receipt 3 [vadez:3],Expenses:Food,1.03,\r\n";
    const std::string second = "2024-03-01,Receipt 3 [vadez:3] \u2014 card,Assets:Cash,,1.03\r\n";
    const std::string rows = first + second;
    const struct {
        const char* where;
        std::size_t keep;  // bytes of the rows that reached the disk
    } tears[] = {
        {"first row, before its tag", first.find("[vadez")},
        {"first row, inside its tag", first.find("vadez:3")},
        {"first row, after its tag", first.find("],") + 2},
        {"first row whole", first.size()},
        {"second row, before its tag", first.size() + second.find("Rec")},
        {"second row, after its tag and memo", first.size() + second.find("card,") + 5},
        {"second row, all but its line feed", rows.size() - 1},
    };
    const std::string edited_from = "Receipt 1 [vadez:1],Expenses:Food,", edited_to = "Receipt 1 [vadez:1],Expenses:Groceries,";
    for (const auto& tear : tears) {
        for (bool edit : {false, true}) {
            SCOPED_TRACE(std::string(tear.where) + (edit ? ", then a hand edit" : ""));
            testsupport::TempDir dir;
            const auto path = dir / "ledger.csv";
            ASSERT_EQ(run_writer(path, 2), 0);
            // Stopped once receipt 3's rows are in the file: its intent is on disk.
            ASSERT_EQ(run_writer(path, 3, "rows"), 128 + SIGKILL);
            std::string text = testsupport::read_text(path);
            ASSERT_TRUE(text.ends_with(rows)) << text;
            text.resize(text.size() - rows.size() + tear.keep);
            if (edit) {
                const auto at = text.find(edited_from);
                ASSERT_NE(at, std::string::npos);
                text.replace(at, edited_from.size(), edited_to);
            }
            testsupport::write_text(path, text);
            ASSERT_EQ(run_writer(path, 4), 0);

            const std::string after = testsupport::read_text(path);
            EXPECT_EQ(after.find(rows), after.rfind(rows));
            std::vector<CsvRow> records = parse_csv(after);
            ASSERT_FALSE(records.empty());
            std::map<std::string, int> labels = row_labels(records);
            EXPECT_EQ(records.size(), 9u);
            const CsvRow debit = parse_csv(first)[0], credit = parse_csv(second)[0];
            EXPECT_EQ(std::count(records.begin(), records.end(), debit), 1);
            EXPECT_EQ(std::count(records.begin(), records.end(), credit), 1);
            EXPECT_EQ(after.find(edited_to) != std::string::npos, edit);
            expect_four_receipts_booked_once(path, labels);
        }
    }
}
