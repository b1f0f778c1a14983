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
# shellcheck source=outage_common.sh
. "$repo/bench/hec_daemon/outage_common.sh"
outage_setup "${1:-${BUILD_DIR:-$repo/build}}" "${2:-${TMPDIR:-/tmp}/quorvand-hec-stop-heal-bench}"
lines="${LINES_COUNT:-200000}"
heal_s="${HEAL_S:-20}"
stop_timeout="${STOP_TIMEOUT:-60s}"

mkdir -p "$work/logs" "$work/conf" "$work/data"
python3 "$gen" --out "$work/w" --lines "$lines" --seed 42 >/dev/null
rm -f "$work/w.plain.log"

cport=$(low_port)
mport=$(free_port)
daemon_pid=""
cleanup() {
  for p in "$daemon_pid" "$collector_pid"; do
    [ -n "$p" ] && kill -TERM "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT

write_outage_conf info "$stop_timeout"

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
