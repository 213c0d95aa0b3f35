#!/usr/bin/env bash
# Installs what is needed, builds, and starts the assistant at its text prompt. When a GGUF
# language model is available (ZANDREL_MODEL, or the first *.gguf in the shared models
# folder) it first starts llama-server on loopback with it and points the assistant at it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
bash scripts/fetch-third-party.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target zandrel-core tallowmere

data_root="${PROGRAMDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/Morvane/KELVA-AI"
models_dir="$data_root/models"
model="${ZANDREL_MODEL:-}"
if [ -z "$model" ] && [ -d "$models_dir" ]; then
  model="$(find "$models_dir" -maxdepth 1 -name '*.gguf' | sort | head -n1)"
fi

args=(-i)
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ -n "$model" ] && [ -f "$model" ]; then
  port="${ZANDREL_LLM_PORT:-8080}"
  mkdir -p "$data_root/logs"
  echo "Starting llama-server with $model on 127.0.0.1:$port"
  third_party/bin/llama-server --host 127.0.0.1 --port "$port" --no-webui -m "$model" \
    >"$data_root/logs/llama-server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 120); do
    if curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "llama-server stopped; see $data_root/logs/llama-server.log" >&2
      exit 1
    fi
    sleep 0.5
  done
  args+=(--llm-url "http://127.0.0.1:$port")
else
  echo "No language model found. Put a GGUF model file in $models_dir"
  echo "(or name one with ZANDREL_MODEL=/path/to/model.gguf) and run this again."
  echo "Starting the assistant without a language model."
fi
build/assistant/zandrel-core "${args[@]}" "$@"
