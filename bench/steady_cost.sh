#!/usr/bin/env bash
# What a capture costs once it runs, with apps playing: the client's and the server's CPU over a
# steady window, read from the scheduler's own nanosecond counts (/proc/PID/task/*/schedstat)
# of every thread, and the client's voluntary and involuntary context switches.
# capture_compare.sh measures whole runs (start and stop included) with /usr/bin/time and the
# server's ticks; this one leaves setup out and resolves the small differences a change to the
# per-fragment path makes.
#
#   bench/steady_cost.sh                          audio-tap (build/audio-tap) against parec
#   bench/steady_cost.sh OLD/audio-tap NEW/audio-tap   two builds, and the peer beside them
#   ROUNDS=6 WINDOW_SECONDS=10 bench/steady_cost.sh
#   AUDIO_TAP_SERVER=pipewire APPS=8 bench/steady_cost.sh   on PipeWire, against pw-record
#   AUDIO_TAP_SERVER=pipewire APPS="1 8" bench/steady_cost.sh   one app and eight, side by side
#
# Settings: AUDIO_TAP_SERVER (pulseaudio, or pipewire: pipewire, pipewire-pulse and
# WirePlumber count as the server), AUDIO_TAP_BACKEND (how audio-tap reaches it: pulse on
# PulseAudio, pipewire by default on PipeWire), APPS (1: players at once; a list such as "1 8"
# runs every tool once for each, all at the same time), ROUNDS, WINDOW_SECONDS.
#
# Every capture runs on a fresh server of its own with players of its own (each a steady 440 Hz
# tone, stereo 48000 Hz, paplay). In every round the tools run at the same time, each on its
# server, so that whatever else the machine does in a window falls on all of them alike (a
# shared machine's cost per wake-up changes by a quarter from one minute to the next, more than
# the differences measured here). For each server: its CPU with the players alone over one
# window (the baseline before); then the captures start, in an order that turns every round,
# and 2 s later their window opens; 2 s after they have gone, the server's CPU over one more
# window (the baseline after). The server's extra is its CPU in the capture's window less the
# mean of its two baselines. Printed per capture, in seconds of CPU per 30 s: the server's
# extra, the client's, and their total; then the medians, each build's median total over the
# peer's, and the median of the per-round differences in total (the build less the peer, both
# measured over the same seconds); with more than one number of apps, each tool's median total
# at each number over its total at the first. The peer records as audio-tap's output goes: s16 mono
# 16 kHz (parec in 20 ms fragments from the output's monitor; pw-record from the output).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-6}
window=${WINDOW_SECONDS:-10}
apps=${APPS:-1}
for count in $apps; do
  [[ $count =~ ^[1-9][0-9]*$ ]] || { echo "steady_cost: APPS is a list of counts, not '$apps'" >&2; exit 2; }
