#!/usr/bin/env bash
# The Splunk HEC output through a long collector outage, with the real
# daemon: it delivers a file of about 100 MB that keeps growing while the
# collector first refuses connections for 30 s (OUTAGE_S), then answers
# every post with 503 {"text":"Server is busy","code":9} and Retry-After for
# 30 s more (BUSY_S), then heals. Readings every half second: the budget
# gauge (one partition's share is 33554432 bytes), the failing-partitions
# gauge, the daemon's RSS. Then the same outage with SIGTERM sent to the
# daemon in its middle: how long it takes to exit (shutdownTimeout 30 s),
# and that after a restart and the heal every line arrives.
#
#   bench/hec_daemon/outage.sh [build-dir] [work-dir]
#
# Needs curl, python3 and sqlite3. Counts come from the collector processes (one per
# healthy phase; a restarted collector counts from zero).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
# shellcheck source=outage_common.sh
. "$repo/bench/hec_daemon/outage_common.sh"
outage_setup "${1:-${BUILD_DIR:-$repo/build}}" "${2:-${TMPDIR:-/tmp}/quorvand-hec-outage-bench}"
lines="${LINES_COUNT:-400000}"
grow="${GROW_LINES:-100000}"
outage_s="${OUTAGE_S:-30}"
busy_s="${BUSY_S:-30}"

mkdir -p "$work"
python3 "$gen" --out "$work/w" --lines "$((lines + grow))" --seed 42 >/dev/null
rm -f "$work/w.plain.log"
# The first `lines` lines are there from the start; the rest are appended
# during the outage.
head -n "$lines" "$work/w.json.log" >"$work/start.log"
tail -n "$grow" "$work/w.json.log" >"$work/grow.log"
rm -f "$work/w.json.log"
total=$((lines + grow))
printf 'file: %d lines at the start (%.0f MB), %d appended during the outage; outage %ss refused + %ss busy\n' \
  "$lines" "$(calc "$(stat -c %s "$work/start.log") / 1000000")" "$grow" "$outage_s" "$busy_s"

# The collector's port lies below the ephemeral range (see low_port).
cport=$(low_port)
# Events every collector run counted.
collected() { cat "$work"/collector-*.txt | collected_by; }

busy_pid=""
# A server on cport answering every request 503 "Server is busy" with
# Retry-After, as a collector does when its queues are full.
start_busy() {
  python3 - "$cport" <<'PY' &
import sys, http.server
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        body = b'{"text":"Server is busy","code":9}'
        self.send_response(503)
        self.send_header("Retry-After", "5")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = answer
    do_GET = answer
    def log_message(self, *a): pass
import time
for _ in range(120):
    try:
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
        break
    except OSError:
        time.sleep(0.5)
else:
    sys.exit("the busy server could not bind")
srv.serve_forever()
PY
  busy_pid=$!
  sleep 0.5
}
stop_busy() {
  kill -TERM "$busy_pid" 2>/dev/null || true
  wait "$busy_pid" 2>/dev/null || true
}

