// Books receipts 1..N into a CSV ledger, one transaction each, skipping those already booked:
// the child that the crash test kills at random instants.
//   csv_ledger_writer <ledger.csv> <count>
#include "agentic/connectors/csv_ledger.h"

#include <cstdlib>
#include <iostream>
#include <string>

using agentic::connectors::gnucash::GnuCashCsvLedger;
using agentic::connectors::gnucash::LedgerEntry;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    GnuCashCsvLedger ledger(argv[1]);
    int count = std::atoi(argv[2]);
    for (int i = 1; i <= count; ++i) {
        std::string id = std::to_string(i);
        if (!ledger.by_receipt(id, "vadez").empty()) continue;
        LedgerEntry e;
        e.date = "2024-03-01";
        e.description = "Receipt " + id;
        e.receipt_id = id;
        e.receipt_source = "vadez";
        e.splits = {{{"value_cents", 100 + i}, {"account", "Expenses:Food"}},
                    {{"value_cents", -(100 + i)}, {"account", "Assets:Cash"}, {"memo", "card"}}};
        ledger.add(e);
    }
    return 0;
}
