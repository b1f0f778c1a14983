#!/usr/bin/env bash
# End-to-end throughput of the Elasticsearch output: the real daemon tails
# one large log file into the loopback bulk API server (a process of its
# own that only counts and answers), once per compression setting, beside
# zlib's own one-core gzip rate on the same bytes.
#
#   bench/es_daemon/run.sh [build-dir] [work-dir]
#
# The workload is shared/bench/gen_logs.py (--lines 2000000 --seed 42, about
# 525 MB; LINES_COUNT changes the count); it is generated once into the work
# dir and reused (WORKLOAD=FILE takes an existing one). HTTP_ENGINE=v1 runs the older writer instead; MODES picks
# runs ("name:level ...", default all three); SERVER names another server
# command that prints "listening on <url>" (such as a bare sink, to check
# that the bulk server is not what limits a run). PERF=DIR records each
# daemon run with `perf record -g -e cpu-clock` (PERF_EVENT names another,
# such as sched:sched_switch for where threads wait) into DIR/<run>.data and
# lists every thread's CPU seconds into DIR/<run>.threads. WRAP runs the
# daemon under a command (such as "valgrind --tool=callgrind"); ES_CONF adds
# lines to [output.elasticsearch] (such as "rawBatchSize = 786432"). Needs curl
# and python3; /usr/bin/time (package time) adds the whole run's peak memory.
#
# Each run prints the time until every line was posted and its rate, the
# steady rate (from the first post to the one before the last: the daemon's
# start and file discovery come before, and the file's last batch is cut
# only by its age, Frequency, after it), the daemon's CPU seconds and peak
# RSS, the server's CPU and totals, the mean time of one post at the client
# and the server's CPU per post.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-es-daemon-bench}"
bin="$build/quorvand"
server="${SERVER:-$build/tests/es_bulk_server}"
lines="${LINES_COUNT:-2000000}"
engine="${HTTP_ENGINE:-v2}"

[ -x "$bin" ] || { echo "no executable at $bin (build the quorvand target first)" >&2; exit 1; }
[ -n "${SERVER:-}" ] || [ -x "$server" ] || { echo "no server at $server (build the es_bulk_server target first)" >&2; exit 1; }
mkdir -p "$work"
file=$(workload_file "$work" "$lines")
size=$(stat -c %s "$file")
nlines=$(wc -l <"$file")

# The events the output posted so far: the sum of every
# elasticsearch_post_events_count histogram's _sum.
posted() {
  curl -s --max-time 5 "http://127.0.0.1:$1/metrics/prometheus" |
    awk '$1 ~ /^elasticsearch_post_events_count_sum/ { s += $2 } END { printf "%d\n", s }'
}

# zlib's own rate at a level, on one core, over the file's bytes.
zlib_rate() {
  python3 - "$file" "$1" <<'PY'
import sys, time, zlib
data = open(sys.argv[1], 'rb').read()
level = int(sys.argv[2])
c = zlib.compressobj(level, zlib.DEFLATED, 31)
t = time.perf_counter()
out = c.compress(data) + c.flush()
dt = time.perf_counter() - t
print("%.0f" % (len(data) / 1e6 / dt))
PY
}

printf 'file: %s lines, %d bytes (%.0f MB); httpEngine = %s; %d processors\n' "$nlines" "$size" \
  "$(calc "$size / 1000000")" "$engine" "$(nproc)"

