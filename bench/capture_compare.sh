#!/usr/bin/env bash
# Side-by-side capture benchmark: audio-tap against the tools a user would pick instead,
# on one private audio server (48000 Hz null sink) with one sound playing throughout.
#
#   bench/capture_compare.sh            3 rounds of 30 s captures (about 6 minutes)
#   ROUNDS=5 CAPTURE_SECONDS=30 AUDIO_TAP_BUILD_DIR=build bench/capture_compare.sh
#   AUDIO_TAP_SERVER=pipewire bench/capture_compare.sh      on PipeWire (default: pulseaudio)
#
# Each round measures, in this order: the server with only the player (baseline), then
# A = audio-tap, B = parec, C = ffmpeg, each capturing CAPTURE_SECONDS after its first byte
# and then stopped with SIGTERM. Figures are medians over the rounds, per 30 s of capture:
# client CPU (user + system of the capture process) and its voluntary context switches, the
# server's extra CPU (its CPU time during the capture minus what it spends per second with
# only the player), peak resident memory, private modified memory (Private_Dirty) and
# proportional set size at the end of the capture, time from spawn to the first byte of audio, and the median and 95th percentile of
# the intervals between reads of the capture's standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${AUDIO_TAP_BUILD_DIR:-build}
rounds=${ROUNDS:-3}
seconds=${CAPTURE_SECONDS:-30}

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target audio-tap capture_probe >/dev/null
probe="$build/bench/capture_probe"
tap="$(cd "$build" && pwd)/audio-tap"

work=$(mktemp -d /tmp/audio-tap-bench.XXXXXX)
player=""
cleanup() {
  [ -n "$player" ] && kill "$player" 2>/dev/null || true
  "$root/scripts/private-pulse" stop "$work/server" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/private-pulse" start "$work/server" 48000 >/dev/null
# shellcheck disable=SC2046
export $("$root/scripts/private-pulse" env "$work/server")
server_pid=$("$root/scripts/private-pulse" pid "$work/server")
kind=$("$root/scripts/private-pulse" kind "$work/server")
if [ "$kind" = pipewire ]; then
  server_pid="$server_pid,$("$root/scripts/private-pulse" pid "$work/server" pipewire)"
  server_name="PipeWire $(pipewire --version | sed -n 's/.*libpipewire \([0-9.]*\).*/\1/p' | head -1) (pipewire-pulse, WirePlumber)"
else
  server_name="PulseAudio $(pulseaudio --version | awk '{print $2}')"
fi
sink=private_null

# The sound: a 440 Hz tone at -6 dBFS, stereo 48000 Hz, longer than the whole benchmark.
total=$(( (rounds * 4 + 2) * (seconds + 15) ))
(sox -D -n -t raw -r 48000 -e signed -b 16 -c 2 - synth "$total" sine 440 vol 0.5 |
  pacat --raw --rate=48000 --channels=2 --format=s16le) &
player=$!
for _ in $(seq 1 200); do
  [ -n "$(pactl list short sink-inputs)" ] && break
  sleep 0.05
done

commands=(
  "A audio-tap|$tap"
  "B parec|parec --format=s16le --rate=16000 --channels=1 --latency-msec=20 -d $sink.monitor"
  "C ffmpeg|ffmpeg -f pulse -i $sink.monitor -ac 1 -ar 16000 -f s16le -"
)
echo "server: $server_name, null sink $sink at 48000 Hz; player: pacat, 440 Hz tone"
for entry in "${commands[@]}"; do echo "${entry%%|*}: ${entry#*|}"; done
echo "rounds: $rounds, ${seconds} s of capture each"

results="$work/results"
: >"$results"
# One short untimed capture each, so that no tool pays for cold caches in round 1.
for entry in "${commands[@]}"; do
  # shellcheck disable=SC2086
  "$probe" --seconds 2 -- ${entry#*|} >/dev/null || true
done
for round in $(seq 1 "$rounds"); do
  line=$("$probe" --idle "$seconds" --server-pid "$server_pid")
  echo "baseline $round $line" >>"$results"
  for entry in "${commands[@]}"; do
    name=${entry%%|*}
    # shellcheck disable=SC2086
    line=$("$probe" --seconds "$seconds" --server-pid "$server_pid" -- ${entry#*|})
    echo "${name// /_} $round $line" >>"$results"
    echo "round $round ${name}: $line" >&2
  done
done

awk -v seconds="$seconds" '
  function value(key,   i, kv) {
    for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) return kv[2] + 0 }
    return 0
  }
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) { t = v[i] + 0; for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(tool, key, x) { values[tool, key] = values[tool, key] " " x }
  $1 == "baseline" { rate[$2] = value("server_cpu_s") / value("window_s"); next }
  {
    tool = $1; round = $2; order[tool] = 1
    scale = 30 / seconds
    add(tool, "client", value("client_cpu_s") * scale)
    add(tool, "server", (value("server_cpu_s") - rate[round] * value("window_s")) * scale)
    add(tool, "rss", value("peak_rss_kb") / 1024)
    add(tool, "dirty", value("private_dirty_kb"))
    add(tool, "pss", value("pss_kb"))
    add(tool, "switches", value("voluntary_switches") * scale)
    add(tool, "first", value("first_byte_ms"))
    add(tool, "median", value("interval_median_ms"))
    add(tool, "p95", value("interval_p95_ms"))
  }
  END {
    print ""
    print "| tool | client CPU s | voluntary switches | server extra CPU s | peak RSS MB | Private_Dirty kB | PSS kB | first byte ms | read interval median ms | read interval p95 ms |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    n = split("A_audio-tap B_parec C_ffmpeg", tools, " ")
    for (i = 1; i <= n; i++) {
      t = tools[i]; if (!(t in order)) continue
      name = t; sub(/^[A-C]_/, "", name)
      printf "| %s | %.3f | %.0f | %.3f | %.1f | %.0f | %.0f | %.0f | %.1f | %.1f |\n", name, median(values[t, "client"]),
        median(values[t, "switches"]), median(values[t, "server"]), median(values[t, "rss"]),
        median(values[t, "dirty"]), median(values[t, "pss"]), median(values[t, "first"]),
        median(values[t, "median"]), median(values[t, "p95"])
    }
    print ""
    print "medians over the rounds; CPU and switches per 30 s of capture; Private_Dirty and PSS at its end"
  }' "$results"
echo
echo "raw results:"
cat "$results"
