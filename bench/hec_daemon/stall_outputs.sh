#!/usr/bin/env bash
# The stop of the real daemon while its output's peer accepts connections
# and never answers (never reads, for syslog), for the outputs other than
# the default HEC engine: syslog, Splunk with `httpEngine = v1` and
# Elasticsearch with `httpEngine = v1`; and the memory of a catch-up into a
# healthy syslog receiver and a healthy HEC collector.
#
#   bench/hec_daemon/stall_outputs.sh [build-dir] [work-dir]
#   ONLY=stop|catchup bench/hec_daemon/stall_outputs.sh ...   # one part alone
#   OUTPUTS="syslog splunk-v1 es-v1" STOP_FILES="440 2000" ...  # the stop rows
#   CATCHUP="syslog hec" ...                                   # the catch-up rows
#
# stop: for each output and each number of files (STOP_FILES, 440 and
# 2,000) of STOP_LINES lines (200) of 1 KiB, the daemon reads against the
# silent peer for STALL_S seconds (20), then gets SIGTERM: the row is the
# time until it exited, its exit status and its most threads during the
# stop (read every 0.1 s). The targets: exit 0 within 20 s, at most 64
# threads.
# catchup: the daemon starts with a healthy peer and nothing to read; its
# RSS then is "before". CATCHUP_FILES files (400) of CATCHUP_LINES lines
# (2,000) of 1 KiB are moved into its folder at once (CATCHUP_AT "live"), or
# are there when it starts again ("start"); its peak RSS until
# the peer counted every line, and its RSS 30 s after that. The targets: 30 s
# after within 64 MiB of before, the peak within the output's budget
# (64 MiB) + 64 MiB above before.
#
# Needs curl and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
# shellcheck source=stall_common.sh
. "$repo/bench/hec_daemon/stall_common.sh"
stall_setup "${1:-${BUILD_DIR:-$repo/build}}" "${2:-${TMPDIR:-/tmp}/quorvand-stall-outputs-bench}"

pport=$(low_port)
mport=$(free_port)
peer_pid=""
daemon_pid=""
cleanup() {
  for p in "$daemon_pid" "$peer_pid"; do
    [ -n "$p" ] && kill -KILL "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT

# start_silent READ: the silent peer (see silent_peer) on pport.
start_silent() {
  silent_peer "$pport" "$1"
  peer_pid=$silent_peer_pid
}

# A syslog receiver that reads every connection and writes the number of
# lines it has seen to $work/lines.txt every 0.2 s.
start_line_counter() {
  python3 - "$pport" "$work/lines.txt" <<'PY' &
import os, socket, sys, threading, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(256)
count = 0
mu = threading.Lock()
def drain(c):
    global count
    while True:
        b = c.recv(1 << 20)
        if not b:
            return
        n = b.count(b"\n")
        with mu:
            count += n
def report():
    while True:
        with mu:
            n = count
        with open(sys.argv[2] + ".tmp", "w") as f:
            f.write("%d\n" % n)
        os.replace(sys.argv[2] + ".tmp", sys.argv[2])
        time.sleep(0.2)
threading.Thread(target=report, daemon=True).start()
while True:
    c, _ = s.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
PY
  peer_pid=$!
  sleep 0.5
}
start_collector() {
  [ -x "$collector" ] || { echo "no collector at $collector" >&2; exit 1; }
  start_listening collector "$work/collector.txt" "$collector" --port "$pport" --count --token bench
  peer_pid=$listening_pid
}
stop_peer() {
  kill -KILL "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=""
}
counted_lines() { cat "$work/lines.txt" 2>/dev/null || echo 0; }

# output_conf OUTPUT: the output's section and the defaultOutput it names.
output_conf() {
  case "$1" in
    syslog)
      printf 'defaultOutput = syslog\n\n[output.syslog]\nnetwork = tcp\naddress = 127.0.0.1:%s\n' "$pport" ;;
    hec)
      printf 'defaultOutput = splunk\n\n[output.splunk]\nurl = http://127.0.0.1:%s/services/collector/event/1.0\ntoken = bench\n' "$pport" ;;
    splunk-v1)
      printf 'defaultOutput = splunk\n\n[output.splunk]\nurl = http://127.0.0.1:%s/services/collector/event/1.0\ntoken = bench\nhttpEngine = v1\n' "$pport" ;;
    es-v1)
      printf 'defaultOutput = elasticsearch\n\n[output.elasticsearch]\nhost = http://127.0.0.1:%s\ndataStream = logs-bench\nqueueSize = 1024\nhttpEngine = v1\n' "$pport" ;;
  esac
}

# start_daemon OUTPUT LOGS
start_daemon() {
  rm -rf "$work/conf" "$work/data"
  mkdir -p "$work/conf" "$work/data"
  local out
  out=$(output_conf "$1")
  start_stall_daemon "$out" "$2" 30s "syslog.format = {{message}}"
}

