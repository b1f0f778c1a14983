#!/usr/bin/env bash
# CPU, memory and what arrives when the daemon scrapes targets of a given
# shape: the real daemon (`quorvand monitor`) against loopback targets
# (target_server.py) and a loopback collector (tests/hec_collector in
# counting mode, answering 413 to posts above MAX_BODY bytes as sent, 1 MiB
# by default).
#
#   bench/prometheus_daemon/shapes.sh [build-dir] [work-dir]
#
# RUNS picks the shapes (a base run with a short exposition always runs
# first):
#   wide      one sample of 100,000 labels in reverse name order
#   wider     one sample of 1,000,000 labels
#   counters  6,000,000 counters (INDEX_TYPE and SKIP_ZERO apply)
#   many      TARGETS (20) targets of the 50 MB grid shape at once
#   value     one sample with a 50 MiB label value
#   normal    a 5,000-series target every second for DURATION (30) s
# Each run but "normal" scrapes once (the interval is 600 s) and ends when
# the daemon has used no CPU for 3 s, or after LIMIT (400) s. It prints
# the CPU the scrape cost and the peak memory (VmHWM) over the base run's,
# the events and requests the collector took, the posts it refused, and
# the daemon's WARN and ERROR lines about the scrape. BIN names another
# executable (the build before a change, say); LOG_LEVEL the daemon's
# (warn). Needs python3 and curl.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-prometheus-shapes}"
bin="${BIN:-$build/quorvand}"
collector="${COLLECTOR:-$build/tests/hec_collector}"
limit="${LIMIT:-400}"
duration="${DURATION:-30}"
targets="${TARGETS:-20}"
max_body="${MAX_BODY:-1048576}"
token=00000000-0000-0000-0000-000000000000

[ -x "$bin" ] || { echo "no executable at $bin" >&2; exit 1; }
[ -x "$collector" ] || { echo "no collector at $collector (build the hec_collector target)" >&2; exit 1; }
mkdir -p "$work"

base_cpu=""
base_hwm=""

# settle PID: waits until the daemon has used no CPU for 3 s (or LIMIT s
# passed); prints the seconds waited.
settle() {
  local pid=$1 start last idle=0 t=0 c
  start=$(now)
  last=$(cpu_seconds "$pid")
  while [ "$t" -lt "$limit" ] && [ "$idle" -lt 3 ]; do
    sleep 1
    t=$((t + 1))
    c=$(cpu_seconds "$pid")
    if [ "$(calc "($c - $last) < 0.02")" = 1 ]; then idle=$((idle + 1)); else idle=0; fi
    last=$c
  done
  calc "$(now) - $start"
}

# run NAME MODE [SECTIONS]
run() {
  local name=$1 mode=$2 sections=${3:-1}
  local dir="$work/run-$name"
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/data"
  python3 "$here/target_server.py" "$mode" >"$dir/server.txt" 2>&1 &
  local spid=$!
  local url
  url=$(listening_url "$dir/server.txt" "$spid" 120) || exit 1
  "$collector" --count --token "$token" --max-body "$max_body" >"$dir/collector.txt" 2>&1 &
  local cpid=$!
  local hec
  hec=$(listening_url "$dir/collector.txt" "$cpid") || exit 1
  local interval=600s
  [ "$name" = normal ] && interval=1s
  {
    printf '[general]\nenvironment = linux\nlogLevel = %s\ndataPath = %s\ndefaultOutput = splunk\n\n' "${LOG_LEVEL:-warn}" "$dir/data"
    for i in $(seq 1 "$sections"); do
      printf '[input.prometheus::t%d]\nendpoint = %s/metrics?t=%d\ninterval = %s\ntimeout = 300s\n' "$i" "$url" "$i" "$interval"
      [ -n "${INDEX_TYPE:-}" ] && printf 'indexType = %s\n' "$INDEX_TYPE"
      [ -n "${SKIP_ZERO:-}" ] && printf 'skipZeroCounters.a = %s\n' "$SKIP_ZERO"
      printf '\n'
    done
    printf '[output.splunk]\nurl = %s/services/collector/event/1.0\ntoken = %s\n' "$hec" "$token"
  } >"$dir/conf/quorvand.conf"
  "$bin" monitor --conf "$dir/conf" >"$dir/out.txt" 2>"$dir/err.txt" &
  local pid=$!
  local waited window=0
  if [ "$name" = normal ]; then
    # The scrapes of DURATION seconds after the start's own work.
    sleep 5
    local c0
    c0=$(cpu_seconds "$pid")
    sleep "$duration"
    window=$(calc "$(cpu_seconds "$pid") - $c0")
    waited=$duration
  else
    sleep 2
    waited=$(settle "$pid")
  fi
  kill -0 "$pid" 2>/dev/null || { echo "the daemon ended" >&2; tail -5 "$dir/err.txt" >&2; exit 1; }
  local cpu hwm
  cpu=$(cpu_seconds "$pid")
  hwm=$(hwm_kb "$pid")
  kill -TERM "$pid"
  wait "$pid" || true
  kill -TERM "$spid" "$cpid"
  wait "$spid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
  local totals
  totals=$(tail -1 "$dir/collector.txt")
  if [ -z "$base_cpu" ]; then
    base_cpu=$cpu
    base_hwm=$hwm
    printf '%-9s CPU %6.2f s  VmHWM %6.1f MiB  (base)  %s\n' "$name" "$cpu" "$(calc "$hwm / 1024")" "$totals"
    return
  fi
  if [ "$name" = normal ]; then
    printf '%-9s CPU a scrape %7.2f ms (1 s interval, %d s)  VmHWM %+7.1f MiB over base  %s\n' "$name" \
      "$(calc "$window * 1000 / $duration")" "$duration" "$(calc "($hwm - $base_hwm) / 1024")" "$totals"
  else
    printf '%-9s CPU %7.2f s (%s targets, %.0f s)  VmHWM %+7.1f MiB over base  %s\n' "$name" \
      "$(calc "$cpu - $base_cpu")" "$sections" "$waited" "$(calc "($hwm - $base_hwm) / 1024")" "$totals"
  fi
  grep -E '^(WARN|ERROR)' "$dir/err.txt" | cut -c1-400 | sort | uniq -c | sort -rn | head -6 | sed 's/^/    /' || true
}

printf '%s: %d processors, load %s\n' "$bin" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
run base small
for r in ${RUNS:-wide wider counters many value normal}; do
  case "$r" in
    wide) run wide wide ;;
    wider) run wider wider ;;
    counters) run counters counters ;;
    many) run many grid "$targets" ;;
    value) run value value ;;
    normal) run normal normal ;;
    *) echo "unknown run $r" >&2; exit 1 ;;
  esac
done
