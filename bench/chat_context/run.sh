#!/usr/bin/env bash
# Fitting figures: the time one turn's fitting takes over 10 to 200 turns of history, and per
# turn of history.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
b="$(bench_binary chat_context bench_chat_context)"
"$b" --benchmark_min_time=0.3
