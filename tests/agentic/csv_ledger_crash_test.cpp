// A writer killed with SIGKILL at random instants while it books receipts into a CSV ledger:
// whatever instant the kill lands on, the ledger and its index load and agree, and no
// receipt is booked twice or lost.
#include "agentic/connectors/csv_ledger.h"
#include "platform/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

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
    ASSERT_EQ(last.wait(std::chrono::minutes(2)), 0);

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
