#!/usr/bin/env bash
# What a crash loop costs: a writer appends RATE lines a second to one log
# file while the real daemon, posting to the loopback HTTP Event Collector,
# is killed with SIGKILL KILL_AFTER seconds after each of KILLS starts; a
# last run then reads to the end and stops in order. Every line the
# collector got more than once was sent again after a kill.
#
#   bench/crash_loop/run.sh [build-dir] [work-dir]
#   KILLS=10 KILL_AFTER=2.5 RATE=2000 bench/crash_loop/run.sh ...
#
# Prints the lines written, the events the collector got and the
# duplicates (events beyond the lines written), with the position saved
# after each kill. Needs python3, curl and sqlite3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-crash-loop-bench}"
bin="$build/quorvand"
collector="${COLLECTOR:-$build/tests/hec_collector}"
kills="${KILLS:-10}"
after="${KILL_AFTER:-2.5}"
rate="${RATE:-2000}"

[ -x "$bin" ] || { echo "no executable at $bin (build the quorvand target first)" >&2; exit 1; }
[ -x "$collector" ] || { echo "no collector at $collector (build the hec_collector target first)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/conf" "$work/data" "$work/logs"
log="$work/logs/app.log"
: >"$log"

"$collector" --count --token bench >"$work/collector.txt" 2>&1 &
cpid=$!
writer=""
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill -9 "$daemon" 2>/dev/null || true
  [ -n "$writer" ] && kill "$writer" 2>/dev/null || true
  kill "$cpid" 2>/dev/null || true
}
trap cleanup EXIT
url=$(listening_url "$work/collector.txt" "$cpid") || exit 1
port=$(free_port)
{
  hec_conf_head "$work/data" "$port" "$url"
  cat <<CONF

[input.files::app]
path = $work/logs
glob = *.log
walkingInterval = 100ms
pollingInterval = 50ms
CONF
} >"$work/conf/quorvand.conf"

# The writer: RATE numbered lines of 100 bytes a second, in bursts of
# RATE/100 every 10 ms, until it is told to stop (SIGTERM); it prints how
# many it wrote.
python3 - "$log" "$rate" >"$work/writer.txt" <<'PY' &
import signal, sys, time
path, rate = sys.argv[1], int(sys.argv[2])
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
n = 0
burst = max(1, rate // 100)
start = time.monotonic()
with open(path, "a", buffering=1 << 16) as f:
    while not stop:
        due = int((time.monotonic() - start) * rate)
        while n < due:
            f.write(("line %09d " % n).ljust(99, "x") + "\n")
            n += 1
        f.flush()
        time.sleep(0.01)
print(n)
PY
writer=$!

saved() { sqlite3 -readonly "$work/data/db" "SELECT MAX(pos) FROM ack WHERE output = 'splunk'" 2>/dev/null || echo "?"; }
printf 'run  kill at  size at kill  saved after kill  not saved (lines)\n'
for i in $(seq 1 "$kills"); do
  "$bin" monitor --conf "$work/conf" >>"$work/out.txt" 2>>"$work/err.txt" &
  daemon=$!
  sleep "$after"
  size=$(stat -c %s "$log")
  kill -9 "$daemon"
  wait "$daemon" 2>/dev/null || true
  daemon=""
  pos=$(saved)
  printf '%3d  %6ss  %12s  %16s  %17s\n' "$i" "$after" "$size" "$pos" \
    "$( [ "$pos" = "?" ] || [ -z "$pos" ] && echo "?" || echo $(( (size - pos) / 100 )) )"
done
kill -TERM "$writer"
wait "$writer" || true
writer=""
written=$(cat "$work/writer.txt")
size=$(stat -c %s "$log")

# The last run reads to the end; its stop writes the rest.
"$bin" monitor --conf "$work/conf" >>"$work/out.txt" 2>>"$work/err.txt" &
daemon=$!
posted() {
  curl -s --max-time 5 "http://127.0.0.1:$port/metrics/prometheus" |
    awk '$1 ~ /^splunk_post_events_count_sum/ { s += $2 } END { printf "%d\n", s }'
}
for _ in $(seq 1 600); do
  [ "$(saved)" = "$size" ] && break
  sleep 0.1
done
kill -TERM "$daemon"
wait "$daemon" || true
daemon=""
kill -TERM "$cpid"
wait "$cpid" || true
events=$(awk -F'events=' '/^requests=/ {split($2, a, " "); print a[1]}' "$work/collector.txt")
printf 'lines written %s, events received %s, duplicates %s (%.1f s of the writer)\n' "$written" "$events" \
  "$((events - written))" "$(calc "($events - $written) / $rate")"
