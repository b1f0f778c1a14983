#!/usr/bin/env bash
# A stop that rides out a collector outage: the real daemon reads a file
# into the Splunk HEC output, the collector goes away, the daemon is sent
# SIGTERM, and the collector comes back HEAL_S (20 s) into the stop. With
# `shutdownTimeout = 60s` (STOP_TIMEOUT) the daemon delivers what it had
# read before it exits, and exits as soon as everything is acknowledged:
# the row gives how long the stop took, how many events the healed
# collector received before the exit, and the position saved against the
# file's size.
#
#   bench/hec_daemon/stop_heal.sh [build-dir] [work-dir]
#
# Needs curl, python3 and sqlite3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-hec-stop-heal-bench}"
bin="$build/quorvand"
collector="$build/tests/hec_collector"
lines="${LINES_COUNT:-200000}"
heal_s="${HEAL_S:-20}"
stop_timeout="${STOP_TIMEOUT:-60s}"

[ -x "$bin" ] || { echo "no executable at $bin" >&2; exit 1; }
[ -x "$collector" ] || { echo "no collector at $collector" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/logs" "$work/conf" "$work/data"
python3 "$gen" --out "$work/w" --lines "$lines" --seed 42 >/dev/null
rm -f "$work/w.plain.log"

cport=$(low_port)
mport=$(free_port)
collector_n=0
collector_pid=""
daemon_pid=""
start_collector() {
  collector_n=$((collector_n + 1))
  start_listening collector "$work/collector-$collector_n.txt" "$collector" --port "$cport" --count --token bench
  collector_pid=$listening_pid
}
stop_collector() {
  kill -TERM "$collector_pid" 2>/dev/null || true
  wait "$collector_pid" 2>/dev/null || true
}
collected_by() { awk -F'events=' '/^requests=/ { split($2, a, " "); s += a[1] } END { print s + 0 }' "$1"; }
cleanup() {
  for p in "$daemon_pid" "$collector_pid"; do
    [ -n "$p" ] && kill -TERM "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT
saved_pos() {
  sqlite3 "$work/data/db" "SELECT pos FROM ack WHERE inode = $(stat -c %i "$work/logs/app.log")" 2>/dev/null |
    head -1 | awk '{ print $1 + 0 }'
}
series() {
  curl -s --max-time 2 "http://127.0.0.1:$mport/metrics/prometheus" |
    awk -v n="$1" 'index($1, n) == 1 { s += $2 } END { printf "%d\n", s }'
}

cat >"$work/conf/quorvand.conf" <<CONF
[general]
environment = linux
logLevel = info
dataPath = $work/data
defaultOutput = splunk
httpServerBinding = 127.0.0.1:$mport
httpServerEndpoints.metrics = true
shutdownTimeout = $stop_timeout

[output.splunk]
url = http://127.0.0.1:$cport/services/collector/event/1.0
token = bench

[input.files::bench]
path = $work/logs
glob = *.log
walkingInterval = 1s
CONF

# The collector is down from the start: everything read waits parked.
"$bin" monitor --conf "$work/conf" >>"$work/out.txt" 2>>"$work/err.txt" &
daemon_pid=$!
for _ in $(seq 1 600); do
  curl -s --max-time 1 "http://127.0.0.1:$mport/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
mv "$work/w.json.log" "$work/logs/app.log"
size=$(stat -c %s "$work/logs/app.log")
# Read as far as the output's budget lets it.
sleep 5
t_term=$(now)
kill -TERM "$daemon_pid"
sleep "$heal_s"
start_collector
healed=$(now)
status=0
wait "$daemon_pid" || status=$?
t_exit=$(now)
daemon_pid=""
stop_collector
printf 'shutdownTimeout %s, collector back %s s into the stop: the daemon exited (status %d) %.1f s after SIGTERM, %.1f s after the heal; the collector received %d events before the exit; saved position %d of %d bytes (%d lines in the file)\n' \
  "$stop_timeout" "$heal_s" "$status" "$(calc "$t_exit - $t_term")" "$(calc "$t_exit - $healed")" \
  "$(collected_by "$work/collector-1.txt")" "$(saved_pos)" "$size" "$lines"
grep -c "shutdown drain stopped" "$work/out.txt" "$work/err.txt" 2>/dev/null | sed 's/^/cut-stop lines: /' || true
