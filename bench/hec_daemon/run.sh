#!/usr/bin/env bash
# End-to-end throughput of the Splunk HEC output: the real daemon tails one
# large log file into the loopback HTTP Event Collector (a process of its
# own in counting mode), at gzip off, level 1 and the default level, beside
# `cat` and `gzip -1` on the same file.
#
#   bench/hec_daemon/run.sh [build-dir] [work-dir]
#
# The workload is shared/bench/gen_logs.py (--lines 2000000 --seed 42, about
# 525 MB; LINES_COUNT changes the count), generated once into the work dir
# and reused; WORKLOAD=FILE takes an existing containers.json.log instead
# (hard-linked into each run, so no copy is made). RUNS="nocompression 1"
# picks the runs; a run written "v1:LEVEL" uses the older writer
# (httpEngine = v1) at that level. Needs curl and python3.
#
# Each run reports wall time, MB/s and events/s of the file's lines until
# the collector took the last one (the daemon's own count of events the
# collector accepted), the daemon's CPU seconds per GB of the file and its
# peak RSS, and beside them the steady rate up to 99 % of the lines (the
# last partial batch waits for its age cut once the file has been read).
# PERF=DIR records each daemon run with `perf record -g -e cpu-clock`
# (PERF_EVENT names another, PERF_CALLGRAPH other call-graph options) into
# DIR/<run>.data and lists every thread's CPU seconds, name and switches
# into DIR/<run>.threads; THREADS=DIR lists the threads without perf. PERF
# attaches once the daemon runs, and perf then follows none of the threads
# started later (the read pool's workers among them): for those, WRAP="perf
# record ... --". WRAP runs the daemon under a command (valgrind's, for
# example); the CPU, RSS and threads reported stay the daemon's. BASELINES=0
# leaves out the `cat` and `gzip -1` runs. OUTPUT_SETTINGS holds more lines
# of the [output.splunk] section ("rawBatchSize = 786432", for example).
# COLLECTOR names another collector program (compare.sh gives both builds
# the same one).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-hec-daemon-bench}"
bin="$build/quorvand"
collector="${COLLECTOR:-$build/tests/hec_collector}"
lines="${LINES_COUNT:-2000000}"
runs="${RUNS:-nocompression 1 default v1:nocompression v1:default}"

[ -x "$bin" ] || { echo "no executable at $bin (build the quorvand target first)" >&2; exit 1; }
[ -x "$collector" ] || { echo "no collector at $collector (build the hec_collector target first)" >&2; exit 1; }
mkdir -p "$work"
file=$(workload_file "$work" "$lines")
size=$(stat -c %s "$file")
nlines=$(wc -l <"$file")

# Events the collector accepted so far, as the daemon counts them: the sum
# of every splunk_post_events_count histogram's _sum.
posted() {
  curl -s --max-time 5 "http://127.0.0.1:$1/metrics/prometheus" |
    awk '$1 ~ /^splunk_post_events_count_sum/ { s += $2 } END { printf "%d\n", s }'
}

# Wall seconds of a command.
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  calc "$t1 - $t0"
}

printf 'file: %s lines, %d bytes (%.0f MB); %d processors; load %s\n' "$nlines" "$size" \
  "$(calc "$size / 1000000")" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
gzip_mbs=0
if [ "${BASELINES:-1}" != 0 ]; then
  cat_s=$(timed cat "$file")
  printf '%-14s %7.2f s %7.0f MB/s\n' "cat" "$cat_s" "$(calc "$size / 1000000 / $cat_s")"
  gzip_s=$(timed sh -c "gzip -1 -c '$file' >/dev/null")
  gzip_mbs=$(calc "$size / 1000000 / $gzip_s")
  printf '%-14s %7.2f s %7.0f MB/s\n' "gzip -1" "$gzip_s" "$gzip_mbs"
fi

