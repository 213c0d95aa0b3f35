# Sourced by bench/<area>/run.sh: the Release build folder and its benchmark binaries.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZANDREL_BENCH_BUILD:-$root/build-bench}"

# bench_binary AREA TARGET: path of a benchmark binary, built (Release) when missing.
bench_binary() {
  local bin="$build/bench/$1/$2"
  if [ ! -x "$bin" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_BUILD_TESTS=ON >/dev/null
    cmake --build "$build" --target "$2" >/dev/null
  fi
  echo "$bin"
}

# zandrel_core: path of the zandrel-core to measure: $ZANDREL_CORE (another build, an older
# commit's say), else the Release build's, built when missing.
zandrel_core() {
  if [ -n "${ZANDREL_CORE:-}" ]; then
    [ -x "$ZANDREL_CORE" ] || { echo "ZANDREL_CORE is not a program: $ZANDREL_CORE" >&2; return 1; }
    echo "$ZANDREL_CORE"
    return
  fi
  local core="$build/assistant/zandrel-core"
  if [ ! -x "$core" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_BUILD_TESTS=ON >/dev/null
    cmake --build "$build" --target zandrel-core >/dev/null
  fi
  echo "$core"
}
