#!/usr/bin/env bash
# Many apps at once: N apps (default 24) each play a steady tone of its own frequency at
# -36 dBFS on a private PipeWire server (a server of its own for every run), and audio-tap
# captures 8 s. For every 200 ms window, each app's level is measured at its frequency: an
# app is "missing" from a window more than 1 dB off its level. Prints, per run, the apps
# missing in any window, the worst app's missing time, the spread of levels, and the count
# against the time since "ready".
#
#   bench/many_apps.sh                         both paths, alternating, 2 rounds
#   BACKENDS=pipewire ROUNDS=3 APPS=24 bench/many_apps.sh
#
# Settings: APPS (24), ROUNDS (2), BACKENDS ("pulse pipewire": AUDIO_TAP_BACKEND of each run,
# in turn within each round), CAPTURE_SECONDS (8), AUDIO_TAP_BUILD_DIR (build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${AUDIO_TAP_BUILD_DIR:-build}
apps=${APPS:-24}
rounds=${ROUNDS:-2}
backends=${BACKENDS:-pulse pipewire}
seconds=${CAPTURE_SECONDS:-8}
[[ $apps =~ ^[1-9][0-9]?$ ]] || { echo "many_apps: APPS must be a number from 1 to 99" >&2; exit 2; }
for backend in $backends; do
  case $backend in pulse|pipewire) ;; *) echo "many_apps: a backend is pulse or pipewire, not '$backend'" >&2; exit 2 ;; esac
done
tap="$(cd "$build" && pwd)/audio-tap"
[ -x "$tap" ] || { echo "many_apps: build $tap first" >&2; exit 2; }

work=$(mktemp -d /tmp/audio-tap-many.XXXXXX)
server_dir=""
players=()
cleanup() {
  for p in "${players[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  [ -n "$server_dir" ] && { "$root/scripts/private-pulse" stop "$server_dir" || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

frequency() { echo $((300 + 100 * ($1 - 1))); }
for i in $(seq 1 "$apps"); do
  sox -D -n -t raw -r 48000 -e signed -b 16 -c 2 "$work/tone-$i.raw" synth 10 sine "$(frequency "$i")" vol 0.01585
done

run() {  # run BACKEND ROUND
  server_dir="$work/server-$1-$2"
  AUDIO_TAP_SERVER=pipewire "$root/scripts/private-pulse" start "$server_dir" 48000 >/dev/null
  # shellcheck disable=SC2046
  export $("$root/scripts/private-pulse" env "$server_dir")
  players=()
  for i in $(seq 1 "$apps"); do
    # shellcheck disable=SC2016
    setsid bash -c 'while cat "$1"; do :; done | exec paplay --raw --rate=48000 --channels=2 --format=s16le' \
      player "$work/tone-$i.raw" </dev/null >/dev/null 2>&1 &
    players+=($!)
  done
  for _ in $(seq 1 200); do
    [ "$(pactl list short sink-inputs | wc -l)" -ge "$apps" ] && break
    sleep 0.05
  done
  local out="$work/capture-$1-$2"
  local started ended
  started=$(date +%s.%N)
  (sleep "$seconds"; ) | AUDIO_TAP_BACKEND=$1 "$tap" >"$out.raw" 2>"$out.err"
  ended=$(date +%s.%N)
  for p in "${players[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  players=()
  "$root/scripts/private-pulse" stop "$server_dir"
  server_dir=""
  python3 - "$out.raw" "$apps" "$1" "$2" "$started" "$ended" <<'PY'
import math, struct, sys
path, apps, backend, rnd, started, ended = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5]), float(sys.argv[6])
data = open(path, 'rb').read()
n = len(data) // 2
samples = struct.unpack('<%dh' % n, data[:2 * n])
rate, window = 16000, 3200
expected = 20 * math.log10(0.01585)
def level(block, f):
    w = 2 * math.pi * f / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in block:
        s1, s2 = x + c * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - c * s1 * s2
    return 20 * math.log10(max(2 * math.sqrt(max(power, 0)) / len(block) / 32768, 1e-9))
# 200 ms windows from the first sound (what comes before it is the capture's leading silence,
# reported as the time of the first sound).
first = next((i for i, x in enumerate(samples) if x != 0), n)
missing = [0] * apps
missingAfterFirst = [0] * apps
levels = []
windows = 0
for start in range(first, n - window + 1, window):
    block = samples[start:start + window]
    windows += 1
    for i in range(apps):
        l = level(block, 300 + 100 * i)
        levels.append(l)
        if abs(l - expected) > 1:
            missing[i] += 1
            missingAfterFirst[i] += windows > 1
late = sum(1 for m in missing if m)
lateAfterFirst = sum(1 for m in missingAfterFirst if m)
print('%s round %s: %d apps, %d windows of 200 ms from the first sound at %.3f s; apps missing in some window: %d (%d after the first); worst app missing %.1f s; levels %.2f to %.2f dBFS (played %.2f); samples %.3f s for %.3f s of run' % (
    backend, rnd, apps, windows, first / rate, late, lateAfterFirst, max(missing) * 0.2, min(levels), max(levels), expected, n / rate, ended - started))
PY
}

for round in $(seq 1 "$rounds"); do
  for backend in $backends; do run "$backend" "$round"; done
done
