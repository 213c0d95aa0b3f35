#!/usr/bin/env bash
# Idle figure of the console voice loop (zandrel-core --no-gui) with the wake-word model set and
# no microphone: ALSA's default capture device is a sound card that does not exist, so no
# stream ever opens. Prints the CPU share of one core over the window and how fast wake.log
# grows. The LLM and speech-to-text addresses are closed ports.
# ZANDREL_CORE=<path> measures another zandrel-core build (see bench/common.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
core="$(zandrel_core)"
settle="${ZANDREL_IDLE_SETTLE:-8}"
window="${ZANDREL_IDLE_SECONDS:-30}"
model="${ZANDREL_THIRD_PARTY_DIR:-$root/third_party}/test-models/openwakeword/hey_jarvis_v0.1.onnx"
tmp="$(mktemp -d)"
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

home="$tmp/home"
mkdir -p "$home/profile/Documents/KELVA-AI"
printf 'pcm.!default {\n  type hw\n  card 77\n}\n' >"$home/.asoundrc"
printf "tts_engine: none\nindex_on_shutdown: false\nvoice_ack: 'off'\nwake_word: hey jarvis\noww_model_path: '%s'\n" \
  "$model" >"$home/profile/Documents/KELVA-AI/config.yaml"
env -i HOME="$home" APPDATA="$home/appdata" USERPROFILE="$home/profile" PROGRAMDATA="$home/programdata" \
  XDG_CONFIG_HOME="$home/xdg" KELVA_NET_PROBE_ADDR=127.0.0.1:9 ZANDREL_GEO_URL=http://127.0.0.1:9 PATH=/usr/bin:/bin \
  "$core" --no-gui --llm-url http://127.0.0.1:9 --whisper-url http://127.0.0.1:9 --searxng-url http://127.0.0.1:9 \
  >/dev/null 2>&1 &
pid=$!
sleep "$settle"
log="$home/appdata/KELVA-AI/zandrel.log"
wake="$home/appdata/KELVA-AI/wake.log"
grep -q "Listening for wake word" "$log" || echo "warning: the voice loop never listened"
grep -q "Custom wake word model loaded" "$log" || echo "warning: the wake model did not load"
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
hz="$(getconf CLK_TCK)"
t0="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
w0="$(size "$wake")"
sleep "$window"
t1="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
w1="$(size "$wake")"
grep -q "Audio stream initialized" "$log" && echo "warning: a capture stream opened after all"
awk -v d="$((t1 - t0))" -v hz="$hz" -v w="$window" -v g="$((w1 - w0))" \
  'BEGIN { printf "console-no-microphone-with-wake-model: cpu %.2f %% of one core, wake.log %.1f KB a minute\n",
           100 * d / (hz * w), g * 60 / (1024 * w) }'
