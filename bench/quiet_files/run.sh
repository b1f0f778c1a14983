#!/usr/bin/env bash
# The idle cost of tailed files that stay quiet: the real daemon tails
# FILES files (1000 by default, each 20,000 bytes of the shared workload's
# plain lines) into devnull; once they are read, the script reports over
# QUIET_S seconds of quiet (10 by default) the CPU share, the resident set
# (and where it lies: heap and other anonymous memory, the executable's
# pages, shared libraries, thread stacks), threads and descriptors, then how
# long a line written to a quiet file takes to be read (the polling
# guarantee: 250 ms, backing off to 2 s). FILES=0 gives the daemon's own
# base. RUNS repeats the whole measurement. WRITE_LPS=n makes the files
# small writers instead: over the measured seconds every file gets n lines
# a second; PREADS=1 also counts the daemon's pread calls then (strace).
#
#   bench/quiet_files/run.sh [build-dir] [work-dir]
#   FILES=10000 RUNS=3 bench/quiet_files/run.sh build-x
#
# Needs curl; the workload is generated once (2,000 lines) into the work dir.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-quiet-files-bench}"
bin="$build/quorvand"
nfiles="${FILES:-1000}"
quiet="${QUIET_S:-10}"
runs="${RUNS:-1}"

[ -x "$bin" ] || { echo "no executable at $bin (build the quorvand target first)" >&2; exit 1; }
mkdir -p "$work"
[ -s "$work/w.plain.log" ] || python3 "$gen" --out "$work/w" --lines 2000 --seed 42 >/dev/null
head -c 20000 "$work/w.plain.log" >"$work/first"

# Resident kB of the mappings of pid $1, summed by kind.
rss_by_kind() {
  awk -v exe="$(readlink "/proc/$1/exe")" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = $6; kind = "anon";
      if (name == exe) kind = "exe"; else if (name ~ /\[stack/) kind = "stack";
      else if (name == "[heap]") kind = "heap"; else if (name ~ /^\//) kind = "files";
      next }
    /^Rss:/ { sum[kind] += $2 }
    END { printf "exe %.1f, files %.1f, heap %.1f, anon %.1f, stack %.1f MB",
          sum["exe"]/1024, sum["files"]/1024, sum["heap"]/1024, sum["anon"]/1024, sum["stack"]/1024 }
  ' "/proc/$1/smaps"
}

one_run() {
  local run="$work/run" port pid total c0 c1 threads fds open
  rm -rf "$run"
  mkdir -p "$run/logs" "$run/conf" "$run/data"
  python3 -c '
import sys
first = open(sys.argv[1], "rb").read()
n = int(sys.argv[3])
for i in range(1, n + 1):
    with open("%s/app%0*d.log" % (sys.argv[2], len(str(n)), i), "wb") as f:
        f.write(first)
' "$work/first" "$run/logs" "$nfiles"
  total=$((nfiles * 20000))
  port=$(free_port)
  local general=""
  [ "$nfiles" -le 1000 ] || general="fileInputMaxFiles = $nfiles"
  { devnull_conf_head "$run/data" "$port"; cat <<CONF
$general

[input.files::bench]
path = $run/logs
glob = *.log
CONF
  } >"$run/conf/quorvand.conf"
  # A login shell's soft open-file limit: the daemon raises it itself.
  (ulimit -Sn 1024 && exec "$bin" monitor --conf "$run/conf" >"$run/out.txt" 2>"$run/err.txt") &
  pid=$!
  while :; do
    read=$(metric "$port" file_input_read_bytes || true)
    [ -n "$read" ] && [ "${read%.*}" -ge "$total" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the daemon ended" >&2; cat "$run/err.txt" >&2; exit 1; }
    sleep 0.05
  done
  sleep 2
  local writer="" tracer=""
  if [ "${WRITE_LPS:-0}" -gt 0 ]; then
    python3 - "$run/logs" "$WRITE_LPS" "$quiet" <<'PY' &
import os, sys, time
d, lps, secs = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
files = [open(os.path.join(d, n), "ab", buffering=0) for n in sorted(os.listdir(d))]
step, n, t0 = 1.0 / lps, 0, time.monotonic()
while time.monotonic() - t0 < secs:
    for f in files:
        f.write(b"a line of a small writer %d that logs a little text now and then\n" % n)
    n += 1
    time.sleep(max(0.0, t0 + n * step - time.monotonic()))
PY
    writer=$!
    if [ -n "${PREADS:-}" ]; then
      strace -f -c -e trace=pread64 -o "$run/strace.txt" -p "$pid" 2>/dev/null &
      tracer=$!
    fi
  fi
  c0=$(cpu_seconds "$pid"); sleep "$quiet"; c1=$(cpu_seconds "$pid")
  if [ -n "$writer" ]; then
    wait "$writer" || true
    if [ -n "$tracer" ]; then
      kill -INT "$tracer" 2>/dev/null || true
      wait "$tracer" 2>/dev/null || true
      printf '  pread64 calls over %s s: %s\n' "$quiet" "$(awk '/pread64/ {print $4}' "$run/strace.txt")"
    fi
  fi
  open=$(metric "$port" file_input_open)
  threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
  fds=$(ls "/proc/$pid/fd" | wc -l)
  printf '%s quiet files (%s open): RSS %.1f MB (%s), %s threads, %s descriptors, %.1f %% of a core over %s s\n' \
    "$nfiles" "${open:-0}" "$(calc "$(rss_kb "$pid") / 1024")" "$(rss_by_kind "$pid")" "$threads" "$fds" \
    "$(calc "($c1 - $c0) * 100 / $quiet")" "$quiet"
  if [ "$nfiles" -gt 0 ]; then
    local lat=()
    for i in 1 2 3; do
      f=$(printf '%s/logs/app%0*d.log' "$run" "${#nfiles}" $((i * nfiles / 4 + 1)))
      before=$(metric "$port" file_input_read_bytes)
      t0=$(now)
      echo "a line written to a quiet file $i" >>"$f"
      while [ "$(metric "$port" file_input_read_bytes)" = "$before" ]; do sleep 0.01; done
      lat+=("$(calc "int(($(now) - $t0) * 1000)")")
      sleep 2.3
    done
    printf '  a new line in a quiet file read after %s ms\n' "${lat[*]}"
  fi
  [ -z "${KEEP:-}" ] || { echo "  daemon pid $pid left running (KEEP)"; return; }
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$run"
}

echo "load: $(uptime | sed 's/.*load average/load average/')"
for _ in $(seq 1 "$runs"); do one_run; done
