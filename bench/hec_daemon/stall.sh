#!/usr/bin/env bash
# The Splunk HEC output against a collector that accepts connections and
# never answers (a collector outage as a user meets it), with the real
# daemon: what the stall costs in memory and threads, whether every line
# arrives once the collector comes back, and whether a second output keeps
# its rate meanwhile.
#
#   bench/hec_daemon/stall.sh [build-dir] [work-dir]
#   ONLY=long|many|rate|sigterm|deleted|deleted-stop bench/hec_daemon/stall.sh ...   # one part alone
#
# long: 40 files x 100 lines of 64 KiB; many: 2,000 files x 200 lines of
# 1 KiB (LONG_FILES, LONG_LINES, MANY_FILES, MANY_LINES change them). Each
# runs STALL_S seconds (20) against the silent collector, reading the
# daemon's RSS, threads and budget gauge every half second, then the
# silent collector gives way to a counting one and the part waits until
# every line arrived (at most 300 s). The output's budget is 64 MiB.
# rate: one file (RATE_REPEAT copies of RATE_LINES lines of the shared
# generator, 4 x 1M) into the devnull output, alone, then while RATE_FILES files (400) of
# 500 lines of 1 KiB wait on the stalled HEC output: the devnull file's
# reading rate (from "file_input_read_bytes") both ways.
# sigterm: SIGTERM while the peer never answers, for HEC and Elasticsearch
# (default engine) at 440 and 2,000 files (SIGTERM_FILES) of 200 lines of
# 1 KiB: the time from the signal to the exit, its exit code and the most
# threads (100 ms samples) during the stop; then the daemon starts again on
# the same data folder with a healthy peer, and the part waits until every
# line was posted (at most 300 s).
# deleted: 400 files (DELETED_FILES) parked at the silent HEC or
# Elasticsearch peer are deleted: the most threads over the 15 s after,
# then the peer heals and every line must arrive; then SIGTERM as above.
# deleted-stop: the same, but SIGTERM 5 s after the deletion, the peer still silent:
# the time to exit and the files told lost (a deleted file is held open
# only by the daemon: nothing reads it after the stop).
#
# Needs curl and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
# shellcheck source=stall_common.sh
. "$repo/bench/hec_daemon/stall_common.sh"
stall_setup "${1:-${BUILD_DIR:-$repo/build}}" "${2:-${TMPDIR:-/tmp}/quorvand-hec-stall-bench}"
[ -x "$collector" ] || { echo "no collector at $collector" >&2; exit 1; }

