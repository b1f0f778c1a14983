#!/usr/bin/env bash
# A look at a running daemon's heap, for KUBE_FLOOD_PROBE (kube_flood.cpp):
#
#   KUBE_FLOOD_PROBE="bench/kube_flood/heap_probe.sh" PROBE_DIR=DIR \
#     build-rel/bench/kube_flood_bench 5000 20 removed
#   heap_probe.sh PID LABEL
#
# Writes into PROBE_DIR (default /tmp/kube-flood-probe) LABEL.txt: the
# daemon's smaps_rollup, its threads, and jemalloc's statistics as
# malloc_stats_print gives them (bytes allocated, active, resident and
# mapped; per arena and size class); and, when the daemon runs with
# jemalloc's profiler sampling (MALLOC_CONF=prof_active:true,...), a heap
# profile LABEL.heap of the allocations still live, for
#   jeprof --text --base=before.heap build-rel/quorvand after.heap
# LABEL.metrics holds what the daemon's metrics endpoint gave (its
# loopback port found with ss). PROBE_PURGE=1 then has jemalloc return
# every arena's freed pages (what a trim after the burst would give) and
# appends the RSS after it, at the reading "after" (the last of a run
# without "long"). Attaches gdb, which stops the daemon for a second or
# two; needs the daemon's symbols (malloc_stats_print is not exported).
set -euo pipefail
pid=$1
label=$2
dir=${PROBE_DIR:-/tmp/kube-flood-probe}
mkdir -p "$dir"
out="$dir/$label.txt"
heap="$dir/$label.heap"
{
  echo "== $label, pid $pid, $(date -u +%H:%M:%S)"
  grep -E '^(VmRSS|RssAnon|RssFile|Threads)' "/proc/$pid/status"
  cat "/proc/$pid/smaps_rollup"
} >"$out"
rm -f "$heap"
# stderr goes to the file while the statistics are written (every thread
# is stopped meanwhile), then back; the profile goes to $heap (it fails,
# harmlessly, without sampling).
timeout 120 gdb -p "$pid" -batch -nx \
  -ex 'set $saved = (int)dup(2)' \
  -ex "set \$fd = (int)open(\"$out.stats\", 01101, 0644)" \
  -ex 'call (int)dup2($fd, 2)' \
  -ex 'call (void)malloc_stats_print(0, 0, "xeh")' \
  -ex 'call (int)dup2($saved, 2)' \
  -ex 'call (int)close($fd)' \
  -ex 'call (int)close($saved)' \
  -ex 'set $name = (const char**)malloc(8)' \
  -ex "set \$name[0] = \"$heap\"" \
  -ex 'call (int)mallctl("prof.dump", 0, 0, $name, 8)' \
  >"$dir/$label.gdb" 2>&1 || true
cat "$out.stats" >>"$out" 2>/dev/null || true
rm -f "$out.stats"
if [ "${PROBE_PURGE:-0}" = 1 ] && [ "$label" = after ]; then
  # The RSS just before, as the daemon may have returned pages itself
  # since the first reading.
  echo "== before purging every arena" >>"$out"
  grep -E '^(VmRSS|RssAnon)' "/proc/$pid/status" >>"$out"
  timeout 120 gdb -p "$pid" -batch -nx -ex 'call (int)mallctl("arena.4096.purge", 0, 0, 0, 0)' >>"$dir/$label.gdb" 2>&1 || true
  echo "== after purging every arena" >>"$out"
  grep -E '^(VmRSS|RssAnon)' "/proc/$pid/status" >>"$out"
fi
port=$(ss -ltnpH 2>/dev/null | awk -v p="pid=$pid," 'index($0, p) && $4 ~ /^127\.0\.0\.1:/ { sub(/.*:/, "", $4); print $4; exit }')
if [ -n "$port" ]; then
  curl -s --max-time 10 "http://127.0.0.1:$port/metrics/prometheus" >"$dir/$label.metrics" || true
fi
