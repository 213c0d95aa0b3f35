// Line-level reading of audit files: line splitting with the readers' rules (LF, CR LF or
// CR; each line trimmed of Unicode white space; blank lines skipped), the chain-head scan, and
// a check that a stored line is already in canonical form, which lets verification hash the
// line's own bytes instead of re-encoding a parsed record.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace agentic::audit_scan {

// Calls fn for every non-blank line, trimmed.
void for_each_line(std::string_view content, const std::function<void(std::string_view)>& fn);
long long count_lines(std::string_view content);
// The same from the last line to the first, while fn returns true.
void for_each_line_backwards(std::string_view content, const std::function<bool(std::string_view)>& fn);

// The chain head is the hash of the newest readable record: a line that is not JSON is
// counted but skipped, so one damaged line does not make every later writer link to a
// record older than the file's last one.
struct HeadScan {
    long long count = 0;             // non-blank lines
    std::string head;                // "" when no readable record carries a hash
    std::size_t non_object_line = 0; // 1-based index of a JSON line that is not an object (0: none)
};
HeadScan scan_head(std::string_view content);

// The chain head by the same rule, found from the end: only the lines after the newest
// readable record with a hash are looked at, so opening a long log reads only its tail.
struct TailHead {
    std::string head;              // "" when no line of content is such a record
    bool non_object_line = false;  // a JSON line that is not an object lay after it
};
TailHead newest_head(std::string_view content);

struct FastRecord {
    bool has_hash = false;
    std::string_view hash;       // views into the line
    std::string_view prev_hash;
    std::size_t hash_member_begin = 0;  // [begin, end) of `"hash":"...",` inside the line
    std::size_t hash_member_end = 0;
};
// True when the line is exactly the canonical text of a JSON object whose top-level "hash"
// and "prev_hash" are plain strings (and "hash" is neither the first nor the last member);
// false means "not proven": the caller takes the general path.
bool read_canonical_record(std::string_view line, FastRecord& out);

// The canonical text of a JSON object line without its top-level "hash" member, with
// integers of any size kept digit for digit (a parsed Json turns those beyond 64 bits into
// floats, so another writer's intact record would not hash the same). No value when the line
// is not a JSON object or nests too deep for this reader.
std::optional<std::string> canonical_without_hash(std::string_view line);

}  // namespace agentic::audit_scan
