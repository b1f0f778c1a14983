#!/usr/bin/env bash
# The idle cost of followed containers that write nothing: the real daemon
# (environment docker) follows CONTAINERS (500) containers of the loopback
# engine, each with a small json-file log, into devnull. Once every log is
# read, over QUIET (20) seconds of quiet: the CPU share, threads and the RSS
# per container above an idle daemon over an engine without containers;
# then one line written to each container's log, and how long until all
# of them were read. Figures beside the targets: <= 2 % of a core, <= 40
# threads, <= 0.15 MB per container, every line read within 10 s.
#
#   bench/quiet_containers/run.sh [build-dir] [work-dir]
#   CONTAINERS=5 bench/quiet_containers/run.sh
#   PERF=1 ...   also records where the quiet daemon spends its CPU
#                (perf record -g, report in the work dir)
# Needs the quorvand and fake_docker_engine targets, curl and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
# shellcheck source=../support/fake_engine.sh
. "$repo/bench/support/fake_engine.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-quiet-containers-bench}"
n="${CONTAINERS:-500}"
quiet="${QUIET:-20}"

engine_builds

run="$work/run"
rm -rf "$run"
mkdir -p "$run/containers"
python3 - "$run/containers" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(1, n + 1):
    cid = "%064x" % i
    os.makedirs(os.path.join(root, cid), exist_ok=True)
    with open(os.path.join(root, cid, cid + "-json.log"), "w") as f:
        f.write('{"log":"container %d started\\n","stream":"stdout","time":"2024-03-01T10:00:02.000000001Z"}\n' % i)
PY
size=$(cat "$run"/containers/*/*-json.log | wc -c)

# The baseline: an idle daemon over an engine without containers.
start_engine "$run" 0
port=$(free_port)
docker_conf "$run" "$port"
"$bin" monitor --conf "$run/conf" >"$run/out0.txt" 2>"$run/err0.txt" &
pid=$!
for _ in $(seq 1 250); do curl -sf --max-time 1 "http://127.0.0.1:$port/metrics/prometheus" >/dev/null && break; sleep 0.04; done
sleep 3
base_kb=$(rss_kb "$pid")
base_threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
stop "$pid"
stop "$engine_pid"
rm -rf "$run/data"

start_engine "$run" "$n"
port=$(free_port)
docker_conf "$run" "$port"
"$bin" monitor --conf "$run/conf" >"$run/out.txt" 2>"$run/err.txt" &
pid=$!
read_until "$port" "$size" "$pid"
# Let the start's extra workers linger out.
sleep 12
rss=$(rss_kb "$pid")
c0=$(cpu_seconds "$pid")
if [ -n "${PERF:-}" ]; then
  perf record -g -o "$run/perf.data" -p "$pid" -- sleep "$quiet" >/dev/null 2>&1
else
  sleep "$quiet"
fi
c1=$(cpu_seconds "$pid")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
wakeups=0
for t in /proc/"$pid"/task/*; do
  w=$(awk '{print $3}' "$t/schedstat" 2>/dev/null || echo 0)
  wakeups=$((wakeups + w))
done

names=$(cat /proc/"$pid"/task/*/comm | sort | uniq -c | sort -rn | awk '{printf "%s %s, ", $1, $2}')

# One line into each quiet log (written in one go); how long until all of
# them were read.
before=$(metric "$port" file_input_read_bytes)
t0=$(now)
added=$(python3 - "$run/containers" "$n" <<'PY'
import sys
root, n = sys.argv[1], int(sys.argv[2])
line = b'{"log":"a line after the quiet\\n","stream":"stdout","time":"2024-03-01T10:00:03.000000001Z"}\n'
for i in range(1, n + 1):
    cid = "%064x" % i
    with open("%s/%s/%s-json.log" % (root, cid, cid), "ab") as f:
        f.write(line)
print(len(line) * n)
PY
)
read_until "$port" "$(( ${before%.*} + added ))" "$pid"
t1=$(now)
stop "$pid"
stop "$engine_pid"

echo "load: $(uptime | sed 's/.*load average/load average/')"
printf '== %d quiet containers (devnull)\n' "$n"
printf 'CPU while quiet: %.2f %% of a core over %d s (target <= 2 %%)\n' "$(calc "($c1 - $c0) * 100 / $quiet")" "$quiet"
printf 'threads: %d (idle daemon without containers: %d; target <= 40): %s\n' "$threads" "$base_threads" "$names"
printf 'RSS: %.1f MB, idle daemon %.1f MB: %.3f MB per container (target <= 0.15)\n' "$(calc "$rss / 1024")" \
  "$(calc "$base_kb / 1024")" "$(calc "($rss - $base_kb) / 1024 / $n")"
printf 'a line written to each container: all %d read after %.2f s (target <= 10 s)\n' "$n" "$(calc "$t1 - $t0")"
printf 'time slices of all threads since start (schedstat): %d\n' "$wakeups"
[ -z "${PERF:-}" ] || { perf report -i "$run/perf.data" --no-children --stdio 2>/dev/null | head -80 >"$work/perf.txt"; echo "perf report: $work/perf.txt"; }
