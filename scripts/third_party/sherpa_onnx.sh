#!/usr/bin/env bash
# The speaker-embedding library and the ONNX Runtime it was built against, from the pinned npm
# package. It lives in its own folder so that its runtime never meets the project's own one at
# link time. Loaded at run time; cached by version.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
: "${ZANDREL_THIRD_PARTY:=$root/third_party}"
: "${ZANDREL_CACHE_DIR:=$HOME/.cache/zandrel-third-party}"
export ZANDREL_THIRD_PARTY ZANDREL_CACHE_DIR
. "$here/common.sh"

name="sherpa-onnx-linux-x64"
version="2.0.3"
integrity="cORrflhfgu/vD22UAfU4DvwCjKC6cSmVGM2o2fXnM6O9meN8Mpu5enqb/afIi+Nwweo9eS6YmaQcvmT+L6ia2A=="
cache="$ZANDREL_CACHE_DIR/sherpa-onnx-$version"
dest="$ZANDREL_THIRD_PARTY/sherpa-onnx"

if [ ! -f "$cache/lib/libsherpa-onnx-c-api.so" ]; then
  pkg="$cache.pkg"
  npm_fetch "$name" "$version" "$integrity" "$pkg"
  rm -rf "$cache.tmp"
  mkdir -p "$cache.tmp/lib"
  found="$(find "$pkg" -name libsherpa-onnx-c-api.so | head -n1)"
  [ -n "$found" ] || { echo "$name: libsherpa-onnx-c-api.so missing from the package" >&2; exit 1; }
  cp -P "$(dirname "$found")"/*.so* "$cache.tmp/lib/"
  rm -rf "$cache" "$pkg"
  mv "$cache.tmp" "$cache"
fi

if ! diff -rq "$cache" "$dest" >/dev/null 2>&1; then
  rm -rf "$dest.tmp"
  cp -rP "$cache" "$dest.tmp"
  rm -rf "$dest"
  mv "$dest.tmp" "$dest"
fi
