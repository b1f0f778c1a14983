#!/usr/bin/env bash
# What an engine that answers without end costs the daemon: the real
# daemon (environment docker, the Docker events input on) against the fake
# engine, which answers a gigabyte (made while it is sent, held nowhere) on
# one endpoint at a time, then mends it (SIGUSR1).
#
#   bench/docker_hostile/run.sh [build-dir] [work-dir]
#   ONLY=listing|inspect|events HOSTILE=20 bench/docker_hostile/run.sh ...
#
# For each endpoint: the peak RSS of the daemon (VmHWM) over HOSTILE (20)
# seconds of gigabyte answers, beside the RSS of a daemon over a healthy
# engine (the base) and the target (base + 96 MiB); the answers of a
# gigabyte the daemon met (its "source failed" warnings and the events
# input's skipped events); then how long after the engine mends it the
# container's log was read, and the RSS 5 s after that.
# Needs the quorvand and fake_docker_engine targets, curl and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
# shellcheck source=../support/fake_engine.sh
. "$repo/bench/support/fake_engine.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-docker-hostile-bench}"
hostile="${HOSTILE:-20}"

engine_builds
mkdir -p "$work"

id1=$(id 1)

# prepare RUN PORT: configuration and the container's log (100 lines).
prepare() {
  rm -rf "$1"
  mkdir -p "$1/conf" "$1/data" "$1/containers/$id1"
  for i in $(seq 1 100); do
    printf '{"log":"line %d of the container\\n","stream":"stdout","time":"2024-03-01T10:00:02.000000001Z"}\n' "$i"
  done >"$1/containers/$id1/$id1-json.log"
  docker_conf "$1" "$2"
  cat >>"$1/conf/quorvand.conf" <<CONF

[input.docker_events]
type = docker_events
CONF
  size=$(stat -c %s "$1/containers/$id1/$id1-json.log")
}

# wait_up PORT PID: until the daemon's metrics answer.
wait_up() {
  for _ in $(seq 1 500); do
    curl -sf --max-time 1 "http://127.0.0.1:$1/metrics/prometheus" >/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { echo "the daemon ended" >&2; exit 1; }
    sleep 0.04
  done
  echo "the daemon did not come up" >&2
  exit 1
}

# read_all PORT PID BOUND: until the container's log was read; 1 when the
# bound (seconds) passed first.
read_all() {
  local t0 got
  t0=$(now)
  while :; do
    got=$(metric "$1" file_input_read_bytes || true)
    [ "${got%.*}" -ge "$size" ] 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { echo "the daemon ended" >&2; exit 1; }
    [ "$(calc "(($(now) - $t0) > $3)")" = 1 ] && return 1
    sleep 0.05
  done
}


# The base: a daemon over a healthy engine, its container read.
run="$work/base"
port=$(free_port)
prepare "$run" "$port"
start_engine "$run" 1
"$bin" monitor --conf "$run/conf" >"$run/out.txt" 2>"$run/err.txt" &
pid=$!
wait_up "$port" "$pid"
read_all "$port" "$pid" 60 || { echo "the healthy engine's container was not read" >&2; exit 1; }
sleep 3
base_kb=$(rss_kb "$pid")
base_hwm_kb=$(hwm_kb "$pid")
stop "$pid"
stop "$engine_pid"
printf '== base: a daemon over a healthy engine: RSS %.1f MB (peak %.1f MB)\n' "$(calc "$base_kb / 1024")" \
  "$(calc "$base_hwm_kb / 1024")"
printf '   target: peak RSS within base + 96 MiB = %.1f MB\n' "$(calc "$base_kb / 1024 + 96 * 1048576 / 1024 / 1024")"

for case in listing inspect events; do
  part "$case" || continue
  case "$case" in
    listing) path="/containers/json" ;;
    inspect) path="/containers/*/json" ;;
    events) path="/events" ;;
  esac
  run="$work/$case"
  port=$(free_port)
  prepare "$run" "$port"
  start_engine "$run" 1 --huge "$path"
  "$bin" monitor --conf "$run/conf" >"$run/out.txt" 2>"$run/err.txt" &
  pid=$!
  wait_up "$port" "$pid"
  sleep "$hostile"
  peak_kb=$(hwm_kb "$pid")
  during_kb=$(rss_kb "$pid")
  met=$({ grep -c -e 'larger than' -e 'longer than' "$run/err.txt" "$run/out.txt" || true; } |
    awk -F: '{s += $NF} END {print s + 0}')
  kill -USR1 "$engine_pid"
  t0=$(now)
  if read_all "$port" "$pid" 120; then
    took=$(calc "$(now) - $t0")
  else
    took="not within 120"
  fi
  sleep 5
  after_kb=$(rss_kb "$pid")
  after_hwm_kb=$(hwm_kb "$pid")
  stop "$pid"
  stop "$engine_pid"
  printf '== %s (%s) answering 1 GiB for %d s: %d warnings of answers past a cap\n' "$case" "$path" "$hostile" "$met"
  printf '   peak RSS %.1f MB = base + %.1f MiB (target <= base + 96 MiB); RSS at the end %.1f MB\n' \
    "$(calc "$peak_kb / 1024")" "$(calc "($peak_kb - $base_kb) / 1024")" "$(calc "$during_kb / 1024")"
  printf '   engine mended: log read %s s later; RSS 5 s after %.1f MB (peak over the whole run %.1f MB)\n' \
    "$took" "$(calc "$after_kb / 1024")" "$(calc "$after_hwm_kb / 1024")"
done
