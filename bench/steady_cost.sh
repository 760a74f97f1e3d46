#!/usr/bin/env bash
# What a capture costs once it runs, with apps playing: the client's and the server's CPU over a
# steady window, read from the scheduler's own nanosecond counts (/proc/PID/task/*/schedstat)
# of every thread, and the client's voluntary and involuntary context switches. capture_compare.sh measures whole runs (start and stop included) with
# /usr/bin/time and the server's ticks; this one leaves setup out and resolves the small
# differences a change to the per-fragment path makes.
#
#   bench/steady_cost.sh                          audio-tap (build/audio-tap) against parec
#   bench/steady_cost.sh OLD/audio-tap NEW/audio-tap   two builds, and the peer beside them
#   ROUNDS=6 WINDOW_SECONDS=10 bench/steady_cost.sh
#   AUDIO_TAP_SERVER=pipewire APPS=8 bench/steady_cost.sh   on PipeWire, against pw-record
#
# Settings: AUDIO_TAP_SERVER (pulseaudio, or pipewire: pipewire, pipewire-pulse and
# WirePlumber count as the server), AUDIO_TAP_BACKEND (how audio-tap reaches it: pulse on
# PulseAudio, pipewire by default on PipeWire), APPS (1: players at once), ROUNDS, WINDOW_SECONDS.
#
# Every capture runs on a fresh server of its own with players of its own (each a steady 440 Hz
# tone, stereo 48000 Hz, paplay); the captures alternate within every round. For each: the
# server's CPU with the players alone over 5 s (its baseline), then the capture starts, and
# after 2 s the window opens. Printed per capture, in seconds of CPU per 30 s: the server's
# extra (its CPU in the window less the baseline), the client's, and their total; then the
# medians, and each build's median total over the peer's. The peer records as audio-tap's
# output goes: s16 mono 16 kHz (parec in 20 ms fragments from the output's monitor; pw-record
# from the output).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-6}
window=${WINDOW_SECONDS:-10}
apps=${APPS:-1}
kind=${AUDIO_TAP_SERVER:-pulseaudio}
case $kind in
  pulseaudio) peer=parec; backend=${AUDIO_TAP_BACKEND:-pulse} ;;
  pipewire) peer=pw-record; backend=${AUDIO_TAP_BACKEND:-pipewire} ;;
  *) echo "steady_cost: AUDIO_TAP_SERVER is pulseaudio or pipewire, not '$kind'" >&2; exit 2 ;;
esac
case $# in
  0) cmake --build build -j "$(nproc)" --target audio-tap >/dev/null; builds=("$(pwd)/build/audio-tap") ;;
  2) builds=("$(realpath "$1")" "$(realpath "$2")") ;;
  *) echo "usage: $0 [OLD_AUDIO_TAP NEW_AUDIO_TAP]" >&2; exit 2 ;;
esac
for binary in "${builds[@]}"; do
  [ -x "$binary" ] || { echo "steady_cost: $binary is not an executable file" >&2; exit 2; }
done

