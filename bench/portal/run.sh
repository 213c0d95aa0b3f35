#!/usr/bin/env bash
# Backup of a generated 1 GiB user folder (many small logs + one large file, the biography and
# config.yaml behind links into a dotfiles folder) against
# `tar chf - | pigz -9 | openssl enc -aes-256-ctr` on the same files (links followed, as the
# backup stores them) and the same cores, in alternating pairs (ZANDREL_BENCH_BACKUP_PAIRS,
# default 5) so that load from elsewhere hits both alike: the throughput ratio of each pair and
# their median (target >= 1.0), the backup's wall time as a share of the pipeline's, and the
# backup's peak memory (target < 64 MiB, independent of folder size: a smaller folder's peak
# is shown beside it). ZANDREL_BENCH_CPUS pins both to a CPU list (default: every CPU this
# shell may use); ZANDREL_BENCH_BACKUP_BINARY measures another build's bench_portal_backup
# (an earlier commit's) on the same folder. Generated folders are removed afterwards.
# Then the restore's peak memory (`/backup restore`'s path, in a child process of its own) for
# backups of ZANDREL_BENCH_RESTORE_MIB (default "100 1024") MiB of incompressible data, beside
# the earlier way of holding the whole download in memory (ZANDREL_BENCH_RESTORE_OLD=0 skips
# it), and zandrel-core's own `/backup restore` at its text prompt (its whole process:
# ZANDREL_CORE or the Release build's; ZANDREL_BENCH_RESTORE_CORE=0 skips it).
# ZANDREL_BENCH_SKIP_BACKUP=1 gives the restore figures alone.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
bin="$(bench_binary portal bench_portal_backup)"
backup_bin="${ZANDREL_BENCH_BACKUP_BINARY:-$bin}"
command -v pigz >/dev/null || { echo "pigz is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
mib="${ZANDREL_BENCH_BACKUP_MIB:-1024}"
small_mib="${ZANDREL_BENCH_BACKUP_SMALL_MIB:-128}"
pairs="${ZANDREL_BENCH_BACKUP_PAIRS:-5}"
cpus="${ZANDREL_BENCH_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}"
pin() { taskset -c "$cpus" "$@"; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

restore_figures() {
  local mib dir secs bytes rss
  for mib in ${ZANDREL_BENCH_RESTORE_MIB:-100 1024}; do
    dir="$work/restore-$mib"
    mkdir -p "$dir/vector_db" "$dir/memory"
    head -c "${mib}M" /dev/urandom >"$dir/vector_db/biography_vectors.npy"
    printf '# Bio\n\n## 2026-12-20\n- likes tea\n' >"$dir/memory/user_biography.md"
    read -r secs bytes rss < <(pin "$bin" --restore-bench="$dir")
    echo "restore of a $((bytes / 1048576)) MiB backup: ${secs}s, peak memory $((rss / 1024)) MiB (through a file)"
    if [ "${ZANDREL_BENCH_RESTORE_OLD:-1}" = 1 ] && (( mib <= 200 )); then
      read -r secs bytes rss < <(pin "$bin" --restore-bench="$dir" memory)
      echo "restore of a $((bytes / 1048576)) MiB backup: ${secs}s, peak memory $((rss / 1024)) MiB (whole download in memory, the earlier way)"
    fi
    if [ "${ZANDREL_BENCH_RESTORE_CORE:-1}" = 1 ]; then
      read -r secs bytes rss < <(pin "$bin" --restore-bench="$dir" core="$(zandrel_core)")
      echo "zandrel-core /backup restore of a $((bytes / 1048576)) MiB backup: ${secs}s with start-up, peak memory $((rss / 1024)) MiB (the whole process)"
    fi
    rm -rf "$dir"
  done
}
if [ "${ZANDREL_BENCH_SKIP_BACKUP:-0}" = 1 ]; then
  restore_figures
  exit 0
fi

# Small folder first: only its peak memory matters.
small="$work/small"
mkdir -p "$small"
"$bin" --make-folder="$small" "$small_mib"
sync
read -r _ small_bytes _ small_rss_kib < <(pin "$backup_bin" --backup="$small")
rm -rf "$small"

user="$work/user"
mkdir -p "$user"
"$bin" --make-folder="$user" "$mib"
sync
# Both read the folder from the page cache.
tar chf - -C "$user" . >/dev/null

pipe_once() {
  local key iv t0 t1
  key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  iv=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  t0=$(date +%s%N)
  pin bash -c 'tar chf - -C "$1" . | pigz -9 | openssl enc -aes-256-ctr -K "$2" -iv "$3" -out "$4"' _ \
    "$user" "$key" "$iv" "$work/pipe.bin"
  t1=$(date +%s%N)
  awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

ratios=()
shares=()
rss_kib=0
echo "user folder: $mib MiB requested; cpus $cpus; $pairs pairs"
for ((i = 1; i <= pairs; i++)); do
  read -r secs bytes env_bytes rss < <(pin "$backup_bin" --backup="$user")
  pipe_secs=$(pipe_once)
  (( rss > rss_kib )) && rss_kib=$rss
  ratio=$(awk -v a="$secs" -v b="$pipe_secs" 'BEGIN { printf "%.2f", b / a }')
  ratios+=("$ratio")
  share=$(awk -v a="$secs" -v b="$pipe_secs" 'BEGIN { printf "%.2f", a / b }')
  shares+=("$share")
  ours_mbs=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')
  pipe_mbs=$(awk -v b="$bytes" -v s="$pipe_secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')
  echo "pair $i: backup ${secs}s ($ours_mbs MB/s, envelope $env_bytes bytes), tar|pigz|openssl ${pipe_secs}s ($pipe_mbs MB/s, $(stat -c %s "$work/pipe.bin") bytes): ratio $ratio, backup takes $share of the pipeline's time"
done
median_of() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
echo "ratios:      ${ratios[*]}"
echo "median:      $(median_of "${ratios[@]}") (target >= 1.0)"
echo "time shares: ${shares[*]} (backup wall time / pipeline wall time), median $(median_of "${shares[@]}")"
echo "peak memory: $((rss_kib / 1024)) MiB for $bytes bytes, $((small_rss_kib / 1024)) MiB for $small_bytes bytes (target < 64 MiB, independent of size)"
restore_figures
