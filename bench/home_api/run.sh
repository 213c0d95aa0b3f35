#!/usr/bin/env bash
# Home API figures: health throughput against a hello world on the same HTTP layer, time
# added per relayed SSE chunk, and 64 concurrent clients for 30 s (must end with 0 errors).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
"$(bench_binary home_api bench_home_api)" --load-seconds=30
