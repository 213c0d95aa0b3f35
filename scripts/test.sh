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
  # RelWithDebInfo, as scripts/run.sh builds build/: neither rebuilds after the other.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
(cd build && ctest --output-on-failure -j "$jobs")

if [ "${ZANDREL_SKIP_SANITIZE:-0}" != "1" ]; then
  # Line tables only (-g1): reports keep their file:line, the build takes a quarter less time
  # and half the disk.
  g1="-O2 -g1 -DNDEBUG"
  build build-asan -DZANDREL_SANITIZE=ON -DZANDREL_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$g1"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")
  # ThreadSanitizer (-O1) over every threaded suite and the programs they start, only those
  # targets; the signal-burst runs of zandrel-core come from the assistant suite. On 8 cores
  # from cold this step takes about 10 minutes, the whole run about 40 (limit: 45).
  tsan_suites=(home_api agentic portal memory platform voice indexer bootstrapper testsupport)
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_TSAN=ON -DZANDREL_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target tsan_voice_worker tests_assistant "${tsan_suites[@]/#/tests_}"
  labels="$(IFS='|'; echo "${tsan_suites[*]}")"
  (cd build-tsan && ctest --output-on-failure -j "$jobs" -L "^(tsan_voice_worker|${labels})\$")
  (cd build-tsan && ctest --output-on-failure -j "$jobs" -R '^ZandrelCore\.BurstOf')
fi
