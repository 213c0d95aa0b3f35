#!/usr/bin/env bash
# Builds the benchmarks and prints their figures. Each area may add bench/<area>/run.sh for
# figures that need more than one Google Benchmark binary (servers, shell pipelines).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_BUILD_TESTS=ON >/dev/null
cmake --build build-bench -j "$(nproc)"
for b in build-bench/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || true
done
for s in bench/*/run.sh; do
  [ -f "$s" ] || continue
  echo "== $s"
  bash "$s" || true
done
