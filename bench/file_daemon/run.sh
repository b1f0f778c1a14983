#!/usr/bin/env bash
# End-to-end throughput of the file inputs: the real daemon tails one large
# log file into the devnull output with positions saved, beside `cat` on the
# same file; then FILES copies of it at once (4 by default); then the idle
# cost of IDLE_FILES tailed files that stay quiet (100 by default), with the
# daemon's threads, open descriptors and open-file limit, and how long a line
# written to a quiet file takes to be read.
#
#   bench/file_daemon/run.sh [build-dir] [work-dir]
#   ONLY=one|many|full|idle bench/file_daemon/run.sh ...   # one part alone
#   WATCH_POLL=steady bench/file_daemon/run.sh ...          # poll every 5 ms throughout (watch.py)
#
# The workload is shared/bench/gen_logs.py (--lines 2000000 --seed 42, about
# 525 MB); it is generated once into the work dir and reused. Needs curl,
# sqlite3 and python3 (watch.py starts and times the daemon).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-file-daemon-bench}"
bin="$build/quorvand"
lines="${LINES_COUNT:-2000000}"

[ -x "$bin" ] || { echo "no executable at $bin (build the quorvand target first)" >&2; exit 1; }
mkdir -p "$work"
if [ ! -s "$work/containers.json.log" ]; then
  python3 "$gen" --out "$work/containers" --lines "$lines" --seed 42 >/dev/null
fi


# write_conf DIR PORT LOGDIR [extra keys of the section]
write_conf() {
  mkdir -p "$1/conf" "$1/data"
  cat >"$1/conf/quorvand.conf" <<CONF
[general]
environment = linux
logLevel = warn
dataPath = $1/data
defaultOutput = devnull
httpServerBinding = 127.0.0.1:$2
httpServerEndpoints.metrics = true
${GENERAL_KEYS:-}

[input.files::bench]
path = $3
glob = *.log
$4
CONF
}