# run NAME LEVEL: one daemon run with compressionLevel = LEVEL.
run() {
  local name=$1 level=$2
  local dir="$work/run-$name"
  rm -rf "$dir"
  mkdir -p "$dir/conf" "$dir/data" "$dir/logs"
  ln -L "$file" "$dir/logs/containers.log" 2>/dev/null || cp "$file" "$dir/logs/containers.log"
  if [ -n "${SERVER:-}" ]; then $server >"$dir/server.txt" 2>&1 & else "$server" --count >"$dir/server.txt" 2>&1 & fi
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
defaultOutput = elasticsearch
httpServerBinding = 127.0.0.1:$port
httpServerEndpoints.metrics = true
fields.agent.version = 1.2.3

[output.elasticsearch]
host = $url
dataStream = logs-quorvand-{{agent.version}}
queueSize = 1024
compressionLevel = $level
httpEngine = $engine
${ES_CONF:-}

[input.files::bench]
path = $dir/logs
glob = *.log
walkingInterval = 1s
CONF
  local timer=()
  [ -x /usr/bin/time ] && timer=(/usr/bin/time -v -o "$dir/time.txt")
  # shellcheck disable=SC2086 # WRAP is a command line, such as valgrind's
  "${timer[@]}" ${WRAP:-} "$bin" monitor --conf "$dir/conf" >"$dir/out.txt" 2>"$dir/err.txt" &
  local timepid=$!
  local t0 pid=""
  t0=$(now)
  if [ ${#timer[@]} -eq 0 ]; then pid=$timepid; else
    for _ in $(seq 1 500); do pid=$(pgrep -P "$timepid" || true); [ -n "$pid" ] && break; sleep 0.01; done
  fi
  [ -n "$pid" ] || { echo "the daemon did not start" >&2; cat "$dir/err.txt" >&2; exit 1; }
  local perfpid=""
  if [ -n "${PERF:-}" ]; then
    mkdir -p "$PERF"
    perf record -q ${PERF_CALLGRAPH:--g} -e "${PERF_EVENT:-cpu-clock}" -p "$pid" -o "$PERF/$name.data" >/dev/null 2>&1 &
    perfpid=$!
  fi
  # Until every line is posted, noting when the posted count first rose and
  # when it last rose before its final rise. The steady rate runs between
  # the two: before the first post the daemon starts and finds the file
  # (walkingInterval), and once the file ends its last batch is cut only by
  # its age (Frequency, 5 s by default); neither wait says anything of the
  # rate.
  local n=0 last=0 tlast="" tstream="" nstream=0 t1 tfirst="" nfirst=0
  while :; do
    n=$(posted "$port" || true)
    n=${n:-0}
    if [ "$n" -ge "$nlines" ]; then
      t1=$(now)
      tstream=${tlast:-$t1}
      nstream=$last
      break
    fi
    if [ "$n" -ne "$last" ]; then last=$n; tlast=$(now); [ -n "$tfirst" ] || { tfirst=$tlast; nfirst=$n; }; fi
    kill -0 "$pid" 2>/dev/null || { echo "the daemon ended" >&2; cat "$dir/out.txt" "$dir/err.txt" >&2; exit 1; }
    sleep 0.02
  done
  # Mean time of one bulk post at the client (send, server, answer read),
  # from the daemon's own request timer.
  local postms
  postms=$(curl -s --max-time 5 "http://127.0.0.1:$port/metrics/prometheus" |
    awk '$1 ~ /^elasticsearch_post_requests_seconds_sum/ { s += $2 } $1 ~ /^elasticsearch_post_requests_seconds_count/ { n += $2 }
      END { if (n > 0) printf "%d posts, %.2f ms each at the client", n, 1000 * s / n; else printf "no posts" }')
  if [ -n "$perfpid" ]; then
    list_threads "$pid" >"$PERF/$name.threads"
    kill -INT "$perfpid"
    wait "$perfpid" || true
  fi
  local cpu peak
  cpu=$(cpu_seconds "$pid")
  peak=$(hwm_kb "$pid")
  local scpu
  scpu=$(cpu_seconds "$spid")
  kill -TERM "$pid"
  wait "$timepid" || true
  kill -TERM "$spid"
  wait "$spid" || true
  local secs
  secs=$(calc "$t1 - $t0")
  local steady="-"
  if [ -n "$tfirst" ] && [ "$nstream" -gt "$nfirst" ]; then
    steady=$(awk "BEGIN { printf \"%.0f\", $size * ($nstream - $nfirst) / $nlines / 1000000 / ($tstream - $tfirst) }")
  fi
  printf '%-14s %7.2f s %7.0f MB/s (steady %5s MB/s)  CPU %6.2f s  peak RSS %6.1f MB' "$name" "$secs" \
    "$(calc "$size / 1000000 / $secs")" "$steady" "$cpu" "$(calc "$peak / 1024")"
  if [ -s "$dir/time.txt" ]; then
    printf '  (whole run %.1f MB)' "$(calc "$(awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}' "$dir/time.txt") / 1024")"
  fi
  printf '  server (CPU %.2f s): %s\n' "$scpu" "$(tail -1 "$dir/server.txt")"
  printf '%-14s first post after %.2f s; %s; server %.2f ms of CPU per post\n' "" "$(calc "${tfirst:-$t1} - $t0")" "$postms" \
    "$(calc "1000 * $scpu / $(awk -F'[= ]' '{print $2}' <<<"$(tail -1 "$dir/server.txt")")")"
}

for m in ${MODES:-nocompression:nocompression level-1:1 default:default}; do
  case "${m#*:}" in
    1) printf '%-14s zlib one core level 1: %s MB/s\n' "" "$(zlib_rate 1)" ;;
    default) printf '%-14s zlib one core level 6 (default): %s MB/s\n' "" "$(zlib_rate 6)" ;;
  esac
  run "${m%%:*}" "${m#*:}"
done
