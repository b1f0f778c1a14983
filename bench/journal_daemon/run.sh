#!/usr/bin/env bash
# End-to-end throughput of the host journal input: the real daemon reads a
# journal directory of 200,000 entries into the devnull output, in process
# and through the journald-reader child, beside `journalctl -o json` over
# the same files; then the CPU the daemon spends idle at the journal's end.
#
#   bench/journal_daemon/run.sh [build-dir] [work-dir]
#
# The journal is written once into the work dir by systemd-journal-remote
# from export-format text. Needs curl, sqlite3, journalctl.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-journal-daemon-bench}"
bin="$build/quorvand"
entries="${ENTRIES:-200000}"

[ -x "$bin" ] || { echo "no executable at $bin (build the quorvand target first)" >&2; exit 1; }
mkdir -p "$work/journal"
if [ ! -s "$work/journal/bench.journal" ]; then
  python3 - "$entries" >"$work/export.txt" <<'PY'
import sys, time
n = int(sys.argv[1])
t0 = int(time.time() * 1e6) - n * 10
out = sys.stdout
for i in range(n):
    out.write(f"__REALTIME_TIMESTAMP={t0 + i * 10}\n__MONOTONIC_TIMESTAMP={i + 1}\n"
              f"_BOOT_ID=0123456789abcdef0123456789abcdef\nPRIORITY=6\nSYSLOG_IDENTIFIER=bench\n_PID=42\n"
              f"_TRANSPORT=syslog\n_SYSTEMD_UNIT=bench.service\n_UID=0\n"
              f"MESSAGE=bench line {i:08d} lorem ipsum dolor sit amet consectetur adipiscing elit\n\n")
PY
  /lib/systemd/systemd-journal-remote --output="$work/journal/bench.journal" - <"$work/export.txt" 2>/dev/null
fi

# The resident set split into anonymous memory and file-backed pages (the
# mapped journal files count there): the largest of each seen while polling.
rss_part_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
max() { [ "${1:-0}" -gt "${2:-0}" ] && echo "${1:-0}" || echo "${2:-0}"; }

series() { curl -s --max-time 5 "http://127.0.0.1:$1/metrics/prometheus" | awk -v n="$2" '$1==n {print $2}'; }

t0=$(now); journalctl -D "$work/journal" -o json >/dev/null; t1=$(now)
jc_s=$(calc "$t1 - $t0")
echo "journalctl -o json: $entries entries in ${jc_s}s = $(calc "$entries / $jc_s") entries/s"

run_mode() {  # run_mode NAME SPAWN
  run="$work/run-$1"
  rm -rf "$run"; mkdir -p "$run/conf" "$run/data"
  port=$(free_port)
  cat >"$run/conf/quorvand.conf" <<CONF
[general]
environment = linux
logLevel = warn
dataPath = $run/data
defaultOutput = devnull
httpServerBinding = 127.0.0.1:$port
httpServerEndpoints.metrics = true

[input.journald]
path = $work/journal
type = bench
spawnExternalProcess = $2

[pipe.eventcount]
labels = sourcetype
CONF
  "$bin" monitor --conf "$run/conf" >"$run/out.txt" 2>"$run/err.txt" &
  pid=$!
  t0=$(now)
  n=0
  child_cpu=0; child_hwm=0
  anon_max=0; file_max=0
  while [ "${n:-0}" != "$entries" ]; do
    sleep 0.05
    n=$(series "$port" 'pipeline_events{sourcetype="bench"}' || true)
    c=$(pgrep -P "$pid" -f journald-reader | head -1 || true)
    anon_max=$(max "$anon_max" "$(rss_part_kb "$pid" RssAnon)")
    file_max=$(max "$file_max" "$(rss_part_kb "$pid" RssFile)")
    if [ -n "$c" ]; then child_cpu=$(cpu_seconds "$c"); child_hwm=$(hwm_kb "$c"); fi
    kill -0 "$pid" 2>/dev/null || { echo "daemon ended"; cat "$run/err.txt"; return 1; }
  done
  t1=$(now)
  secs=$(calc "$t1 - $t0")
  cpu=$(cpu_seconds "$pid"); hwm=$(hwm_kb "$pid")
  cpu_a=$(calc "$cpu + $child_cpu")
  sleep 5
  cpu_b=$(calc "$(cpu_seconds "$pid") + $( [ -n "${c:-}" ] && cpu_seconds "$c" || echo 0)")
  kill -TERM "$pid"; wait "$pid" || true
  saved=$(sqlite3 "$run/data/db" "SELECT number FROM settings WHERE key = 'journald_realtimeusec'")
  echo "$1: $entries entries in ${secs}s = $(calc "$entries / $secs") entries/s (includes start-up), CPU ${cpu_a}s" \
       "(daemon ${cpu}s, child ${child_cpu}s), peak RSS daemon $((hwm / 1024)) MB" \
       "(largest seen: anonymous $((anon_max / 1024)) MB, file-backed $((file_max / 1024)) MB), child $((child_hwm / 1024)) MB;" \
       "idle 5 s at the end: $(calc "$cpu_b - $cpu_a") CPU s; saved position after SIGTERM $saved"
}

# MODES=child or MODES=in-process runs one mode only.
[ "${MODES:-both}" = child ] || run_mode in-process false
[ "${MODES:-both}" = in-process ] || run_mode child true
