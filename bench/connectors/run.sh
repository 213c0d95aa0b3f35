#!/usr/bin/env bash
# MCP round trips: 10,000 requests to a child answering at once (target <= 200 us each, 0 lost),
# then the same against a child that floods notifications (peak memory stays bounded).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
bin="$(bench_binary connectors bench_connectors_mcp)"
"$bin" --run=10000
"$bin" --flood=10000
