#!/usr/bin/env bash
# LLM client figures: SSE chunks per second (wall and per CPU second), first-content latency,
# calculator time per expression.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
b="$root/build-bench/bench/llm/bench_llm"
[ -x "$b" ] || { echo "bench_llm not built (bench/run.sh builds it)"; exit 1; }
"$b" --benchmark_min_time=0.5
