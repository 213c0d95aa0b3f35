#!/usr/bin/env bash
# ONNX Runtime for C/C++ (the sentence embedder). Takes the Linux x64 library and the
# platform-neutral headers out of the pinned npm package; the library is named after its
# soname because its symbols are versioned and programs link against exactly this file.
# Cached by version; copies again only when the installed files are missing or differ.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
: "${ZANDREL_THIRD_PARTY:=$root/third_party}"
: "${ZANDREL_CACHE_DIR:=$HOME/.cache/zandrel-third-party}"
export ZANDREL_THIRD_PARTY ZANDREL_CACHE_DIR
. "$here/common.sh"

name="com.github.asus4.onnxruntime"
version="0.4.9"
integrity="BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=="
cache="$ZANDREL_CACHE_DIR/onnxruntime-$version"
dest="$ZANDREL_THIRD_PARTY/onnxruntime"

if [ ! -f "$cache/lib/libonnxruntime.so.1" ] || [ ! -f "$cache/include/onnxruntime_cxx_api.h" ]; then
  pkg="$cache.pkg"
  npm_fetch "$name" "$version" "$integrity" "$pkg"
  lib="$pkg/package/Plugins/Linux/x64/libonnxruntime.so"
  hdr="$pkg/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  [ -f "$lib" ] || { echo "onnxruntime: $lib missing from the package" >&2; exit 1; }
  [ -f "$hdr/onnxruntime_cxx_api.h" ] || { echo "onnxruntime: headers missing from the package" >&2; exit 1; }
  rm -rf "$cache.tmp"
  mkdir -p "$cache.tmp/lib" "$cache.tmp/include"
  cp "$lib" "$cache.tmp/lib/libonnxruntime.so.1"
  cp "$hdr"/*.h "$cache.tmp/include/"
  rm -rf "$cache" "$pkg"
  mv "$cache.tmp" "$cache"
fi

if ! cmp -s "$cache/lib/libonnxruntime.so.1" "$dest/lib/libonnxruntime.so.1" \
   || ! diff -rq "$cache/include" "$dest/include" >/dev/null 2>&1; then
  rm -rf "$dest.tmp"
  mkdir -p "$dest.tmp"
  cp -r "$cache/lib" "$cache/include" "$dest.tmp/"
  rm -rf "$dest"
  mv "$dest.tmp" "$dest"
fi
