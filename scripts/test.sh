#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test (plain and sanitizer builds).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
bash scripts/fetch-third-party.sh
jobs="$(nproc)"

build() {  # build DIR [cmake args...]
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
(cd build && ctest --output-on-failure -j "$jobs")

if [ "${ZANDREL_SKIP_SANITIZE:-0}" != "1" ]; then
  build build-asan -DZANDREL_SANITIZE=ON -DZANDREL_BUILD_BENCH=OFF
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")
  # ThreadSanitizer: only the small threaded suites (tsan_* targets), not the whole tree.
  cmake -S . -B build-tsan -G Ninja -DZANDREL_TSAN=ON -DZANDREL_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target tsan_voice_worker
  (cd build-tsan && ctest --output-on-failure -j "$jobs" -L '^tsan_')
fi
