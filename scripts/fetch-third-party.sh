#!/usr/bin/env bash
# Fetches, checks and builds the npm-delivered components into third_party/ (ignored by git).
# Each component has its own script in scripts/third_party/; built results are cached in
# ${ZANDREL_CACHE_DIR:-~/.cache/zandrel-third-party} by pinned version.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ZANDREL_ROOT="$(cd "$here/.." && pwd)"
export ZANDREL_THIRD_PARTY="${ZANDREL_THIRD_PARTY:-$ZANDREL_ROOT/third_party}"
export ZANDREL_CACHE_DIR="${ZANDREL_CACHE_DIR:-$HOME/.cache/zandrel-third-party}"
mkdir -p "$ZANDREL_THIRD_PARTY" "$ZANDREL_CACHE_DIR"
shopt -s nullglob
for s in "$here"/third_party/*.sh; do
  bash "$s"
done
