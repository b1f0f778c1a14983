#!/usr/bin/env bash
# Memory of the daemon scraping a Prometheus target that answers too much:
# the real daemon (`quorvand monitor`, one [input.prometheus::<name>]
# section into devnull) against a loopback target (target_server.py) that
#   base     answers a short exposition (the daemon's own base),
#   length   declares and sends 1 GiB,
#   chunked  streams chunks without end,
#   grid     answers 1,000 names by 1,000 label sets (about 48 MB) whole,
#   names    answers 6,000,000 distinct names without labels (about 59 MB),
#   series   answers 1,000,000 series of their own label set (about 20 MB),
# each for DURATION seconds (default 10) at a scrape interval of INTERVAL
# (default 2s) with a client time-out of TIMEOUT (default 30s: the default,
# the interval, can end a scrape before the body reaches the limit on a
# busy machine). The daemon's RSS is sampled every 20 ms; each run prints
# the sampled peak and the kernel's high-water mark (VmHWM, which no
# sampling misses), the scrapes that failed on the body's size, and the
# peaks over the base run's.
#
#   bench/prometheus_daemon/huge_target.sh [build-dir] [work-dir]
#
# OUTPUT=splunk sends to a loopback collector (tests/hec_collector in
# counting mode, built with the hec_collector target) instead of devnull,
# so that metric records are held in the output's batches as they are in
# production; its totals are printed at the end. MAX_BODY makes it answer
# 413 to posts above that many bytes as sent (each run then prints the
# events the daemon dropped as too large).
#
# RUNS picks the runs after the base one, which always runs first ("length
# chunked" by default; "grid", "names" and "series" are the shapes a target
# may choose within the cap). INDEX_TYPE sets the section's indexType (events by default). BIN names another executable. Needs python3 and curl.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-prometheus-huge-bench}"
bin="${BIN:-$build/quorvand}"
duration="${DURATION:-10}"
interval="${INTERVAL:-2s}"
timeout="${TIMEOUT:-30s}"

[ -x "$bin" ] || { echo "no executable at $bin (build the quorvand target first)" >&2; exit 1; }
mkdir -p "$work"

# The sum of the daemon's prometheus_parser_errors series of reason $2.
failures() {
  curl -s --max-time 5 "http://127.0.0.1:$1/metrics/prometheus" |
    awk -v r="reason=\"$2\"" 'index($1, "prometheus_parser_errors") == 1 && index($1, r) { s += $2 } END { printf "%d\n", s }'
}

# sample PID SECONDS: RSS every 20 ms; prints the peak in kB.
sample() {
  python3 - "$1" "$2" <<'PY'
import sys, time
pid, secs = sys.argv[1], float(sys.argv[2])
def rss():
    try:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
peak = 0
end = time.monotonic() + secs
while time.monotonic() < end:
    v = rss()
    if v is None:
        break
    peak = max(peak, v)
    time.sleep(0.02)
print(peak)
PY
}

base_peak=""
output_section=""
default_output=devnull
if [ "${OUTPUT:-devnull}" = splunk ]; then
  collector="$build/tests/hec_collector"
  [ -x "$collector" ] || { echo "no collector at $collector (build the hec_collector target)" >&2; exit 1; }
  token=00000000-0000-0000-0000-000000000000
  "$collector" --count --token "$token" ${MAX_BODY:+--max-body "$MAX_BODY"} >"$work/collector.txt" 2>&1 &
  cpid=$!
  hec=$(listening_url "$work/collector.txt" "$cpid") || exit 1
  trap 'kill -TERM "$cpid" 2>/dev/null; wait "$cpid" 2>/dev/null; tail -1 "$work/collector.txt"' EXIT
  output_section=$(printf '[output.splunk]\nurl = %s/services/collector/event/1.0\ntoken = %s\n' "$hec" "$token")
  default_output=splunk
fi
# run NAME MODE
run() {
  local name=$1 mode=$2
  local dir="$work/run-$name"
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/data"
  python3 "$here/target_server.py" "$mode" >"$dir/server.txt" 2>&1 &
  local spid=$!
  local url
  url=$(listening_url "$dir/server.txt" "$spid") || exit 1
  local port
  port=$(free_port)
  cat >"$dir/conf/quorvand.conf" <<CONF
[general]
environment = linux
logLevel = warn
dataPath = $dir/data
defaultOutput = $default_output
httpServerBinding = 127.0.0.1:$port
httpServerEndpoints.metrics = true

[input.prometheus::huge]
endpoint = $url/metrics
interval = $interval
timeout = $timeout
${INDEX_TYPE:+indexType = $INDEX_TYPE}

$output_section
CONF
  "$bin" monitor --conf "$dir/conf" >"$dir/out.txt" 2>"$dir/err.txt" &
  local pid=$!
  local peak
  peak=$(sample "$pid" "$duration")
  kill -0 "$pid" 2>/dev/null || { echo "the daemon ended" >&2; cat "$dir/out.txt" "$dir/err.txt" >&2; exit 1; }
  local hwm buffer
  hwm=$(hwm_kb "$pid")
  buffer=$(failures "$port" buffer)
  kill -TERM "$pid"
  wait "$pid" || true
  kill -TERM "$spid"
  wait "$spid" 2>/dev/null || true
  local mib="/ 1024"
  printf '%-8s peak %6.1f MiB (VmHWM %6.1f MiB)  scrapes failed on size: %s' "$name" \
    "$(calc "$peak $mib")" "$(calc "$hwm $mib")" "$buffer"
  [ -n "${MAX_BODY:-}" ] && printf '  dropped as too large: %s' "$(grep -c 'rejected as too large' "$dir/err.txt" || true)"
  if [ -z "$base_peak" ]; then
    base_peak=$peak
    base_hwm=$hwm
    printf '  (base)\n'
  else
    printf '  over base: peak %+6.1f MiB, VmHWM %+6.1f MiB (target +64 MiB)\n' \
      "$(calc "($peak - $base_peak) $mib")" "$(calc "($hwm - $base_hwm) $mib")"
  fi
}

printf '%s: %s s a run, interval %s, time-out %s, %d processors, load %s\n' "$bin" "$duration" "$interval" "$timeout" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
run base small
for r in ${RUNS:-length chunked}; do
  case "$r" in
    length) run length length ;;
    chunked) run chunked chunked ;;
    grid) run grid grid ;;
    names) run names names ;;
    series) run series series ;;
    base) ;;
    *) echo "unknown run $r" >&2; exit 1 ;;
  esac
done
