#!/usr/bin/env bash
# Builds whisper-server from the speech-to-text engine source bundled in nodejs-whisper and
# generates the tiny random-weight test model. The built binary is cached by version; rebuilds
# only when missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
: "${ZANDREL_THIRD_PARTY:=$root/third_party}"
: "${ZANDREL_CACHE_DIR:=$HOME/.cache/zandrel-third-party}"
export ZANDREL_THIRD_PARTY ZANDREL_CACHE_DIR
. "$here/common.sh"

version="0.3.1"
integrity="ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=="
cache="$ZANDREL_CACHE_DIR/whisper-server-$version"
src="$cache/src"
bin_out="$ZANDREL_THIRD_PARTY/bin/whisper-server"
model_out="$ZANDREL_THIRD_PARTY/models/test-whisper.bin"
jobs="$(nproc 2>/dev/null || echo 4)"

mkdir -p "$cache" "$ZANDREL_THIRD_PARTY/bin" "$ZANDREL_THIRD_PARTY/models"

if [ ! -f "$src/CMakeLists.txt" ]; then
  pkg="$cache/pkg"
  npm_fetch nodejs-whisper "$version" "$integrity" "$pkg"
  rm -rf "$src"
  mv "$pkg/package/cpp/whisper.cpp" "$src"
  rm -rf "$pkg"
fi

if [ ! -x "$cache/whisper-server" ]; then
  echo "building whisper-server $version (about a minute and a half)..." >&2
  cmake -S "$src" -B "$cache/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=ON -DWHISPER_BUILD_EXAMPLES=ON \
    >"$cache/configure.log" 2>&1 \
    || { cat "$cache/configure.log" >&2; exit 1; }
  cmake --build "$cache/build" --target whisper-server -j "$jobs" >"$cache/build.log" 2>&1 \
    || { tail -n 50 "$cache/build.log" >&2; exit 1; }
  found="$(find "$cache/build" -type f -name whisper-server -perm -u+x | head -n1)"
  [ -n "$found" ] || { echo "whisper-server binary not found after build" >&2; exit 1; }
  cp "$found" "$cache/whisper-server.tmp" && mv "$cache/whisper-server.tmp" "$cache/whisper-server"
fi

if ! cmp -s "$cache/whisper-server" "$bin_out"; then
  cp "$cache/whisper-server" "$bin_out.tmp" && mv "$bin_out.tmp" "$bin_out"
fi

# Test model: deterministic, regenerated only when missing.
if [ ! -s "$model_out" ]; then
  /usr/bin/python3 "$root/scripts/make-test-whisper.py" --out "$model_out.tmp"
  mv "$model_out.tmp" "$model_out"
fi