work=$(mktemp -d /tmp/audio-tap-steady.XXXXXX)
server_dir=""
group=""
players=""
cleanup() {
  [ -n "$group" ] && kill -TERM -- "-$group" 2>/dev/null
  for p in $players; do kill -TERM -- "-$p" 2>/dev/null; done
  wait 2>/dev/null || true
  [ -n "$server_dir" ] && { scripts/private-pulse stop "$server_dir" || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
tone="$work/tone.raw"
sox -D -n -t raw -r 48000 -e signed -b 16 -c 2 "$tone" synth 10 sine 440 vol 0.5

cpu_ns() {  # every thread's run time of every process named, in nanoseconds
  local sum=0 file pid
  for pid in "$@"; do
    for file in /proc/"$pid"/task/*/schedstat; do sum=$((sum + $(awk '{ print $1 }' "$file" 2>/dev/null || echo 0))); done
  done
  echo "$sum"
}
switches() {  # voluntary or nonvoluntary context switches of every thread
  local sum=0 file
  for file in /proc/"$1"/task/*/status; do sum=$((sum + $(awk -v key="$2_ctxt_switches:" '$1 == key { print $2 }' "$file" 2>/dev/null || echo 0))); done
  echo "$sum"
}

tools=()
for i in "${!builds[@]}"; do tools+=("audio-tap$((i + 1))"); done
tools+=("$peer")
results="$work/results"
for round in $(seq 1 "$rounds"); do
  for tool in "${tools[@]}"; do
    # A folder of its own for every server: one that is still going away never shares a socket path.
    server_dir="$work/server-$round-$tool"
    AUDIO_TAP_SERVER=$kind scripts/private-pulse start "$server_dir" 48000 >/dev/null
    export $(scripts/private-pulse env "$server_dir" | xargs)
    server=$(scripts/private-pulse pid "$server_dir")
    if [ "$kind" = pipewire ]; then
      server="$server $(scripts/private-pulse pid "$server_dir" pipewire) $(scripts/private-pulse pid "$server_dir" wireplumber)"
    fi
    for _ in $(seq 1 "$apps"); do
      # shellcheck disable=SC2016  # expanded by the inner shell
      setsid bash -c 'while cat "$1"; do :; done | exec paplay --raw --rate=48000 --channels=2 --format=s16le' player "$tone" \
        </dev/null >/dev/null 2>&1 &
      players="$players $!"
    done
    sleep 1
    # shellcheck disable=SC2086  # a list of pids
    base0=$(cpu_ns $server); sleep 5; base1=$(cpu_ns $server)
    if [ "$tool" = parec ]; then
      name=parec
      setsid bash -c 'parec --format=s16le --rate=16000 --channels=1 --latency-msec=20 -d private_null.monitor | cat >/dev/null' \
        </dev/null >/dev/null 2>&1 &
    elif [ "$tool" = pw-record ]; then
      name=pw-record
      setsid bash -c 'pw-record --target private_null -P stream.capture.sink=true --rate 16000 --channels 1 --format s16 - | cat >/dev/null' \
        </dev/null >/dev/null 2>&1 &
    else
      binary=${builds[${tool#audio-tap} - 1]}
      name=$(basename "$binary")
      # shellcheck disable=SC2016
      setsid bash -c 'sleep 100000 | AUDIO_TAP_BACKEND="$2" "$1" 2>/dev/null | cat >/dev/null' capture "$binary" "$backend" \
        </dev/null >/dev/null 2>&1 &
    fi
    group=$!
    sleep 2
    client=$(pgrep -g "$group" -x "$name" | head -1)
    [ -n "$client" ] || { echo "steady_cost: $tool did not start" >&2; exit 1; }
    # shellcheck disable=SC2086
    s0=$(cpu_ns $server); c0=$(cpu_ns "$client"); v0=$(switches "$client" voluntary); n0=$(switches "$client" nonvoluntary)
    sleep "$window"
    # shellcheck disable=SC2086
    s1=$(cpu_ns $server); c1=$(cpu_ns "$client"); v1=$(switches "$client" voluntary); n1=$(switches "$client" nonvoluntary)
    awk -v round="$round" -v tool="$tool" -v window="$window" -v base=$((base1 - base0)) -v server=$((s1 - s0)) \
      -v client=$((c1 - c0)) -v vol=$((v1 - v0)) -v invol=$((n1 - n0)) 'BEGIN {
        k = 30 / window / 1e9; extra = (server - base * window / 5) * k
        printf "%s %s %.3f %.3f %.3f %d %d\n", round, tool, extra, client * k, extra + client * k, vol * 30 / window, invol * 30 / window }' |
      tee -a "$results" | awk '{ printf "round %s %-10s server extra %s  client %s  total %s s/30 s  client switches %s + %s involuntary\n", $1, $2, $3, $4, $5, $6, $7 }'
    kill -TERM -- "-$group" 2>/dev/null
    for p in $players; do kill -TERM -- "-$p" 2>/dev/null; done
    wait 2>/dev/null || true
    group=""; players=""
    scripts/private-pulse stop "$server_dir"
    server_dir=""
  done
done

echo
echo "server: $kind, $apps app(s) playing; audio-tap over AUDIO_TAP_BACKEND=$backend"
awk '
  function median(list,   n, i, j, t, a) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { extra[$2] = extra[$2] " " $3; client[$2] = client[$2] " " $4; total[$2] = total[$2] " " $5; seen[$2] = 1 }
  END {
    for (t in seen) printf "median %-10s server extra %.3f  client %.3f  total %.3f s/30 s\n", t, median(extra[t]), median(client[t]), median(total[t])
    for (t in seen) if (t != peer) printf "%s / %s: total CPU %.2f\n", t, peer, median(total[t]) / median(total[peer])
  }' peer="$peer" "$results"