# stop_row OUTPUT FILES
stop_row() {
  local output=$1 files=$2 lines=${STOP_LINES:-200}
  local logs="$work/stop-$output-$files"
  make_files "$logs" "$files" "$lines" 1024
  if [ "$output" = syslog ]; then start_silent 0; else start_silent 1; fi
  start_daemon "$output" "$logs"
  local until=$(($(date +%s) + stall_s)) before_thr=0 t
  while [ "$(date +%s)" -lt "$until" ]; do
    t=$(threads "$daemon_pid")
    [ "$t" -gt "$before_thr" ] && before_thr=$t
    sleep 0.5
  done
  local t0 t0s thr=0 status
  t0=$(now); t0s=$(date +%s)
  kill -TERM "$daemon_pid"
  while kill -0 "$daemon_pid" 2>/dev/null; do
    t=$(threads "$daemon_pid")
    [ "${t:-0}" -gt "$thr" ] && thr=$t
    # A zombie has no threads to read: it has ended.
    [ "${t:-0}" -eq 0 ] && break
    [ $(($(date +%s) - t0s)) -gt 600 ] && { echo "still running after 600 s: killed" >&2; kill -KILL "$daemon_pid"; }
    sleep 0.1
  done
  set +e
  wait "$daemon_pid"
  status=$?
  set -e
  local took
  took=$(calc "$(now) - $t0")
  daemon_pid=""
  stop_peer
  printf '%-10s %5d files: exit %d after %.1f s; threads: most while stalled %d, most during the stop %d\n' \
    "$output" "$files" "$status" "$took" "$before_thr" "$thr"
  rm -rf "$logs"
}

# catchup_row OUTPUT AT: AT "live", the files are moved into the folder of
# a running daemon; "start", they are there when it starts (a catch-up
# after a stop), "before" then read from an idle daemon on an empty folder.
catchup_row() {
  local output=$1 at=$2 files=${CATCHUP_FILES:-400} lines=${CATCHUP_LINES:-2000}
  local logs="$work/catchup-$output" staged="$work/staged-$output"
  make_files "$staged" "$files" "$lines" 1024
  mkdir -p "$logs"
  : >"$work/collector.txt"
  rm -f "$work/lines.txt"
  if [ "$output" = syslog ]; then start_line_counter; else start_collector; fi
  start_daemon "$output" "$logs"
  sleep 5
  local before peak r n total=$((files * lines)) t0 t0s
  before=$(rss_kb "$daemon_pid")
  if [ "$at" = start ]; then
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" 2>/dev/null || true
    for f in "$staged"/*.log; do mv "$f" "$logs/"; done
    start_daemon "$output" "$logs"
  fi
  peak=$before
  t0=$(now); t0s=$(date +%s)
  [ "$at" = live ] && for f in "$staged"/*.log; do mv "$f" "$logs/"; done
  while :; do
    r=$(rss_kb "$daemon_pid")
    [ "$r" -gt "$peak" ] && peak=$r
    # The collector writes its counts at its end: the daemon's own count of
    # the events the collector accepted tells the progress.
    if [ "$output" = syslog ]; then n=$(counted_lines); else n=$(series splunk_post_events_count_sum); fi
    [ "$n" -ge "$total" ] && break
    [ $(($(date +%s) - t0s)) -gt 600 ] && { echo "not every line arrived within 600 s ($n of $total)" >&2; break; }
    sleep 0.2
  done
  local took
  took=$(calc "$(now) - $t0")
  local i
  for i in $(seq 1 150); do
    r=$(rss_kb "$daemon_pid")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.2
  done
  local after
  after=$(rss_kb "$daemon_pid")
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
  stop_peer
  printf '%-10s catch-up (%s) of %d files x %d lines of 1 KiB: %d of %d lines in %.1f s; RSS MiB before %.1f, peak %.1f, 30 s after %.1f\n' \
    "$output" "$at" "$files" "$lines" "$n" "$total" "$took" "$(calc "$before / 1024")" "$(calc "$peak / 1024")" \
    "$(calc "$after / 1024")"
  rm -rf "$logs" "$staged"
}

if part stop; then
  echo "== SIGTERM after ${stall_s} s against a peer that never answers (target: exit 0 within 20 s, threads <= 64)"
  for o in ${OUTPUTS:-syslog splunk-v1 es-v1}; do
    for n in ${STOP_FILES:-440 2000}; do stop_row "$o" "$n"; done
  done
fi
if part catchup; then
  echo "== catch-up into a healthy peer (target: 30 s after within 64 MiB of before; peak within before + 128 MiB)"
  for o in ${CATCHUP:-syslog hec}; do
    for at in ${CATCHUP_AT:-live start}; do catchup_row "$o" "$at"; done
  done
fi