# A port below the ephemeral range (see low_port).
cport=$(low_port)
mport=$(free_port)
silent_pid=""
collector_pid=""
daemon_pid=""
cleanup() {
  for p in "$daemon_pid" "$collector_pid" "$silent_pid"; do
    [ -n "$p" ] && kill -TERM "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT

# Accepts every connection on cport, reads what comes and never answers.
start_silent() {
  silent_peer "$cport" 1
  silent_pid=$silent_peer_pid
}
stop_silent() {
  kill -KILL "$silent_pid" 2>/dev/null || true
  wait "$silent_pid" 2>/dev/null || true
  silent_pid=""
}
start_collector() {
  start_listening collector "$work/collector.txt" "$collector" --port "$cport" --count --token bench
  collector_pid=$listening_pid
}
stop_collector() {
  kill -TERM "$collector_pid" 2>/dev/null || true
  wait "$collector_pid" 2>/dev/null || true
  collector_pid=""
}
collected() { awk -F'events=' '/^requests=/ { split($2, a, " "); s += a[1] } END { print s + 0 }' "$work/collector.txt"; }

# start_daemon LOGS [EXTRA-CONF]
start_daemon() {
  rm -rf "$work/conf" "$work/data"
  mkdir -p "$work/conf" "$work/data"
  start_stall_daemon "defaultOutput = splunk

[output.splunk]
url = http://127.0.0.1:$cport/services/collector/event/1.0
token = bench" "$1" 30s "${2:-}"
}
stop_daemon() {
  kill -TERM "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}

# stall NAME FILES LINES SIZE: the part described above.
stall() {
  local name=$1 files=$2 lines=$3 size=$4
  local logs="$work/$name"
  make_files "$logs" "$files" "$lines" "$size"
  local total=$((files * lines))
  : >"$work/collector.txt"
  start_silent
  start_daemon "$logs"
  local until=$(($(date +%s) + stall_s)) rss=0 thr=0 budget=0 r t b
  while [ "$(date +%s)" -lt "$until" ]; do
    r=$(rss_kb "$daemon_pid"); t=$(threads "$daemon_pid"); b=$(series splunk_output_budget_used_bytes)
    [ "$r" -gt "$rss" ] && rss=$r
    [ "$t" -gt "$thr" ] && thr=$t
    [ "$b" -gt "$budget" ] && budget=$b
    sleep 0.5
  done
  local end_rss end_thr
  end_rss=$(rss_kb "$daemon_pid"); end_thr=$(threads "$daemon_pid")
  stop_silent
  start_collector
  local healed_s t0
  healed_s=$(date +%s); t0=$(now)
  local n
  while :; do
    n=$(series splunk_post_events_count_sum)
    [ "$n" -ge "$total" ] && break
    [ "$(($(date +%s) - healed_s))" -gt 300 ] && { echo "not every line arrived within 300 s" >&2; break; }
    sleep 0.5
  done
  local done_s
  done_s=$(calc "$(now) - $t0")
  stop_daemon
  stop_collector
  printf '== %s: %d files x %d lines of %d bytes, %d s against a collector that never answers\n' \
    "$name" "$files" "$lines" "$size" "$stall_s"
  printf 'RSS MiB: max %.1f, at the end %.1f (budget 64 MiB)\n' "$(calc "$rss / 1024")" "$(calc "$end_rss / 1024")"
  printf 'threads: max %d, at the end %d\n' "$thr" "$end_thr"
  printf 'budget bytes, max: %d\n' "$budget"
  printf 'after the collector came back: %d events posted in %.1f s, the collector counted %d of %d lines\n' \
    "$n" "$done_s" "$(collected)" "$total"
  rm -rf "$logs"
}

# read_rate LOGS FILE: seconds from when FILE (copied into LOGS) starts
# being read until all of it was read, as file_input_read_bytes tells.
read_rate() {
  local logs=$1 src=$2 size base t0 n
  size=$(stat -c %s "$src")
  base=$(series file_input_read_bytes)
  cp "$src" "$logs/zz-devnull.log.tmp"
  mv "$logs/zz-devnull.log.tmp" "$logs/devnull/zz.log"
  while [ "$(series file_input_read_bytes)" -le "$base" ]; do sleep 0.005; done
  t0=$(now)
  while :; do
    n=$(series file_input_read_bytes)
    [ "$((n - base))" -ge "$size" ] && break
    sleep 0.005
  done
  calc "($(now) - $t0)"
}

rate() {
  local files=${RATE_FILES:-400}
  local logs="$work/rate"
  local one src="$work/rate-source.log"
  one=$(workload_file "$work" "${RATE_LINES:-1000000}")
  # RATE_REPEAT copies of it one after another (4): long enough a read that
  # the half-second readings of the metric do not make the rate.
  rm -f "$src"
  for _ in $(seq 1 "${RATE_REPEAT:-4}"); do cat "$one" >>"$src"; done
  local mb
  mb=$(calc "$(stat -c %s "$src") / 1000000")
  local extra="
[input.files::devnull]
path = $logs/devnull
glob = *.log
walkingInterval = 1s
output = devnull
"
  # Alone.
  mkdir -p "$logs/hec" "$logs/devnull"
  start_silent
  start_daemon "$logs/hec" "$extra"
  sleep 2
  local alone
  alone=$(read_rate "$logs" "$src")
  stop_daemon
  rm -rf "$logs/devnull"/*
  # Beside the stalled HEC output.
  make_files "$logs/hec" "$files" 500 1024
  start_daemon "$logs/hec" "$extra"
  local last=-1 cur
  # The HEC files read until the stall holds them.
  for _ in $(seq 1 120); do
    cur=$(series file_input_read_bytes)
    [ "$cur" = "$last" ] && break
    last=$cur
    sleep 1
  done
  local thr
  thr=$(threads "$daemon_pid")
  local beside
  beside=$(read_rate "$logs" "$src")
  stop_daemon
  stop_silent
  printf '== rate: %.0f MB into devnull, alone and beside %d files on the stalled HEC output (%d threads then)\n' \
    "$mb" "$files" "$thr"
  printf 'alone: %.2f s, %.0f MB/s; beside the stall: %.2f s, %.0f MB/s (%.0f %% of alone)\n' \
    "$alone" "$(calc "$mb / $alone")" "$beside" "$(calc "$mb / $beside")" "$(calc "100 * $alone / $beside")"
  rm -rf "$logs"
}

# The Elasticsearch server that counts (es_bulk_server), on cport.
start_es() {
  start_listening "bulk server" "$work/es.txt" "$build/tests/es_bulk_server" --port "$cport" --count
  collector_pid=$listening_pid
}

# start_peer_daemon OUTPUT LOGS [KEEP]: the daemon with OUTPUT (hec or es)
# on cport; the data folder is kept when KEEP is set (a restart).
start_peer_daemon() {
  local out=$1 logs=$2
  [ -n "${3:-}" ] || rm -rf "$work/data"
  rm -rf "$work/conf"
  mkdir -p "$work/conf" "$work/data"
  local section
  if [ "$out" = hec ]; then
    section="defaultOutput = splunk

[output.splunk]
url = http://127.0.0.1:$cport/services/collector/event/1.0
token = bench"
  else
    section="defaultOutput = elasticsearch

[output.elasticsearch]
host = http://127.0.0.1:$cport
dataStream = logs-quorvand-bench
queueSize = 1024"
  fi
  start_stall_daemon "$section" "$logs" 60s
}
# series, read as 0 while the daemon does not answer yet (it opens its
# HTTP server after it started its inputs).
series0() {
  { curl -s --max-time 2 "http://127.0.0.1:$mport/metrics/prometheus" || true; } |
    awk -v n="$1" 'index($1, n) == 1 { s += $2 } END { printf "%.0f\n", s }'
}
peer_posted() {
  if [ "$1" = hec ]; then series0 splunk_post_events_count_sum; else series0 elasticsearch_post_events_count_sum; fi
}
# Until the daemon reads nothing more (the stall holds every file), at
# most 120 s.
wait_reading_stops() {
  local last=-1 cur same=0
  for _ in $(seq 1 240); do
    cur=$(series0 file_input_read_bytes)
    if [ "$cur" = "$last" ] && [ "$cur" != 0 ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -ge 6 ] && return 0
    last=$cur
    sleep 0.5
  done
}
# past T0 S: whether more than S seconds passed since T0 (from now).
past() { awk -v t0="$1" -v s="$2" -v t="$(now)" 'BEGIN { exit !(t - t0 > s) }'; }
# sigterm_now: SIGTERM to the daemon; sets stop_s, stop_rc, stop_thr.
sigterm_now() {
  local t0 t
  stop_thr=$(threads "$daemon_pid")
  t0=$(now)
  kill -TERM "$daemon_pid"
  while kill -0 "$daemon_pid" 2>/dev/null; do
    t=$(threads "$daemon_pid"); [ "${t:-0}" -gt "$stop_thr" ] && stop_thr=$t
    sleep 0.1
    past "$t0" 600 && { kill -KILL "$daemon_pid"; break; }
  done
  stop_rc=0
  wait "$daemon_pid" 2>/dev/null || stop_rc=$?
  stop_s=$(calc "$(now) - $t0")
  daemon_pid=""
}
# heal_and_count OUTPUT LOGS TOTAL: the healthy peer, the daemon again on
# the same data; sets healed_n and healed_s.
heal_and_count() {
  local out=$1 logs=$2 total=$3 t0
  stop_silent
  : >"$work/collector.txt"
  if [ "$out" = hec ]; then start_collector; else start_es; fi
  start_peer_daemon "$out" "$logs" keep
  t0=$(now)
  while :; do
    healed_n=$(peer_posted "$out")
    [ "$healed_n" -ge "$total" ] && break
    past "$t0" 300 && { echo "not every line arrived within 300 s" >&2; break; }
    sleep 0.5
  done
  healed_s=$(calc "$(now) - $t0")
  stop_daemon
  stop_collector
}

# park_files OUTPUT LOGS FILES LINES: FILES files of LINES lines of 1 KiB
# in LOGS, read by the daemon into OUTPUT on the silent peer until the
# stall holds them all.
park_files() {
  rm -rf "$2"
  make_files "$2" "$3" "$4" 1024
  start_silent
  start_peer_daemon "$1" "$2"
  sleep 3
  wait_reading_stops
}

# sigterm_row OUTPUT FILES
sigterm_row() {
  local out=$1 files=$2 lines=200
  local logs="$work/sigterm"
  park_files "$out" "$logs" "$files" "$lines"
  sleep "${SETTLE_S:-5}"
  local before
  before=$(threads "$daemon_pid")
  sigterm_now
  heal_and_count "$out" "$logs" $((files * lines))
  printf '== sigterm %s: %d files x %d lines of 1 KiB against a peer that never answers\n' "$out" "$files" "$lines"
  printf 'SIGTERM to exit: %.1f s (target 20 s), exit code %d (target 0), threads before %d, most during the stop %d (target 64)\n' \
    "$stop_s" "$stop_rc" "$before" "$stop_thr"
  printf 'after a restart with a healthy peer: %d of %d lines posted in %.1f s\n' "$healed_n" $((files * lines)) "$healed_s"
  rm -rf "$logs"
}

# park_and_delete OUTPUT LOGS FILES LINES SAMPLES: park_files, then the
# files deleted and the daemon's threads read SAMPLES times 100 ms apart;
# sets before and most.
park_and_delete() {
  park_files "$1" "$2" "$3" "$4"
  local t
  before=$(threads "$daemon_pid")
  most=$before
  rm -f "$2"/*.log
  for _ in $(seq 1 "$5"); do
    t=$(threads "$daemon_pid"); [ "${t:-0}" -gt "$most" ] && most=$t
    sleep 0.1
  done
}

# deleted_row OUTPUT FILES
deleted_row() {
  local out=$1 files=$2 lines=200
  local logs="$work/deleted"
  park_and_delete "$out" "$logs" "$files" "$lines" 150
  local t
  # The same daemon gets its peer back: the deleted files are only held
  # open by it.
  stop_silent
  : >"$work/collector.txt"
  if [ "$out" = hec ]; then start_collector; else start_es; fi
  local t0 n total=$((files * lines))
  t0=$(now)
  while :; do
    n=$(peer_posted "$out")
    [ "$n" -ge "$total" ] && break
    past "$t0" 300 && { echo "not every deleted line arrived within 300 s" >&2; break; }
    t=$(threads "$daemon_pid"); [ "${t:-0}" -gt "$most" ] && most=$t
    sleep 0.5
  done
  local heal_s
  heal_s=$(calc "$(now) - $t0")
  sigterm_now
  stop_collector
  printf '== deleted %s: %d files x %d lines parked at a peer that never answers, then deleted\n' "$out" "$files" "$lines"
  printf 'threads: before %d, most after the deletion %d (target 64)\n' "$before" "$most"
  printf 'after the peer healed: %d of %d lines posted in %.1f s; SIGTERM to exit %.1f s, exit code %d\n' \
    "$n" "$total" "$heal_s" "$stop_s" "$stop_rc"
  rm -rf "$logs"
}

# deleted_stop_row OUTPUT FILES: as deleted_row, but SIGTERM comes while
# the peer still never answers.
deleted_stop_row() {
  local out=$1 files=$2 lines=200
  local logs="$work/deleted"
  park_and_delete "$out" "$logs" "$files" "$lines" 50
  : >"$work/err.txt"
  sigterm_now
  [ "$stop_thr" -gt "$most" ] && most=$stop_thr
  stop_silent
  printf '== deleted, then stopped %s: %d files x %d lines parked at a peer that never answers, deleted, SIGTERM 5 s after\n' \
    "$out" "$files" "$lines"
  printf 'threads: before %d, most after the deletion and during the stop %d (target 64); SIGTERM to exit %.1f s (target 20 s), exit code %d\n' \
    "$before" "$most" "$stop_s" "$stop_rc"
  printf 'files told lost at the stop ([loss=removed_at_stop]): %d\n' "$(grep -c 'loss=removed_at_stop' "$work/err.txt" || true)"
  rm -rf "$logs"
}

if part long; then stall long "${LONG_FILES:-40}" "${LONG_LINES:-100}" 65536; fi
if part many; then stall many "${MANY_FILES:-2000}" "${MANY_LINES:-200}" 1024; fi
if part rate; then rate; fi
if part sigterm; then
  for out in hec es; do
    for files in ${SIGTERM_FILES:-440 2000}; do sigterm_row "$out" "$files"; done
  done
fi
if part deleted; then
  for out in hec es; do deleted_row "$out" "${DELETED_FILES:-400}"; done
fi
if part deleted-stop; then
  for out in hec es; do deleted_stop_row "$out" "${DELETED_FILES:-400}"; done
fi
