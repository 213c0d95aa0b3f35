#!/usr/bin/env bash
# Installs what is needed, builds, and runs KELVA-AI, which starts llama-server with a GGUF
# language model from the shared models folder (or the file ZANDREL_MODEL names) and then the
# assistant. The inference-server build the fetch script made is installed into the shared
# data folder (bin/llama) when it is missing or differs; KELVA-AI downloads nothing itself.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
bash scripts/fetch-third-party.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target KELVA-AI zandrel-core tallowmere

data_root="${PROGRAMDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/Morvane/KELVA-AI"
mkdir -p "$data_root/models" "$data_root/bin/llama"
if ! cmp -s third_party/bin/llama-server "$data_root/bin/llama/llama-server"; then
  cp third_party/bin/llama-server "$data_root/bin/llama/llama-server.new"
  mv "$data_root/bin/llama/llama-server.new" "$data_root/bin/llama/llama-server"
fi
if [ -z "${ZANDREL_MODEL:-}" ] && [ -z "$(find "$data_root/models" -maxdepth 1 -iname '*.gguf' -print -quit)" ]; then
  echo "No language model found. Put a GGUF model file in $data_root/models"
  echo "(or name one with ZANDREL_MODEL=/path/to/model.gguf) and run this again."
fi
exec build/assistant/KELVA-AI "$@"
