#!/usr/bin/env bash
# Side-by-side capture benchmark on a private audio server (48000 Hz null sink) while apps play.
# Two comparisons:
#
#   bench/capture_compare.sh                      audio-tap against the tools a user would pick
#                                                 instead: A = audio-tap (pulse protocol), B = parec,
#                                                 C = ffmpeg; on PipeWire also D = audio-tap on
#                                                 PipeWire's own protocol, E = pw-record
#   bench/capture_compare.sh BASELINE CANDIDATE   two builds of audio-tap (paths to the binaries),
#                                                 such as the last release against a change
#
#   ROUNDS=5 CAPTURE_SECONDS=30 AUDIO_TAP_BUILD_DIR=build bench/capture_compare.sh
#   AUDIO_TAP_SERVER=pipewire bench/capture_compare.sh      on PipeWire (default: pulseaudio)
#   SERVERS="pulseaudio pipewire" APPS="1 8" bench/capture_compare.sh old/audio-tap build/audio-tap
#
#   TOOLS="A D E" SERVERS=pipewire APPS="1 8" bench/capture_compare.sh   the two paths and pw-record
#
# Settings: TOOLS (the letters of the tools compared, in the first comparison: all by default),
# ROUNDS (3), CAPTURE_SECONDS (30), IDLE_SECONDS (5), SERVERS (AUDIO_TAP_SERVER, else pulseaudio: a list
# runs each in turn), APPS (1: how many apps play, each `paplay` of a steady tone of its own
# frequency, together at -6 dBFS; a list such as "1 8" runs each), AUDIO_TAP_BUILD_DIR (build:
# where capture_probe, and for the first comparison audio-tap, are built).
#
# Every capture runs on a fresh server of its own, with its own players: a long-lived server
# drifts (PipeWire's pulse server was seen to cost more with every capture made on it). Each
# round measures the captures in turn (A B C, or BASELINE CANDIDATE), so that the tools
# alternate within every round and share its noise; for each, a new server and its players
# start, the server is measured with only the players for IDLE_SECONDS (its baseline), then the
# capture captures CAPTURE_SECONDS after its first byte and is stopped with SIGTERM. Figures
# are medians over the rounds: client CPU (user + system of the capture process) and its
# voluntary context switches, the server's extra CPU (the CPU time of every server process
# during the capture - pulseaudio, or pipewire, pipewire-pulse and wireplumber - minus what
# they spent per second with only the players, on that same server), the total of the two,
# peak resident memory, private modified memory (Private_Dirty) and
# proportional set size at the end of the capture, time from spawn to the first byte of audio,
# and the median and 95th percentile of the intervals between reads of the capture's standard
# output. CPU counts the capture's whole run (start and stop included) against its
# CAPTURE_SECONDS of capture, not against the time to its first byte, which on PulseAudio waits
# for the null sink's next render and varies by a second or two with the players' latency. The
# first comparison gives CPU in seconds per 30 s of capture; the second in percent of one core,
# with the ratio CANDIDATE / BASELINE of the medians and the median of the rounds' own ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${AUDIO_TAP_BUILD_DIR:-build}
rounds=${ROUNDS:-3}
seconds=${CAPTURE_SECONDS:-30}
idle_seconds=${IDLE_SECONDS:-5}
servers=${SERVERS:-${AUDIO_TAP_SERVER:-pulseaudio}}
apps_list=${APPS:-1}

case $# in
  0) mode=tools ;;
  2) mode=builds ;;
  *) echo "usage: $0 [BASELINE_AUDIO_TAP CANDIDATE_AUDIO_TAP]" >&2; exit 2 ;;
esac
for count in $apps_list; do
  [[ $count =~ ^[1-9][0-9]?$ ]] || { echo "capture_compare: APPS must be numbers from 1 to 99, not '$count'" >&2; exit 2; }
done
for server in $servers; do
  case $server in pulseaudio|pipewire) ;; *) echo "capture_compare: a server is pulseaudio or pipewire, not '$server'" >&2; exit 2 ;; esac
done

