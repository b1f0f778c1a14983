#!/usr/bin/env bash
# End-to-end cost of the Docker backend: the real daemon (environment
# docker) follows the containers the fake engine lists and reads their
# json-file logs into the devnull output.
#
#   bench/docker_daemon/run.sh [build-dir] [work-dir]
#   ONLY=many|one bench/docker_daemon/run.sh ...
#
# many: CONTAINERS (100) containers with LINES (200) small lines each: time
#       from the start until every byte was read, CPU per container set-up,
#       RSS per container (above an idle daemon without containers), and
#       CPU while quiet for QUIET (10) seconds.
# one:  one container whose log is the shared workload (gen_logs.py, 2,000,000
#       lines, about 525 MB): MB/s; compare with bench/file_daemon/run.sh
#       ONLY=one on the same machine.
# Needs the quorvand and fake_docker_engine targets, curl and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
# shellcheck source=../support/fake_engine.sh
. "$repo/bench/support/fake_engine.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-docker-daemon-bench}"
n="${CONTAINERS:-100}"
lines="${LINES:-200}"
quiet="${QUIET:-10}"

engine_builds
mkdir -p "$work"

if part many; then
  run="$work/many"
  rm -rf "$run"
  mkdir -p "$run/containers"
  python3 - "$run/containers" "$n" "$lines" <<'PY'
import os, sys
root, n, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(1, n + 1):
    cid = "%064x" % i
    os.makedirs(os.path.join(root, cid), exist_ok=True)
    with open(os.path.join(root, cid, cid + "-json.log"), "w") as f:
        for l in range(1, lines + 1):
            f.write('{"log":"container %d line %d of the benchmark\\n","stream":"stdout",'
                    '"time":"2024-03-01T10:00:02.000000001Z"}\n' % (i, l))
PY
  size=$(cat "$run"/containers/*/*-json.log | wc -c)

  # An idle daemon over an engine without containers: the baseline RSS.
  start_engine "$run" 0
  port=$(free_port)
  docker_conf "$run" "$port"
  "$bin" monitor --conf "$run/conf" >"$run/out0.txt" 2>"$run/err0.txt" &
  pid=$!
  # Up once its metrics answer; then a second to settle.
  for _ in $(seq 1 250); do curl -sf --max-time 1 "http://127.0.0.1:$port/metrics/prometheus" >/dev/null && break; sleep 0.04; done
  sleep 1
  base_kb=$(rss_kb "$pid")
  stop "$pid"
  stop "$engine_pid"
  rm -rf "$run/data"

  start_engine "$run" "$n"
  port=$(free_port)
  docker_conf "$run" "$port"
  t0=$(now)
  "$bin" monitor --conf "$run/conf" >"$run/out.txt" 2>"$run/err.txt" &
  pid=$!
  read_until "$port" "$size" "$pid"
  t1=$(now)
  cpu=$(cpu_seconds "$pid")
  sleep 1
  rss=$(rss_kb "$pid")
  c0=$(cpu_seconds "$pid")
  sleep "$quiet"
  c1=$(cpu_seconds "$pid")
  stop "$pid"
  stop "$engine_pid"
  printf '== %d containers, %d lines each (%d bytes)\n' "$n" "$lines" "$size"
  printf 'start until every byte read: %7.3f s\n' "$(calc "$t1 - $t0")"
  printf 'CPU until read:              %7.3f s  (%.1f ms per container)\n' "$cpu" "$(calc "$cpu * 1000 / $n")"
  printf 'RSS: %.1f MB, idle daemon %.1f MB: %.0f KB per container\n' "$(calc "$rss / 1024")" \
    "$(calc "$base_kb / 1024")" "$(calc "($rss - $base_kb) / $n")"
  printf 'CPU while quiet:             %7.3f s over %d s (%.2f%% of a core)\n' "$(calc "$c1 - $c0")" "$quiet" \
    "$(calc "($c1 - $c0) * 100 / $quiet")"
fi

if part one; then
  run="$work/one"
  rm -rf "$run"
  file=$(workload_file "$work" "${LINES_COUNT:-2000000}")
  d="$run/containers/$(id 1)"
  mkdir -p "$d"
  ln "$file" "$d/$(id 1)-json.log" 2>/dev/null || cp "$file" "$d/$(id 1)-json.log"
  size=$(stat -L -c %s "$d/$(id 1)-json.log")
  cat "$d/$(id 1)-json.log" >/dev/null
  start_engine "$run" 1
  port=$(free_port)
  docker_conf "$run" "$port"
  eval "$(WATCH_OUT="$run/out.txt" WATCH_ERR="$run/err.txt" python3 "$repo/bench/file_daemon/watch.py" "$port" "$size" -- \
    "$bin" monitor --conf "$run/conf")"
  stop "$engine_pid"
  [ "$ok" = 1 ] || { echo "the daemon ended (status $status)" >&2; cat "$run/err.txt" >&2; exit 1; }
  mb=$(calc "$size / 1000000")
  printf '== one container, %.0f MB json-file log\n' "$mb"
  printf 'quorvand monitor (devnull): %7.3f s  %8.0f MB/s  (start-up included)\n' "$daemon_s" "$(calc "$mb / $daemon_s")"
  printf 'CPU seconds until read:     %7.2f\n' "$read_cpu"
  printf 'peak RSS while reading:     %7.1f MB\n' "$(calc "$peak_kb / 1024")"
fi
