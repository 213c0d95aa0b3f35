#!/usr/bin/env bash
# LLM client figures: SSE chunks per second (wall and per CPU second), first-content latency,
# calculator time per expression.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
b="$(bench_binary llm bench_llm)"
"$b" --benchmark_min_time=0.5
