#!/usr/bin/env bash
# What relisting costs the engine: the real daemon (environment docker,
# listing every 4 s) follows CONTAINERS (1000) running containers of the
# loopback engine that started over the last SPREAD (7200) seconds, so their
# status lines age while it runs ("Up 12 seconds", "Up 3 minutes", "Up
# About an hour"). Once the first listing is described, over WINDOW (60)
# seconds: the listings made and the containers inspected (the daemon's
# docker_http_client_request_seconds counts of "getcontainers" and
# "getcontainer"). No container changes: the target is 0 inspections.
# Then container c1 restarts without an event (same id, new pid): how long
# until a listing inspects it again (the target: within one listing, 4 s;
# given up after 660 s, past the ten-minute refresh of every record).
#
#   bench/docker_relist/run.sh [build-dir] [work-dir]
#   CONTAINERS=200 WINDOW=20 bench/docker_relist/run.sh
# Needs the quorvand and fake_docker_engine targets, curl and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
# shellcheck source=../support/fake_engine.sh
. "$repo/bench/support/fake_engine.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-docker-relist-bench}"
n="${CONTAINERS:-1000}"
spread="${SPREAD:-7200}"
window="${WINDOW:-60}"

engine_builds

run="$work/run"
rm -rf "$run"
mkdir -p "$run/containers"
start_engine "$run" "$n" --started-within "$spread"
port=$(free_port)
docker_conf "$run" "$port"
# The relisting interval is 8/10 of the engine time-out.
sed -i 's|^url = unix://.*|&\ntimeout = 5s|' "$run/conf/quorvand.conf"

count() {
  curl -s --max-time 5 "http://127.0.0.1:$port/metrics/prometheus" |
    awk -v op="$1" 'index($1, "docker_http_client_request_seconds_count{") == 1 && index($1, "op=\"" op "\"") > 0 {print $2}'
}

"$bin" monitor --conf "$run/conf" >"$run/out.txt" 2>"$run/err.txt" &
pid=$!
trap 'stop "$pid"; stop "$engine_pid"' EXIT
for _ in $(seq 1 3000); do
  got=$(count getcontainer || true)
  [ "${got:-0}" -ge "$n" ] 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "the daemon ended" >&2; cat "$run/err.txt" >&2; exit 1; }
  sleep 0.02
done
l0=$(count getcontainers)
i0=$(count getcontainer)
sleep "$window"
l1=$(count getcontainers)
i1=$(count getcontainer)
echo "containers=$n started_within=${spread}s window=${window}s"
echo "listings=$((l1 - l0)) inspections=$((i1 - i0)) first_listing_inspections=$i0"

t0=$(now)
kill -USR2 "$engine_pid"
seen=""
while [ "$(calc "$(now) - $t0 < 660")" = 1 ]; do
  [ "$(count getcontainer)" -gt "$i1" ] 2>/dev/null && { seen=$(calc "$(now) - $t0"); break; }
  sleep 0.02
done
echo "restart_inspected_after_s=${seen:-never (660 s)}"