mport=$(free_port)
daemon_pid=""
cleanup() {
  for p in "$daemon_pid" "$collector_pid" "$busy_pid"; do
    [ -n "$p" ] && kill -TERM "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT
start_daemon() {
  mkdir -p "$work/conf" "$work/data" "$work/logs"
  write_outage_conf warn 30s
  "$bin" monitor --conf "$work/conf" >>"$work/out.txt" 2>>"$work/err.txt" &
  daemon_pid=$!
}
series() {
  curl -s --max-time 2 "http://127.0.0.1:$mport/metrics/prometheus" |
    awk -v n="$1" 'index($1, n) == 1 { s += $2 } END { printf "%d\n", s }'
}
posted() { series splunk_post_events_count_sum; }

# Readings every half second for `1` seconds into the file `2`: time,
# budget bytes, failing partitions, RSS in KiB.
watch_for() {
  local until=$(($(date +%s) + $1))
  while [ "$(date +%s)" -lt "$until" ]; do
    printf '%s %s %s %s\n' "$(now)" "$(series splunk_output_budget_used_bytes)" \
      "$(series splunk_output_failing_partitions)" "$(rss_kb "$daemon_pid")" >>"$2"
    sleep 0.5
  done
}

# ---- the outage while the file grows ----
mkdir -p "$work/logs"
cp "$work/start.log" "$work/logs/app.log"
start_collector
start_daemon
t0=$(now)
for _ in $(seq 1 600); do [ "$(posted)" -gt 0 ] && break; sleep 0.1; done
sleep 2
before=$(posted)
stop_collector
printf 'outage starts after %.1f s with %d events posted\n' "$(calc "$(now) - $t0")" "$before"
# The file grows during the outage, in ten steps.
(
  step=$((grow / 10))
  for i in $(seq 0 9); do
    sed -n "$((i * step + 1)),$(((i + 1) * step))p" "$work/grow.log" >>"$work/logs/app.log"
    sleep "$(calc "$outage_s / 10")"
  done
) &
grower=$!
watch_for "$outage_s" "$work/refused.txt"
start_busy
watch_for "$busy_s" "$work/busy.txt"
wait "$grower"
stop_busy
start_collector
healed=$(now)
healed_s=$(date +%s)
resumed=""
while :; do
  n=$(posted)
  if [ -z "$resumed" ] && [ "$n" -gt "$before" ]; then resumed=$(calc "$(now) - $healed"); fi
  printf '%s %s %s %s\n' "$(now)" "$(series splunk_output_budget_used_bytes)" \
    "$(series splunk_output_failing_partitions)" "$(rss_kb "$daemon_pid")" >>"$work/healed.txt"
  [ "$n" -ge "$total" ] && break
  [ "$(($(date +%s) - healed_s))" -gt 300 ] && { echo "not every line arrived within 300 s of the heal" >&2; break; }
  sleep 0.5
done
done_s=$(calc "$(now) - $healed")
sleep 1
failing_after=$(series splunk_output_failing_partitions)
peak_rss=$(hwm_kb "$daemon_pid")
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
stop_collector
arrived=$(collected)
maxcol() { awk -v c="$2" 'BEGIN { m = 0 } $c > m { m = $c } END { print m }' "$1"; }
lastcol() { awk -v c="$2" 'END { print $c }' "$1"; }
printf 'budget bytes, max: refused %d, busy %d, after the heal %d (limit 33554432)\n' \
  "$(maxcol "$work/refused.txt" 2)" "$(maxcol "$work/busy.txt" 2)" "$(maxcol "$work/healed.txt" 2)"
printf 'failing partitions: refused %s..%s, busy %s..%s, after the heal %s\n' \
  "$(awk 'NR==3 {print $3}' "$work/refused.txt")" "$(lastcol "$work/refused.txt" 3)" \
  "$(awk 'NR==1 {print $3}' "$work/busy.txt")" "$(lastcol "$work/busy.txt" 3)" "$failing_after"
printf 'RSS MiB: outage start %.1f, end of refused %.1f, end of busy %.1f; peak %.1f\n' \
  "$(calc "$(awk 'NR==1 {print $4}' "$work/refused.txt") / 1024")" \
  "$(calc "$(lastcol "$work/refused.txt" 4) / 1024")" "$(calc "$(lastcol "$work/busy.txt" 4) / 1024")" \
  "$(calc "$peak_rss / 1024")"
printf 'delivery resumed %s s after the heal; all posted %.1f s after it; collectors counted %d events of %d lines\n' \
  "${resumed:-never}" "$done_s" "$arrived" "$total"
printf 'saved position %d of %d bytes\n' "$(saved_pos)" "$(stat -c %s "$work/logs/app.log")"

# ---- SIGTERM during the outage, restart after the heal ----
rm -rf "$work/data" "$work/logs" "$work"/collector-*.txt
collector_n=0
mkdir -p "$work/logs"
cp "$work/start.log" "$work/logs/app.log"
start_collector
start_daemon
for _ in $(seq 1 600); do [ "$(posted)" -gt 0 ] && break; sleep 0.1; done
stop_collector
sleep "$(calc "$outage_s / 2")"
t_term=$(now)
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
exit_s=$(calc "$(now) - $t_term")
start_collector
start_daemon
healed_s=$(date +%s)
size=$(stat -c %s "$work/logs/app.log")
while [ "$(saved_pos)" -lt "$size" ] && [ "$(($(date +%s) - healed_s))" -lt 300 ]; do sleep 0.5; done
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
stop_collector
printf 'SIGTERM during the outage: the daemon exited after %.1f s; after the restart and the heal the saved position is %d of %d bytes after %d s; the collectors counted %d events of %d lines\n' \
  "$exit_s" "$(saved_pos)" "$size" "$(($(date +%s) - healed_s))" "$(collected)" "$lines"
