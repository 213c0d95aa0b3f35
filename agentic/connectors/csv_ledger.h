// The GnuCash-importable CSV ledger: one row per split in the five columns Date, Description,
// Account, Debit, Credit (RFC 4180, UTF-8, CR LF), plus a sidecar index "<name>.index.json"
// of the receipts already booked, so that one receipt of one store is booked at most once.
//
// Every add leaves the CSV as the rewrite from its records writes it (header first, blank
// lines and repeated headers dropped, fields quoted only where needed) and the index file
// holding every booking. A file that already is that rewrite gets its rows appended in place;
// any other file (hand-edited, a header behind a byte-order mark, an unfinished last record) is
// written anew through its temporary sibling (ledger.csv.tmp beside ledger.csv).
//
// Crash safety: before the CSV changes, an intent file "<name>.pending.json" (synced) records
// where the new rows go, the rows and their digest, the digest of the file they go after, and
// the index record; the synced append (or the rename of the rewrite) is the commit point, the
// index file (replaced through a temporary sibling) follows, then the intent goes. Every later
// add or lookup first settles a leftover intent against the file it describes: rows written
// whole get their record indexed, a partial tail is cut back to the recorded size. A file
// changed since (the user's rows added, a spreadsheet's re-save), or one that an older intent
// cannot vouch for, is left as it is, with a warning, and the booking counts as made only when
// the file holds the recorded rows whole (an older intent, which recorded none: when rows
// carry the receipt's tag). The one thing cut from such a file is a part of the rows that
// ends it byte for byte as recorded, as a torn write leaves it. A kill or a torn write at any
// instant, and an edit after it, therefore leave rows and index agreeing: no receipt booked
// twice, half or lost, no user row cut off. An intent
// or journal line of the wrong shape (read with the bounded JSON reader) is damaged: it is
// dropped with a warning. The journal "<name>.index.journal" of an older version is folded
// into the index file when the index is next read, then removed.
//
// Index members are named "<source>:<receipt id>"; a member named by the bare receipt id (the
// older form) is read with the source its record names.
//
// No lock: one writer at a time. Errors: ValueError (unbalanced, already reconciled, a
// malformed index), FileNotFoundError (a file has gone), fs_util::FileError (a failed write).
#pragma once

#include "agentic/connectors/ledger_entry.h"
#include "platform/crypto.h"

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agentic::connectors::gnucash {

using CsvRow = std::vector<std::string>;
// The index is held in a key-sorted map: it is written sorted anyway, and an insertion-ordered
// object looks keys up linearly, which a ledger of many receipts cannot afford.
using IndexJson = nlohmann::json;

// RFC 4180 records of a text; a leading byte-order mark is skipped. A blank line gives an
// empty record; a double quote opens a quoted field only at the start of a field.
std::vector<CsvRow> parse_csv(std::string_view text);
// One record with its CR LF.
void append_csv_record(std::string& out, const CsvRow& row);

class GnuCashCsvLedger {
public:
    static inline const std::array<const char*, 5> HEADER = {"Date", "Description", "Account", "Debit", "Credit"};

    explicit GnuCashCsvLedger(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& index_path() const { return index_path_; }
    const std::filesystem::path& pending_path() const { return pending_path_; }
    const std::filesystem::path& journal_path() const { return journal_path_; }

    const LedgerEntry& add(const LedgerEntry& entry);
    // At most one entry per source (without a source: every source's), rebuilt from the index.
    std::vector<LedgerEntry> by_receipt(const std::string& receipt_id, const std::optional<std::string>& source = std::nullopt);

    IndexJson _index();
    void _write_rows(const std::vector<CsvRow>& rows);
    static std::string _money(long long cents);

    // The index member name of a receipt.
    static std::string reconciliation_key(const std::string& source, const std::string& receipt_id);

private:
    struct FileStamp {
        bool exists = false;
        std::uint64_t dev = 0, ino = 0;
        std::uint64_t size = 0;
        long long sec = 0, nsec = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stamp_of(const std::filesystem::path& path);

    std::vector<CsvRow> transaction_rows(const LedgerEntry& entry) const;
    std::optional<std::vector<CsvRow>> records_to_rewrite();
    void append_booking(const std::string& tail, IndexJson intent);
    void rewrite_booking(const std::vector<CsvRow>& kept, const std::string& tail, IndexJson intent);
    static void describe_tail(IndexJson& intent, const std::string& tail);
    crypto::Hasher& csv_digest();
    void finish_booking(const IndexJson& intent);
    void index_booking(const std::string& key, const IndexJson& record);
    void settle_pending();
    void settle_append(const IndexJson& intent);
    void settle_replace(const IndexJson& intent);
    void index_settled(const IndexJson& intent);
    void settle_from_contents(const IndexJson& intent, std::string_view csv);
    const IndexJson& loaded_index();
    void fold_journal();
    void write_index();

    std::filesystem::path path_, index_path_, pending_path_, journal_path_;
    // The index as last read or written, kept while its file keeps the stamp.
    IndexJson index_;
    FileStamp index_stamp_;
    bool cached_ = false;
    // The index file's text member by member (name -> text), while it matches index_.
    std::map<std::string, std::string> index_members_;
    bool members_current_ = false;
    // Whether the CSV, as of its stamp, is what the rewrite writes.
    FileStamp csv_stamp_;
    bool csv_canonical_ = false;
    // The digest of the CSV as of csv_stamp_ while it is canonical; none until an append needs it.
    std::unique_ptr<crypto::Hasher> csv_digest_;
};

}  // namespace agentic::connectors::gnucash
