#!/usr/bin/env bash
# The reference MCP server (interoperability tests of the MCP client). The package is pinned by
# version and sha512 integrity; its dependencies install with `npm ci` from the lock file kept
# beside this script, which pins each of them with its own integrity. No install scripts run.
# Cached by version; installs into third_party/ only when missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
: "${ZANDREL_THIRD_PARTY:=$root/third_party}"
: "${ZANDREL_CACHE_DIR:=$HOME/.cache/zandrel-third-party}"
export ZANDREL_THIRD_PARTY ZANDREL_CACHE_DIR
. "$here/common.sh"

name="@modelcontextprotocol/server-everything"
version="2026.8.31"
integrity="5U3OZh8Xq0Li4nA26l6uNvV9/1suMDuWSn+NjLZIhzinhMY6N3A4DCrxVecBGPf2PsNFKTEv5krxGPRwzxc7jQ=="
lock="$here/mcp_server_everything.package-lock.json"
cache="$ZANDREL_CACHE_DIR/mcp-server-everything-$version"
dest="$ZANDREL_THIRD_PARTY/mcp-server-everything"

if [ ! -f "$cache/package/dist/index.js" ] || [ ! -d "$cache/package/node_modules/@modelcontextprotocol/sdk" ] \
   || ! cmp -s "$lock" "$cache/package/package-lock.json"; then
  rm -rf "$cache.tmp"
  npm_fetch "$name" "$version" "$integrity" "$cache.tmp"
  cp "$lock" "$cache.tmp/package/package-lock.json"
  (cd "$cache.tmp/package" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --silent)
  rm -rf "$cache"
  mv "$cache.tmp" "$cache"
fi

if [ ! -f "$dest/dist/index.js" ] || ! cmp -s "$cache/package/package-lock.json" "$dest/package-lock.json"; then
  rm -rf "$dest.tmp"
  cp -r "$cache/package" "$dest.tmp"
  rm -rf "$dest"
  mv "$dest.tmp" "$dest"
fi
