// Booking one receipt's transaction into a CSV ledger of N rows, durability included (intent
// replaced through a synced temporary sibling, rows appended and synced or the file rewritten
// through its sibling, index file replaced).
//   BM_CsvLedgerAppend     the ledger's own file: the rows go at its end
//   BM_CsvLedgerHandEdited a blank line added by hand before every add: the file is rewritten
//   bench_agentic_csv_ledger    Google Benchmark cases for N = 1,000 / 10,000 / 100,000
#include "agentic/connectors/csv_ledger.h"
#include "platform/fs_util.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using agentic::connectors::gnucash::GnuCashCsvLedger;
using agentic::connectors::gnucash::LedgerEntry;

namespace {

// N rows of N/2 booked receipts, written the way the ledger writes them.
void make_ledger(const fs::path& path, long rows) {
    std::string csv = "Date,Description,Account,Debit,Credit\r\n";
    agentic::connectors::gnucash::IndexJson index = agentic::connectors::gnucash::IndexJson::object();
    for (long i = 0; i < rows / 2; ++i) {
        std::string id = std::to_string(i);
        csv += "2024-03-01,Receipt " + id + " [vadez:" + id + "],Expenses:Food,12.34,\r\n";
        csv += "2024-03-01,Receipt " + id + " [vadez:" + id + "] \u2014 card,Assets:Cash,,12.34\r\n";
        index["vadez:" + id] = {{"date", "2024-03-01"}, {"description", "Receipt " + id}, {"receipt_source", "vadez"},
                                {"transaction_id", "0123456789ab"}};
    }
    fs_util::write_file(path, csv);
    fs::path index_path = fs::path(path).replace_extension(".index.json");
    fs_util::write_file(index_path, index.dump(2, ' ', true));
}

LedgerEntry bench_entry(long id) {
    LedgerEntry e;
    e.date = "2024-03-02";
    e.description = "Bench receipt";
    e.receipt_id = std::to_string(id);
    e.receipt_source = "vadez";
    e.splits = {{{"value_cents", 1234}, {"account", "Expenses:Food"}},
                {{"value_cents", -1234}, {"account", "Assets:Cash"}, {"memo", "card"}}};
    return e;
}

void run_adds(benchmark::State& state, bool hand_edit) {
    fs::path dir = fs_util::make_temp_dir("ledger-bench-");
    const fs::path csv = dir / "ledger.csv";
    make_ledger(csv, state.range(0));
    GnuCashCsvLedger ledger(csv);
    long next = state.range(0);
    for (auto _ : state) {
        if (hand_edit) {
            state.PauseTiming();
            std::ofstream(csv, std::ios::app | std::ios::binary) << "\r\n";
            state.ResumeTiming();
        }
        ledger.add(bench_entry(next++));
    }
    state.counters["rows"] = static_cast<double>(state.range(0));
    fs::remove_all(dir);
}

void BM_CsvLedgerAppend(benchmark::State& state) { run_adds(state, false); }
void BM_CsvLedgerHandEdited(benchmark::State& state) { run_adds(state, true); }
BENCHMARK(BM_CsvLedgerAppend)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CsvLedgerHandEdited)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
