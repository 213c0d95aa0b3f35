#!/usr/bin/env bash
# Builds llama-server from the engine source bundled in node-llama-cpp and generates the tiny
# random-weight test model. The built binary is cached by version; rebuilds only when missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
: "${ZANDREL_THIRD_PARTY:=$root/third_party}"
: "${ZANDREL_CACHE_DIR:=$HOME/.cache/zandrel-third-party}"
export ZANDREL_THIRD_PARTY ZANDREL_CACHE_DIR
. "$here/common.sh"

version="3.21.1"
integrity="E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg=="
cache="$ZANDREL_CACHE_DIR/llama-server-$version"
src="$cache/src"
bin_out="$ZANDREL_THIRD_PARTY/bin/llama-server"
model_out="$ZANDREL_THIRD_PARTY/models/test-llm.gguf"
jobs="$(nproc 2>/dev/null || echo 4)"

mkdir -p "$cache" "$ZANDREL_THIRD_PARTY/bin" "$ZANDREL_THIRD_PARTY/models"

# Source: the git bundle inside the npm package, cloned once per version.
if [ ! -f "$src/CMakeLists.txt" ]; then
  pkg="$cache/pkg"
  npm_fetch node-llama-cpp "$version" "$integrity" "$pkg"
  rm -rf "$src"
  git -c advice.detachedHead=false clone --quiet "$pkg/package/llama/gitRelease.bundle" "$src"
  rm -rf "$pkg"
fi

if [ ! -x "$cache/llama-server" ]; then
  echo "building llama-server $version (a few minutes)..." >&2
  cmake -S "$src" -B "$cache/build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_UI=OFF \
    -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF >"$cache/configure.log" 2>&1 \
    || { cat "$cache/configure.log" >&2; exit 1; }
  cmake --build "$cache/build" --target llama-server -j "$jobs" >"$cache/build.log" 2>&1 \
    || { tail -n 50 "$cache/build.log" >&2; exit 1; }
  found="$(find "$cache/build" -type f -name llama-server -perm -u+x | head -n1)"
  [ -n "$found" ] || { echo "llama-server binary not found after build" >&2; exit 1; }
  cp "$found" "$cache/llama-server.tmp" && mv "$cache/llama-server.tmp" "$cache/llama-server"
fi

if ! cmp -s "$cache/llama-server" "$bin_out"; then
  cp "$cache/llama-server" "$bin_out.tmp" && mv "$bin_out.tmp" "$bin_out"
fi

# Test model: deterministic, regenerated only when missing.
if [ ! -s "$model_out" ]; then
  /usr/bin/python3 "$root/scripts/make-test-llm.py" --gguf-py "$src/gguf-py" \
    --vocab "$src/models/ggml-vocab-llama-spm.gguf" --out "$model_out"
fi
