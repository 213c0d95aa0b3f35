#!/usr/bin/env bash
# Audit verification against sha256sum of the same 100,000-record file (ratio, target >= 0.8; verification spreads over the cores, sha256sum uses one).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
bin="$(bench_binary agentic bench_agentic_audit)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/audit.jsonl"
"$bin" --make-log="$log" 100000
bytes=$(stat -c %s "$log")
verify_mbs=$("$bin" --verify-log="$log")
best=""
for _ in 1 2 3 4 5; do
  t0=$(date +%s%N); sha256sum "$log" >/dev/null; t1=$(date +%s%N)
  ns=$((t1 - t0))
  if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
done
sha_mbs=$(awk -v b="$bytes" -v ns="$best" 'BEGIN { printf "%.1f", b / 1e6 / (ns / 1e9) }')
ratio=$(awk -v v="$verify_mbs" -v s="$sha_mbs" 'BEGIN { printf "%.2f", v / s }')
echo "audit log: 100000 records, $bytes bytes"
echo "verify:    $verify_mbs MB/s"
echo "sha256sum: $sha_mbs MB/s"
echo "ratio:     $ratio (target >= 0.8)"
# Opening the same log (reading its chain head), with the first append (which counts the
# records), beside a whole verification; in milliseconds, best of 5.
read -r open_ms first_ms verify_ms < <("$bin" --open-log="$log")
echo "open:      $open_ms ms (with the first append: $first_ms ms; verify: $verify_ms ms)"
# Booking one entry into a CSV ledger of 1,000 / 10,000 / 100,000 rows, durable writes
# included: the ledger's own file (rows appended in place) and a hand-edited one (rewritten).
# Both also replace the index file, whose size grows with the bookings.
"$(bench_binary agentic bench_agentic_csv_ledger)"
