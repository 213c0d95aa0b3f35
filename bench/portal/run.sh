#!/usr/bin/env bash
# Backup of a generated 1 GiB user folder (many small logs + one large file) against
# `tar czf - | openssl enc -aes-256-ctr` on the same folder: throughput ratio (target >= 1.0)
# and the backup's peak memory (target < 64 MiB, independent of folder size: a smaller folder's
# peak is shown beside it). Generated folders are removed afterwards.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
bin="$(bench_binary portal bench_portal_backup)"
mib="${ZANDREL_BENCH_BACKUP_MIB:-1024}"
small_mib="${ZANDREL_BENCH_BACKUP_SMALL_MIB:-128}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Small folder first: only its peak memory matters.
small="$work/small"
mkdir -p "$small"
"$bin" --make-folder="$small" "$small_mib"
sync
read -r _ small_bytes _ small_rss_kib < <("$bin" --backup="$small")
rm -rf "$small"

user="$work/user"
mkdir -p "$user"
"$bin" --make-folder="$user" "$mib"
sync
read -r secs bytes env_bytes rss_kib < <("$bin" --backup="$user")
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
iv=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
t0=$(date +%s%N)
tar czf - -C "$user" . | openssl enc -aes-256-ctr -K "$key" -iv "$iv" -out "$work/pipe.bin"
t1=$(date +%s%N)
pipe_secs=$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.3f", ns / 1e9 }')
pipe_bytes=$(stat -c %s "$work/pipe.bin")
ours_mbs=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')
pipe_mbs=$(awk -v b="$bytes" -v s="$pipe_secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')
ratio=$(awk -v a="$ours_mbs" -v b="$pipe_mbs" 'BEGIN { printf "%.2f", a / b }')
echo "user folder:   $bytes bytes ($mib MiB requested)"
echo "backup:        ${secs}s, $ours_mbs MB/s, envelope $env_bytes bytes"
echo "tar|openssl:   ${pipe_secs}s, $pipe_mbs MB/s, output $pipe_bytes bytes"
echo "ratio:         $ratio (target >= 1.0)"
echo "peak memory:   $((rss_kib / 1024)) MiB for $bytes bytes, $((small_rss_kib / 1024)) MiB for $small_bytes bytes (target < 64 MiB, independent of size)"