# ---- one large file ---------------------------------------------------------------
# tail_one NAME FILE KEYS [COPIES]: one run of the daemon over FILE (or over
# COPIES copies of it, each a file of its own) with KEYS added to the section
# (and any sections after them).
tail_one() {
run="$work/run-$1"
copies="${4:-1}"
rm -rf "$run"
mkdir -p "$run/logs"
if [ "$copies" = 1 ]; then
  ln -L "$2" "$run/logs/containers.log" 2>/dev/null || cp "$2" "$run/logs/containers.log"
else
  # A hard link would be the same file to the inputs: real copies.
  for i in $(seq 1 "$copies"); do cp "$2" "$run/logs/containers$i.log"; done
fi
file="$run/logs/containers.log"
[ "$copies" = 1 ] || file="$run/logs/containers1.log"
size=$(( $(stat -c %s "$file") * copies ))
nlines=$(( $(wc -l <"$file") * copies ))

cat "$run"/logs/*.log >/dev/null  # warm the page cache for both readers
t0=$(now); cat "$run"/logs/*.log >/dev/null; t1=$(now)
cat_s=$(calc "$t1 - $t0")

port=$(free_port)
write_conf "$run" "$port" "$run/logs" "$3"
# watch.py starts the daemon and polls it from one process: a curl, awk and
# sleep per poll took 100-200 ms on a busy machine, which the run's end
# then carried.
eval "$(WATCH_OUT="$run/out.txt" WATCH_ERR="$run/err.txt" python3 "$here/watch.py" "$port" "$size" -- \
  "$bin" monitor --conf "$run/conf")"
[ "$ok" = 1 ] || { echo "the daemon ended (status $status)" >&2; cat "$run/err.txt" >&2; exit 1; }
pos=$(sqlite3 "$run/data/db" "SELECT sum(pos) FROM ack WHERE output = 'devnull'")
mb=$(calc "$size / 1000000")
printf '== %s\n' "$1"
printf 'file: %s lines, %d bytes (%.0f MB)\n' "$nlines" "$size" "$mb"
printf 'cat > /dev/null:           %8.3f s  %8.0f MB/s\n' "$cat_s" "$(calc "$mb / $cat_s")"
printf 'quorvand monitor (devnull): %7.3f s  %8.0f MB/s  (start-up included)\n' "$daemon_s" "$(calc "$mb / $daemon_s")"
[ "$first_s" != "$daemon_s" ] && printf 'reading alone:              %7.3f s  %8.0f MB/s  (from the first bytes counted)\n' \
  "$(calc "$daemon_s - $first_s")" "$(calc "($size - $firstbytes) / 1000000 / ($daemon_s - $first_s)")"
printf 'CPU seconds until read:     %7.2f  (%.2f CPU-s/GB)\n' "$read_cpu" "$(calc "$read_cpu / ($size / 1000000000)")"
printf 'peak RSS while reading:     %7.1f MB (VmHWM)\n' "$(calc "$peak_kb / 1024")"
printf 'peak RSS whole run:         %7.1f MB (wait4)\n' "$(calc "$maxrss_kb / 1024")"
printf 'metrics polls of the watcher: %s\n' "$polls"
printf 'saved position after SIGTERM: %s of %s\n' "$pos" "$size"
rm -rf "$run"
}

# The default chain: a section without pipe keys runs the line-end trim
# alone.
part one && tail_one "default chain (trim)" "$work/containers.json.log" "walkingInterval = 1s"
part many && tail_one "${FILES:-4} files at once, default chain (trim)" "$work/containers.json.log" "walkingInterval = 1s" "${FILES:-4}"
# The full chain over the bare lines: multi-line records joined (stack
# frames onto their request), level, message and time extracted, events
# counted by source and level.
part full && tail_one "full chain (join, extraction with time, event counting)" "$work/containers.plain.log" "walkingInterval = 1s
source = bench
eventPattern = ^\\d{4}-\\d\\d-\\d\\dT
extraction = ^(?P<ts>\\S+) (?P<level>[A-Z]+) (?P<msg>(?s:.*))\$
extractionMessageField = msg
timestampField = ts

[pipe.eventcount]
labels = source
fields = level"

# ---- quiet files ------------------------------------------------------------------------
part idle || exit 0
nidle="${IDLE_FILES:-100}"
idle="$work/idle"
rm -rf "$idle"
mkdir -p "$idle/logs"
head -c 20000 "$work/containers.plain.log" >"$idle/first"
for i in $(seq -w 1 "$nidle"); do cp "$idle/first" "$idle/logs/app$i.log"; done
total=$((nidle * 20000))
port=$(free_port)
# An input opens at most 1000 files unless told otherwise.
GENERAL_KEYS=""
[ "$nidle" -le 1000 ] || GENERAL_KEYS="fileInputMaxFiles = $nidle"
write_conf "$idle" "$port" "$idle/logs" ""
# Started with a soft open-file limit of 1024, as a login shell has it: the
# daemon raises it to the hard limit, or 10,000 files would not open.
(ulimit -Sn 1024 && exec "$bin" monitor --conf "$idle/conf" >"$idle/out.txt" 2>"$idle/err.txt") &
pid=$!
while :; do
  read=$(metric "$port" file_input_read_bytes || true)
  [ "${read:-0}" = "$total" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "the idle daemon ended" >&2; cat "$idle/err.txt" >&2; exit 1; }
  sleep 0.05
done
sleep 2
c0=$(cpu_seconds "$pid"); sleep 10; c1=$(cpu_seconds "$pid")
open=$(metric "$port" file_input_open)
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
fds=$(ls "/proc/$pid/fd" | wc -l)
printf '%s tailed quiet files: %s open, idle RSS %.1f MB, %s threads, %s descriptors, CPU over 10 s of quiet %.2f s (%.1f %% of a core; polling 250 ms per file, backing off to 2 s, walk every 5 s)\n' \
  "$nidle" "$open" "$(calc "$(rss_kb "$pid") / 1024")" "$threads" "$fds" "$(calc "$c1 - $c0")" "$(calc "($c1 - $c0) * 10")"
printf 'open files limit of the daemon (soft, hard; started with a soft 1024): %s\n' "$(awk '/^Max open files/ {print $4", "$5}' "/proc/$pid/limits")"
# A line written to quiet files: how long until each is read (the longest
# back-off is 8 x 250 ms).
for i in 1 2 3; do
  f=$(printf '%s/logs/app%0*d.log' "$idle" "${#nidle}" $((i * nidle / 4 + 1)))
  before=$(metric "$port" file_input_read_bytes)
  t0=$(now)
  echo "a line written to a quiet file $i" >>"$f"
  while [ "$(metric "$port" file_input_read_bytes)" = "$before" ]; do sleep 0.01; done
  printf 'a new line in a quiet file read after %.0f ms\n' "$(calc "($(now) - $t0) * 1000")"
  sleep 1.3
done
kill -TERM "$pid"
wait "$pid" || true
rm -rf "$idle"
