#!/usr/bin/env bash
# install-test-speech-model.sh MODELS_DIR TEST_MODEL
# Puts the test speech-to-text model (random weights) into the shared models folder under a
# name KELVA-AI takes, while no other whisper model is there; once one is, the copy made here
# goes (KELVA-AI takes the first by name). Only regular files (or links to them) count as
# models, as for KELVA-AI, and nothing the user made under the test model's name is replaced.
set -euo pipefail
models="$1"
test_stt="$2"
installed_stt="$models/ggml-test-whisper.bin"
name="${installed_stt##*/}"
if [ -n "$(find "$models" -maxdepth 1 -iname 'ggml-*.bin' ! -name "$name" -xtype f -print -quit)" ]; then
  # Our copy is a plain file with the test model's bytes; a link or other file is the user's.
  if [ -f "$installed_stt" ] && [ ! -L "$installed_stt" ] && cmp -s "$test_stt" "$installed_stt"; then
    rm -f "$installed_stt"
  fi
elif [ -s "$test_stt" ] && [ ! -e "$installed_stt" ] && [ ! -L "$installed_stt" ]; then
  cp "$test_stt" "$installed_stt.new"
  mv "$installed_stt.new" "$installed_stt"
  echo "No speech-to-text model found: installed the test model as $installed_stt (random weights:"
  echo "it hears nonsense). Put a real ggml-*.bin whisper model in $models to replace it."
fi