# run LEVEL: one daemon run with compressionLevel = LEVEL.
run() {
  local level=$1 engine=v2
  case "$level" in v1:*) engine=v1; level=${level#v1:} ;; esac
  local name="level-$level"
  [ "$level" = nocompression ] && name=nocompression
  [ "$level" = default ] && name=default
  [ "$engine" = v1 ] && name="v1-$name"
  local dir="$work/run-$name"
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/data" "$dir/logs"
  ln -L "$file" "$dir/logs/containers.log" 2>/dev/null || ln -s "$file" "$dir/logs/containers.log"
  "$collector" --count --token bench >"$dir/collector.txt" 2>&1 &
  local cpid=$!
  local url
  url=$(listening_url "$dir/collector.txt" "$cpid") || exit 1
  local port
  port=$(free_port)
  {
    hec_conf_head "$dir/data" "$port" "$url"
    cat <<CONF
httpEngine = $engine
compressionLevel = $level
${OUTPUT_SETTINGS:-}

[input.files::bench]
path = $dir/logs
glob = *.log
walkingInterval = 1s
CONF
  } >"$dir/conf/quorvand.conf"
  # shellcheck disable=SC2086 # WRAP is a command line, such as valgrind's
  ${WRAP:-} "$bin" monitor --conf "$dir/conf" >"$dir/out.txt" 2>"$dir/err.txt" &
  local pid=$!
  local t0 t99
  t0=$(now)
  # The daemon itself, when WRAP forked it.
  local dpid
  dpid=$(wrapped_pid "$pid" quorvand)
  local perfpid=""
  if [ -n "${PERF:-}" ]; then
    mkdir -p "$PERF"
    perf record -q ${PERF_CALLGRAPH:--g} -e "${PERF_EVENT:-cpu-clock}" -p "$dpid" -o "$PERF/$name.data" >/dev/null 2>&1 &
    perfpid=$!
  fi
  # The last partial batch leaves only at its age cut (the output's batch
  # frequency, 5 s by default) once the file has been read: the time to 99 %
  # of the lines gives the steady rate beside the time to the last one.
  wait_posted "$port" "$pid" "$((nlines * 99 / 100))" "$dir"
  t99=$(now)
  wait_posted "$port" "$pid" "$nlines" "$dir"
  local t1 cpu peak
  t1=$(now)
  local tdir="${PERF:-${THREADS:-}}"
  if [ -n "$tdir" ]; then
    mkdir -p "$tdir"
    list_threads "$dpid" >"$tdir/$name.threads"
  fi
  if [ -n "$perfpid" ]; then
    kill -INT "$perfpid"
    wait "$perfpid" || true
  fi
  cpu=$(cpu_seconds "$dpid")
  peak=$(hwm_kb "$dpid")
  kill -TERM "$dpid"
  wait "$pid" || true
  kill -TERM "$cpid"
  wait "$cpid" || true
  local secs
  secs=$(calc "$t1 - $t0")
  printf '%-14s %7.2f s %7.0f MB/s %9.0f events/s  CPU %6.2f s (%5.2f s/GB)  peak RSS %6.1f MiB  collector: %s\n' \
    "$name" "$secs" "$(calc "$size / 1000000 / $secs")" "$(calc "$nlines / $secs")" "$cpu" \
    "$(calc "$cpu / ($size / 1000000000)")" "$(calc "$peak / 1024")" "$(tail -1 "$dir/collector.txt")"
  local steady
  steady=$(calc "$t99 - $t0")
  printf '%-14s steady: %7.2f s to 99 %% of the lines, %7.0f MB/s %9.0f events/s\n' "" "$steady" \
    "$(calc "$size * 0.99 / 1000000 / $steady")" "$(calc "$nlines * 0.99 / $steady")"
  if [ "$level" = 1 ] && [ "${BASELINES:-1}" != 0 ]; then
    printf '%-14s %.1f x the gzip -1 speed (steady %.1f x)\n' "" "$(calc "$size / 1000000 / $secs / $gzip_mbs")" \
      "$(calc "$size * 0.99 / 1000000 / $steady / $gzip_mbs")"
  fi
  rm -rf "$dir"
}

for level in $runs; do run "$level"; done
