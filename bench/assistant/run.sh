#!/usr/bin/env bash
# Idle figures of zandrel-core listening with its window open (a private Xvfb): the CPU share
# of one core and the resident memory, with a microphone that delivers in real time (ALSA's
# file plugin reading a FIFO that a pacing writer fills at 16 kHz), once with the wake-word
# model and once with no model at all. The LLM and speech-to-text addresses are closed ports.
# ZANDREL_IDLE_THREADS=1 adds each thread's CPU ticks during the window.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
core="$(zandrel_core)"
settle="${ZANDREL_IDLE_SETTLE:-8}"
window="${ZANDREL_IDLE_SECONDS:-20}"
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$tmp/display")"

# One run: prints "<label>: cpu <percent> % of one core, rss <MB> MB".
measure() {
  local label="$1" model="$2" home="$tmp/$1"
  mkdir -p "$home/profile/Documents/KELVA-AI"
  mkfifo "$home/mic.fifo"
  printf 'pcm.!default {\n  type plug\n  slave.pcm "mic"\n}\npcm.mic {\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n  infile "%s"\n  format "raw"\n}\n' \
    "$home/mic.fifo" >"$home/.asoundrc"
  printf "tts_engine: none\nindex_on_shutdown: false\nwake_word: hey jarvis\noww_model_path: '%s'\n" "$model" \
    >"$home/profile/Documents/KELVA-AI/config.yaml"
  # A quiet room: low noise, one 32 ms block every 32 ms.
  python3 -c '
import random, struct, sys, time
# The audio library opens the device more than once while it probes it: open again each time.
while True:
    try:
        f = open(sys.argv[1], "wb", buffering=0)
        t = time.monotonic()
        while True:
            f.write(struct.pack("<512h", *[random.randint(-40, 40) for _ in range(512)]))
            t += 0.032
            time.sleep(max(0.0, t - time.monotonic()))
    except OSError:
        time.sleep(0.01)
' "$home/mic.fifo" 2>/dev/null &
  pids+=($!)
  env -i HOME="$home" APPDATA="$home/appdata" USERPROFILE="$home/profile" PROGRAMDATA="$home/programdata" \
    XDG_CONFIG_HOME="$home/xdg" KELVA_NET_PROBE_ADDR=127.0.0.1:9 ZANDREL_GEO_URL=http://127.0.0.1:9 \
    PATH=/usr/bin:/bin DISPLAY="$display" \
    "$core" --gui --llm-url http://127.0.0.1:9 --whisper-url http://127.0.0.1:9 --searxng-url http://127.0.0.1:9 \
    >/dev/null 2>&1 &
  local pid=$!
  pids+=($pid)
  sleep "$settle"
  local hz t0 t1
  hz="$(getconf CLK_TCK)"
  t0="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  local before=""
  [ -z "${ZANDREL_IDLE_THREADS:-}" ] || before="$(for t in /proc/$pid/task/*; do echo "$(basename "$t") $(awk '{print $14 + $15}' "$t/stat")"; done)"
  sleep "$window"
  t1="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
  local rss_kb
  rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
  grep -q "Listening for wake word" "$home/appdata/KELVA-AI/zandrel.log" || echo "warning: $label never listened"
  echo "$label: $(grep -c 'Wake word score' "$home/appdata/KELVA-AI/wake.log" 2>/dev/null || true) score lines in wake.log"
  awk -v l="$label" -v d="$((t1 - t0))" -v hz="$hz" -v w="$window" -v r="$rss_kb" \
    'BEGIN { printf "%s: cpu %.2f %% of one core, rss %.1f MB\n", l, 100 * d / (hz * w), r / 1024 }'
  if [ -n "${ZANDREL_IDLE_THREADS:-}" ]; then
    # Ticks each thread used during the window.
    while read -r tid ticks; do
      [ -r "/proc/$pid/task/$tid/stat" ] || continue  # a thread that has ended since
      echo "  thread $tid: $(( $(awk '{print $14 + $15}' "/proc/$pid/task/$tid/stat") - ticks )) ticks"
    done <<<"$before"
  fi
  kill "$pid" 2>/dev/null || true
}

measure listening-with-wake-model "$root/third_party/test-models/openwakeword/hey_jarvis_v0.1.onnx"
measure listening-without-models ""
