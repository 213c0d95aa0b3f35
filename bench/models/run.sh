#!/usr/bin/env bash
# Verified download of a generated 2 GiB model file from the loopback file server, against
# `curl -o` followed by `sha256sum` on the same file (target: <= 0.6 of that time, since the
# hash overlaps the transfer) and the download's peak memory (target: < 16 MiB). The server
# generates the bytes, so only the downloaded copies touch the disk; they are deleted.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
bin="$(bench_binary models bench_models_download)"
bytes="${ZANDREL_BENCH_MODEL_BYTES:-2147483648}"
work="$(mktemp -d)"
fifo="$work/keep"
mkfifo "$fifo"
"$bin" --serve="$bytes" <"$fifo" >"$work/server.txt" &
server_pid=$!
exec 3>"$fifo"  # the server runs until this is closed
cleanup() {
  exec 3>&- || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
while [ ! -s "$work/server.txt" ]; do sleep 0.1; done
read -r port sha <"$work/server.txt"
url="http://127.0.0.1:$port/model.gguf"

now() { date +%s%N; }
t0=$(now)
curl -sS -o "$work/curl.gguf" "$url"
t1=$(now)
curl_sum=$(sha256sum "$work/curl.gguf" | cut -d' ' -f1)
t2=$(now)
rm -f "$work/curl.gguf"
[ "$curl_sum" = "$sha" ] || { echo "curl copy has the wrong digest" >&2; exit 1; }
sync

read -r ours rss_kib < <("$bin" --fetch="$url" "$work/ours.gguf" "$sha" "$bytes")
rm -f "$work/ours.gguf"

curl_s=$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.3f", ns / 1e9 }')
sum_s=$(awk -v ns=$((t2 - t1)) 'BEGIN { printf "%.3f", ns / 1e9 }')
base_s=$(awk -v a="$curl_s" -v b="$sum_s" 'BEGIN { printf "%.3f", a + b }')
ratio=$(awk -v a="$ours" -v b="$base_s" 'BEGIN { printf "%.2f", a / b }')
echo "file:              $bytes bytes from $url"
echo "curl -o:           ${curl_s}s"
echo "sha256sum:         ${sum_s}s"
echo "curl + sha256sum:  ${base_s}s"
echo "download+verify:   ${ours}s"
echo "ratio:             $ratio (target <= 0.6)"
echo "peak memory:       $((rss_kib / 1024)) MiB, $rss_kib KiB (target < 16 MiB)"
