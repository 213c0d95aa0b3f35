#!/usr/bin/env bash
# Installs what is needed, builds, and runs KELVA-AI, which starts llama-server with a GGUF
# language model from the shared models folder (or the file ZANDREL_MODEL names) and then the
# assistant. The inference-server build the fetch script made is installed into the shared
# data folder (bin/llama) when it is missing or differs, and the test speech-to-text model into
# its models folder while that has none; KELVA-AI downloads nothing itself.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
bash scripts/fetch-third-party.sh
# The same build folder and type as scripts/test.sh, so neither rebuilds after the other.
# Quiet: the compiler's output is shown only when the build fails.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build_log="build/run-build.log"
echo "Building KELVA-AI, zandrel-core and tallowmere (the first build takes several minutes)..."
if ! cmake --build build -j "$(nproc)" --target KELVA-AI zandrel-core tallowmere >"$build_log" 2>&1; then
  cat "$build_log"
  echo "The build failed (its output is above and in $build_log)."
  exit 1
fi

# The shared data folder as KELVA-AI finds it (PROGRAMDATA, ALLUSERSPROFILE, then
# XDG_DATA_HOME, where a relative value counts as unset).
data_home="${XDG_DATA_HOME:-}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
data_root="${PROGRAMDATA:-${ALLUSERSPROFILE:-$data_home}}/Morvane/KELVA-AI"
mkdir -p "$data_root/models" "$data_root/bin/llama"
if ! cmp -s third_party/bin/llama-server "$data_root/bin/llama/llama-server"; then
  cp third_party/bin/llama-server "$data_root/bin/llama/llama-server.new"
  mv "$data_root/bin/llama/llama-server.new" "$data_root/bin/llama/llama-server"
fi
if [ -z "${ZANDREL_MODEL:-}" ] && [ -z "$(find "$data_root/models" -maxdepth 1 -iname '*.gguf' -print -quit)" ]; then
  echo "No language model found. Put a GGUF model file in $data_root/models"
  echo "(or name one with ZANDREL_MODEL=/path/to/model.gguf) and run this again; to try the wiring,"
  echo "ZANDREL_MODEL=third_party/models/test-llm.gguf names the test model (random weights: it answers nonsense)."
fi
bash scripts/install-test-speech-model.sh "$data_root/models" third_party/models/test-whisper.bin
exec build/assistant/KELVA-AI "$@"