done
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
declare -A server_dir=() servers=() group=() client=() names=()
players=""
stop_captures() {  # and wait until they have gone: 10 s, then they are killed
  local tool tries
  for tool in "${!group[@]}"; do kill -TERM -- "-${group[$tool]}" 2>/dev/null || true; done
  for tool in "${!group[@]}"; do
    tries=0
    while kill -0 -- "-${group[$tool]}" 2>/dev/null && [ $((tries += 1)) -le 100 ]; do sleep 0.1; done
    kill -KILL -- "-${group[$tool]}" 2>/dev/null || true
  done
  group=()
}
stop_servers() {
  local p dir
  for p in $players; do kill -TERM -- "-$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  players=""
  for dir in "${server_dir[@]}"; do scripts/private-pulse stop "$dir" || true; done
  server_dir=()
}
cleanup() {
  stop_captures
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
tone="$work/tone.raw"
sox -D -n -t raw -r 48000 -e signed -b 16 -c 2 "$tone" synth 10 sine 440 vol 0.5

cpu_ns() {  # every thread's run time of every process named, in nanoseconds (no process started)
  local sum=0 file pid ns rest
  for pid in "$@"; do
    for file in /proc/"$pid"/task/*/schedstat; do
      read -r ns rest <"$file" 2>/dev/null || ns=0
      sum=$((sum + ns))
    done
  done
  echo "$sum"
}
switches() {  # voluntary or nonvoluntary context switches of every thread
  local sum=0 file key value
  for file in /proc/"$1"/task/*/status; do
    while read -r key value; do
      [ "$key" = "$2_ctxt_switches:" ] && sum=$((sum + value))
    done <"$file" 2>/dev/null || true
  done
  echo "$sum"
}
snapshot() {  # NAME: every server's CPU now, into NAME[tool]
  local -n into=$1
  local tool
  # shellcheck disable=SC2086,SC2034,SC2004  # a list of pids; into names the caller's array by its keys
  for tool in "${tools[@]}"; do into[$tool]=$(cpu_ns ${servers[$tool]}); done
}

# A tool is named NAME@APPS: what runs, and how many players its server has.
tools=()
for count in $apps; do
  for i in "${!builds[@]}"; do tools+=("audio-tap$((i + 1))@$count"); done
  tools+=("$peer@$count")
done
results="$work/results"
for round in $(seq 1 "$rounds"); do
  for tool in "${tools[@]}"; do
    # A folder of its own for every server: one that is still going away never shares a socket path.
    dir="$work/server-$round-$tool"
    AUDIO_TAP_SERVER=$kind scripts/private-pulse start "$dir" 48000 >/dev/null
    server_dir[$tool]=$dir
    servers[$tool]=$(scripts/private-pulse pid "$dir")
    if [ "$kind" = pipewire ]; then
      servers[$tool]="${servers[$tool]} $(scripts/private-pulse pid "$dir" pipewire) $(scripts/private-pulse pid "$dir" wireplumber)"
    fi
    for _ in $(seq 1 "${tool#*@}"); do
      # shellcheck disable=SC2016,SC2046  # expanded by the inner shell; a list of KEY=VALUE
      setsid env $(scripts/private-pulse env "$dir") bash -c \
        'while cat "$1"; do :; done | exec paplay --raw --rate=48000 --channels=2 --format=s16le' player "$tone" \
        </dev/null >/dev/null 2>&1 &
      players="$players $!"
    done
  done
  sleep 2
  declare -A before0=() before1=() s0=() s1=() after0=() after1=() c0=() c1=() v0=() v1=() n0=() n1=()
  snapshot before0; sleep "$window"; snapshot before1

  # The order of the starts turns with the round, so that no tool is always the first.
  order=()
  for i in "${!tools[@]}"; do order+=("${tools[(i + round) % ${#tools[@]}]}"); done
  for tool in "${order[@]}"; do
    environment=$(scripts/private-pulse env "${server_dir[$tool]}")
    if [ "${tool%@*}" = parec ]; then
      name=parec
      # shellcheck disable=SC2086
      setsid env $environment bash -c \
        'parec --format=s16le --rate=16000 --channels=1 --latency-msec=20 -d private_null.monitor | cat >/dev/null' \
        </dev/null >/dev/null 2>&1 &
    elif [ "${tool%@*}" = pw-record ]; then
      name=pw-record
      # shellcheck disable=SC2086
      setsid env $environment bash -c \
        'pw-record --target private_null -P stream.capture.sink=true --rate 16000 --channels 1 --format s16 - | cat >/dev/null' \
        </dev/null >/dev/null 2>&1 &
    else
      index=${tool%@*}
      binary=${builds[${index#audio-tap} - 1]}
      name=$(basename "$binary")
      # shellcheck disable=SC2016,SC2086
      setsid env $environment bash -c 'sleep 100000 | AUDIO_TAP_BACKEND="$2" "$1" 2>/dev/null | cat >/dev/null' \
        capture "$binary" "$backend" </dev/null >/dev/null 2>&1 &
    fi
    group[$tool]=$!
    names[$tool]=$name
  done
  sleep 2
  for tool in "${tools[@]}"; do
    client[$tool]=$(pgrep -g "${group[$tool]}" -x "${names[$tool]}" | head -1) ||
      { echo "steady_cost: $tool did not start" >&2; exit 1; }
  done
  snapshot s0
  for tool in "${tools[@]}"; do
    c0[$tool]=$(cpu_ns "${client[$tool]}"); v0[$tool]=$(switches "${client[$tool]}" voluntary)
    n0[$tool]=$(switches "${client[$tool]}" nonvoluntary)
  done
  sleep "$window"
  snapshot s1
  for tool in "${tools[@]}"; do
    c1[$tool]=$(cpu_ns "${client[$tool]}"); v1[$tool]=$(switches "${client[$tool]}" voluntary)
    n1[$tool]=$(switches "${client[$tool]}" nonvoluntary)
  done
  stop_captures
  sleep 2
  snapshot after0; sleep "$window"; snapshot after1

  for tool in "${tools[@]}"; do
    awk -v round="$round" -v tool="$tool" -v window="$window" -v server=$((s1[$tool] - s0[$tool])) \
      -v before=$((before1[$tool] - before0[$tool])) -v after=$((after1[$tool] - after0[$tool])) \
      -v client=$((c1[$tool] - c0[$tool])) -v vol=$((v1[$tool] - v0[$tool])) -v invol=$((n1[$tool] - n0[$tool])) 'BEGIN {
        k = 30 / window / 1e9; extra = (server - (before + after) / 2) * k
        printf "%s %s %.3f %.3f %.3f %d %d %.3f %.3f\n", round, tool, extra, client * k, extra + client * k,
          vol * 30 / window, invol * 30 / window, before * k, after * k }' |
      tee -a "$results" |
      awk '{ printf "round %s %-10s server extra %s  client %s  total %s s/30 s  client switches %s + %s involuntary  (server alone %s, %s)\n", $1, $2, $3, $4, $5, $6, $7, $8, $9 }'
  done
  stop_servers
done

echo
echo "server: $kind, players per server: $apps; audio-tap over AUDIO_TAP_BACKEND=$backend"
awk '
  function median(list,   n, i, j, t, a) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { extra[$2] = extra[$2] " " $3; client[$2] = client[$2] " " $4; total[$2] = total[$2] " " $5; seen[$2] = 1
    round_total[$1, $2] = $5 }
  END {
    for (t in seen) printf "median %-14s server extra %.3f  client %.3f  total %.3f s/30 s\n", t, median(extra[t]), median(client[t]), median(total[t])
    for (t in seen) {
      split(t, part, "@"); p = peer "@" part[2]
      if (part[1] == peer || !(p in seen)) continue
      printf "%s / %s: total CPU %.2f\n", t, p, median(total[t]) / median(total[p])
      list = ""; below = 0; n = 0
      for (r in round_total) {
        split(r, key, SUBSEP)
        if (key[2] != t || !((key[1], p) in round_total)) continue
        d = round_total[r] - round_total[key[1], p]; list = list " " d; n++; if (d <= 0) below++
      }
      printf "%s less %s, per round: median %+.3f s/30 s, at or under the peer in %d of %d rounds\n", t, p, median(list), below, n
    }
    n = split(counts, count, " ")
    if (n > 1) for (t in seen) {
      split(t, part, "@"); first = part[1] "@" count[1]
      if (part[2] == count[1] || !(first in seen)) continue
      printf "%s / %s: total CPU %.2f\n", t, first, median(total[t]) / median(total[first])
    }
  }' peer="$peer" counts="$apps" "$results"
