#!/usr/bin/env bash
# What tailing fast live writers costs: FILES writers each append RATE lines
# of about 100 bytes a second (in bursts every 10 ms) for SECONDS seconds
# while the real daemon tails them into the devnull output; the daemon's
# CPU seconds per GB written, for each executable given, runs alternating
# (RUNS rounds), so that two builds are measured in the same conditions.
#
#   bench/live_writers/run.sh [quorvand...]        # build/quorvand by default
#   FILES=10 RATE=50000 SECONDS_RUN=20 RUNS=3 bench/live_writers/run.sh a/quorvand b/quorvand
#
# Needs python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
files="${FILES:-10}"
rate="${RATE:-50000}"
seconds="${SECONDS_RUN:-20}"
runs="${RUNS:-3}"
work="${WORK:-${TMPDIR:-/tmp}/quorvand-live-writers-bench}"
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("$repo/build/quorvand")
for b in "${bins[@]}"; do [ -x "$b" ] || { echo "no executable at $b" >&2; exit 1; }; done

daemon=""
writer=""
cleanup() {
  [ -n "$writer" ] && kill "$writer" 2>/dev/null || true
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
}
trap cleanup EXIT

# one_run BIN: prints "cpu_s gb"
one_run() {
  rm -rf "$work"
  mkdir -p "$work/conf" "$work/data" "$work/logs"
  local port
  port=$(free_port)
  { devnull_conf_head "$work/data" "$port"; cat <<CONF

[input.files::live]
path = $work/logs
glob = *.log
CONF
  } >"$work/conf/quorvand.conf"
  for i in $(seq 1 "$files"); do : >"$work/logs/w$i.log"; done
  "$1" monitor --conf "$work/conf" >"$work/daemon.out" 2>&1 &
  daemon=$!
  sleep 2
  local c0 c1
  c0=$(cpu_seconds "$daemon")
  python3 - "$work/logs" "$files" "$rate" "$seconds" >"$work/written" <<'PY' &
import os, sys, time
logs, files, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
per_burst = rate // 100
# Lines unique within any window of a burst: a counter and a fixed body.
body = " level=info service=checkout msg=\"request served\" latency_ms=12 status=200 path=/api/v1/items"
fds = [os.open(os.path.join(logs, f"w{i+1}.log"), os.O_WRONLY | os.O_APPEND) for i in range(files)]
written = 0
start = time.monotonic()
burst = 0
while time.monotonic() - start < seconds:
    for fd in fds:
        block = "".join(f"{burst:09d}.{j:05d}{body}\n" for j in range(per_burst)).encode()
        os.write(fd, block)
        written += len(block)
    burst += 1
    delay = start + burst * 0.01 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
print(written)
PY
  writer=$!
  wait "$writer"
  writer=""
  # The daemon reads what is left.
  sleep 3
  c1=$(cpu_seconds "$daemon")
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  daemon=""
  python3 -c "import sys; print(f'{float(sys.argv[1]) - float(sys.argv[2]):.2f} {int(open(sys.argv[3]).read()) / 1e9:.3f}')" "$c1" "$c0" "$work/written"
}

echo "files=$files rate=$rate lines/s each seconds=$seconds runs=$runs"
for r in $(seq 1 "$runs"); do
  for b in "${bins[@]}"; do
    read -r cpu gb < <(one_run "$b")
    python3 -c "import sys; print(f'run {sys.argv[1]}  {sys.argv[2]}: {sys.argv[3]} CPU-s for {sys.argv[4]} GB = {float(sys.argv[3]) / float(sys.argv[4]):.3f} CPU-s per GB')" "$r" "$b" "$cpu" "$gb"
  done
done