cmake -S . -B "$build" >/dev/null
if [ "$mode" = tools ]; then
  cmake --build "$build" -j "$(nproc)" --target audio-tap capture_probe >/dev/null
  tap="$(cd "$build" && pwd)/audio-tap"
else
  cmake --build "$build" -j "$(nproc)" --target capture_probe >/dev/null
  for binary in "$1" "$2"; do
    if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then
      echo "capture_compare: $binary is not an executable file" >&2
      exit 2
    fi
  done
  baseline=$(realpath "$1")
  candidate=$(realpath "$2")
fi
probe="$build/bench/capture_probe"
# A file just written has dirty pages in the page cache, which a process that maps it counts as
# its own Private_Dirty: written out first, a fresh build is measured like an installed one.
sync

work=$(mktemp -d /tmp/audio-tap-bench.XXXXXX)
players=()
server_dir=""
stop_players() {
  # Each player is a process group of its own (the tone's loop and paplay).
  for p in "${players[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${players[@]}"; do wait "$p" 2>/dev/null || true; done
  players=()
}
cleanup() {
  stop_players
  [ -n "$server_dir" ] && { "$root/scripts/private-pulse" stop "$server_dir" || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The sounds: app i plays a steady tone of 440 + 110 * (i - 1) Hz, stereo 48000 Hz s16le, each
# at 1/N of -6 dBFS so that their sum stays at -6 dBFS. Ten seconds hold whole cycles of every
# such tone, so a file played over and over has no seam; the loop costs one `cat` per 10 s.
tone() {  # tone FREQUENCY APPS: the file's path
  local file="$work/tone-$1-$2.raw"
  [ -f "$file" ] || sox -D -n -t raw -r 48000 -e signed -b 16 -c 2 "$file" synth 10 sine "$1" vol "$(awk -v n="$2" 'BEGIN { print 0.5 / n }')"
  echo "$file"
}
start_players() {  # start_players N
  local i f file
  for i in $(seq 1 "$1"); do
    f=$((440 + 110 * (i - 1)))
    file=$(tone "$f" "$1")
    # shellcheck disable=SC2016  # the loop's own arguments, expanded by the inner shell
    setsid bash -c 'while cat "$1"; do :; done | exec paplay --raw --rate=48000 --channels=2 --format=s16le --client-name="tone $2 Hz"' \
      player "$file" "$f" </dev/null >/dev/null 2>&1 &
    players+=($!)
  done
  for _ in $(seq 1 200); do
    [ "$(pactl list short sink-inputs | wc -l)" -ge "$1" ] && return 0
    sleep 0.05
  done
  echo "capture_compare: the $1 players did not all start within 10 s" >&2
  exit 1
}

sink=private_null
tools=${TOOLS:-A B C D E}
set_commands() {  # set_commands SERVER: the captures compared on that server
  local all entry
  if [ "$mode" = tools ]; then
    # env runs each in its own process, so the figures are the capture's own.
    all=(
      "A audio-tap|env AUDIO_TAP_BACKEND=pulse $tap"
      "B parec|parec --format=s16le --rate=16000 --channels=1 --latency-msec=20 -d $sink.monitor"
      "C ffmpeg|ffmpeg -f pulse -i $sink.monitor -ac 1 -ar 16000 -f s16le -"
    )
    if [ "$1" = pipewire ]; then
      all+=(
        "D audio-tap native|env AUDIO_TAP_BACKEND=pipewire $tap"
        "E pw-record|pw-record --target $sink -P stream.capture.sink=true --rate 16000 --channels 1 --format s16 -"
      )
    fi
    commands=()
    for entry in "${all[@]}"; do
      if [[ " $tools " == *" ${entry%% *} "* ]]; then commands+=("$entry"); fi
    done
  else
    commands=(
      "baseline|$baseline"
      "candidate|$candidate"
    )
  fi
}
results="$work/results"
: >"$results"

# start_server SERVER APPS: a fresh server with APPS players; sets server_dir, server_pid,
# server_name.
start_server() {
  local kind=$1 apps=$2
  server_dir="$work/server-$kind-$apps-$((++servers_started))"
  AUDIO_TAP_SERVER=$kind "$root/scripts/private-pulse" start "$server_dir" 48000 >/dev/null
  # shellcheck disable=SC2046
  export $("$root/scripts/private-pulse" env "$server_dir")
  server_pid=$("$root/scripts/private-pulse" pid "$server_dir")
  if [ "$kind" = pipewire ]; then
    server_pid="$server_pid,$("$root/scripts/private-pulse" pid "$server_dir" pipewire)"
    server_pid="$server_pid,$("$root/scripts/private-pulse" pid "$server_dir" wireplumber)"
    server_name="PipeWire $(pipewire --version | sed -n 's/.*libpipewire \([0-9.]*\).*/\1/p' | head -1) (pipewire, pipewire-pulse, WirePlumber)"
  else
    server_name="PulseAudio $(pulseaudio --version | awk '{print $2}')"
  fi
  start_players "$apps"
}
stop_server() {
  stop_players
  "$root/scripts/private-pulse" stop "$server_dir"
  server_dir=""
}
servers_started=0

# run_case SERVER APPS: the rounds, each capture on a server of its own; lines into $results.
run_case() {
  local kind=$1 apps=$2 entry name line round
  set_commands "$kind"
  # One short untimed capture each, so that no tool pays for cold caches in round 1.
  start_server "$kind" "$apps"
  for entry in "${commands[@]}"; do
    # shellcheck disable=SC2086
    "$probe" --seconds 2 -- ${entry#*|} >/dev/null || true
  done
  stop_server

  echo
  echo "server: $server_name, a fresh one for every capture, null sink $sink at 48000 Hz; players: $apps paplay, tones from 440 Hz in 110 Hz steps"
  for entry in "${commands[@]}"; do echo "${entry%%|*}: ${entry#*|}"; done
  echo "rounds: $rounds, ${seconds} s of capture each, the server's baseline over ${idle_seconds} s before each"

  for round in $(seq 1 "$rounds"); do
    for entry in "${commands[@]}"; do
      name=${entry%%|*}
      start_server "$kind" "$apps"
      line=$("$probe" --idle "$idle_seconds" --server-pid "$server_pid")
      echo "$kind $apps idle:${name// /_} $round $line" >>"$results"
      # shellcheck disable=SC2086
      line=$("$probe" --seconds "$seconds" --server-pid "$server_pid" -- ${entry#*|})
      echo "$kind $apps ${name// /_} $round $line" >>"$results"
      echo "$kind, $apps apps, round $round ${name}: $line" >&2
      stop_server
    done
  done
}

for kind in $servers; do
  for apps in $apps_list; do run_case "$kind" "$apps"; done
done

awk -v seconds="$seconds" -v mode="$mode" '
  function value(key,   i, kv) {
    for (i = 5; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) return kv[2] + 0 }
    return 0
  }
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) { t = v[i] + 0; for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(tool, key, x) { values[c, tool, key] = values[c, tool, key] " " x }
  function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "n/a" }
  {
    c = $1 SUBSEP $2
    if (!(c in seen)) { seen[c] = 1; cases[++ncases] = c }
  }
  $3 ~ /^idle:/ { rate[c, $4, substr($3, 6)] = value("server_cpu_s") / value("window_s"); next }
  {
    tool = $3; round = $4; order[c, tool] = 1
    window = value("window_s")
    client = value("client_cpu_s"); server = value("server_cpu_s") - rate[c, round, tool] * window
    if (mode == "tools") {
      scale = 30 / seconds
      add(tool, "client", client * scale)
      add(tool, "server", server * scale)
      add(tool, "total", (client + server) * scale)
    } else {
      add(tool, "client", 100 * client / seconds)
      add(tool, "server", 100 * server / seconds)
      byround[c, tool, "client", round] = 100 * client / seconds
      byround[c, tool, "server", round] = 100 * server / seconds
      rounds[c, round] = 1
    }
    add(tool, "rss", value("peak_rss_kb") / 1024)
    add(tool, "dirty", value("private_dirty_kb"))
    add(tool, "pss", value("pss_kb"))
    add(tool, "switches", value("voluntary_switches") * 30 / seconds)
    add(tool, "first", value("first_byte_ms"))
    add(tool, "median", value("interval_median_ms"))
    add(tool, "p95", value("interval_p95_ms"))
  }
  # The median of the rounds own ratios candidate / baseline of one figure.
  function roundRatios(key,   r, list, b) {
    list = ""
    for (r = 1; ((c, r) in rounds); r++) {
      b = byround[c, "baseline", key, r]
      if (b > 0) list = list " " byround[c, "candidate", key, r] / b
    }
    return list == "" ? "n/a" : sprintf("%.2f", median(list))
  }
  function toolsTable(   n, tools, i, t, name, kind) {
    split(c, kind, SUBSEP)
    print ""
    print kind[1] ", " kind[2] " apps:"
    print "| tool | client CPU s | voluntary switches | server extra CPU s | total CPU s | peak RSS MB | Private_Dirty kB | PSS kB | first byte ms | read interval median ms | read interval p95 ms |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    n = split("A_audio-tap B_parec C_ffmpeg D_audio-tap_native E_pw-record", tools, " ")
    for (i = 1; i <= n; i++) {
      t = tools[i]; if (!((c, t) in order)) continue
      name = t; sub(/^[A-E]_/, "", name); gsub(/_/, " ", name)
      printf "| %s | %.3f | %.0f | %.3f | %.3f | %.1f | %.0f | %.0f | %.0f | %.1f | %.1f |\n", name, median(values[c, t, "client"]),
        median(values[c, t, "switches"]), median(values[c, t, "server"]), median(values[c, t, "total"]), median(values[c, t, "rss"]),
        median(values[c, t, "dirty"]), median(values[c, t, "pss"]), median(values[c, t, "first"]),
        median(values[c, t, "median"]), median(values[c, t, "p95"])
    }
    if (((c, "A_audio-tap") in order) && ((c, "B_parec") in order)) {
      printf "audio-tap / parec: total CPU %s, Private_Dirty %+.0f kB\n",
        ratio(median(values[c, "A_audio-tap", "total"]), median(values[c, "B_parec", "total"])),
        median(values[c, "A_audio-tap", "dirty"]) - median(values[c, "B_parec", "dirty"])
    }
  }
  function buildsRow(label, t, kind) {
    printf "| %s | %s | %s | %.2f | %.2f | %.1f | %.0f | %.0f | %.0f | %.1f |\n", kind[1], kind[2], label,
      median(values[c, t, "client"]), median(values[c, t, "server"]), median(values[c, t, "rss"]),
      median(values[c, t, "dirty"]), median(values[c, t, "switches"]), median(values[c, t, "first"]),
      median(values[c, t, "p95"])
  }
  function buildsRows(   kind, f, b, k, i) {
    split(c, kind, SUBSEP)
    buildsRow("baseline", "baseline", kind)
    buildsRow("candidate", "candidate", kind)
    split("client server rss dirty switches first p95", f, " ")
    for (i = 1; i <= 7; i++) { k = f[i]; b[k] = ratio(median(values[c, "candidate", k]), median(values[c, "baseline", k])) }
    printf "| %s | %s | candidate / baseline | %s (rounds: %s) | %s (rounds: %s) | %s | %s | %s | %s | %s |\n", kind[1], kind[2],
      b["client"], roundRatios("client"), b["server"], roundRatios("server"), b["rss"], b["dirty"], b["switches"],
      b["first"], b["p95"]
  }
  END {
    if (mode == "tools") {
      for (i = 1; i <= ncases; i++) { c = cases[i]; toolsTable() }
      print ""
      print "medians over the rounds; CPU and switches per 30 s of capture; Private_Dirty and PSS at its end"
      exit
    }
    print ""
    print "| server | apps | build | client CPU % | server extra CPU % | peak RSS MB | Private_Dirty kB | voluntary switches | first byte ms | read interval p95 ms |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= ncases; i++) { c = cases[i]; buildsRows() }
    print ""
    print "medians over the rounds; CPU over each capture process whole run, in % of one core for CAPTURE_SECONDS; switches per 30 s;"
    print "Private_Dirty at the end of the capture; ratios of the medians, and in brackets the median of the rounds own ratios"
  }' "$results"
echo
echo "raw results (server, apps, tool, round, figures):"
cat "$results"
