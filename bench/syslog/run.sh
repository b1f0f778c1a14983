#!/usr/bin/env bash
# End-to-end throughput of the syslog output: the real daemon tails the
# shared workload's bare lines (gen_logs.py --lines 2000000 --seed 42, about
# 380 MB) and sends every line over TCP, first to a sink that only reads and
# counts, then to a real syslog-ng writing them to a file.
#
#   bench/syslog/run.sh [build-dir] [work-dir]
#
# Needs python3, curl, socat, syslog-ng (Debian syslog-ng-core).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=../support/daemon.sh
. "$repo/bench/support/daemon.sh"
build="${1:-${BUILD_DIR:-$repo/build}}"
work="${2:-${TMPDIR:-/tmp}/quorvand-syslog-bench}"
bin="$build/quorvand"
lines="${LINES_COUNT:-2000000}"

[ -x "$bin" ] || { echo "no executable at $bin (build the quorvand target first)" >&2; exit 1; }
mkdir -p "$work"
if [ ! -s "$work/containers.plain.log" ]; then
  python3 "$gen" --out "$work/containers" --lines "$lines" --seed 42 >/dev/null
fi
src="$work/containers.plain.log"
size=$(stat -c %s "$src")
nlines=$(wc -l <"$src")


# A receiver that only reads, into a file in the page cache (socat): its
# size and modification time tell the bytes received and when the last came.
filecount() { [ -f "$1" ] || { echo "0 0"; return; }; echo "$(stat -c %s "$1") $(stat -c %.9Y "$1")"; }

# run NAME ADDRESS COUNTER: the daemon over the workload, sending to
# ADDRESS; COUNTER prints "<bytes> <time of the last byte>" of the receiver.
run() {
  local name=$1 address=$2 counter=$3 dir="$work/run-$1"
  rm -rf "$dir"; mkdir -p "$dir/logs" "$dir/conf" "$dir/data"
  ln -L "$src" "$dir/logs/app.log" 2>/dev/null || cp "$src" "$dir/logs/app.log"
  local port; port=$(free_port)
  cat >"$dir/conf/quorvand.conf" <<CONF
[general]
environment = linux
logLevel = warn
dataPath = $dir/data
defaultOutput = syslog
httpServerBinding = 127.0.0.1:$port
httpServerEndpoints.metrics = true

[output.syslog]
network = tcp
address = $address

[input.files::bench]
path = $dir/logs
glob = *.log
walkingInterval = 1s
syslog.format = {{message}}
CONF
  cat "$src" >/dev/null
  "$bin" monitor --conf "$dir/conf" >"$dir/out.txt" 2>"$dir/err.txt" &
  local pid=$! t0 tfirst=""; t0=$(now)
  while :; do
    [ -z "$tfirst" ] && [ "$($counter | cut -d' ' -f1)" != "0" ] && tfirst=$(now)
    [ "$(metric "$port" file_input_read_bytes || true)" = "$size" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the daemon ended" >&2; cat "$dir/err.txt" >&2; exit 1; }
    sleep 0.05
  done
  # Read to the end; now wait until the receiver has had nothing new for 1 s.
  local prev="" cur
  while :; do
    cur=$($counter)
    [ -n "$prev" ] && [ "${cur%% *}" = "${prev%% *}" ] && break
    prev=$cur; sleep 1
  done
  local cpu; cpu=$(cpu_seconds "$pid")
  kill -TERM "$pid"; wait "$pid" || true
  local bytes=${cur%% *} tlast=${cur##* }
  local secs; secs=$(calc "$tlast - $t0")
  printf '== %s\n' "$name"
  printf 'file: %s lines, %d bytes; received %d bytes\n' "$nlines" "$size" "$bytes"
  printf 'start to last byte received: %7.3f s  %7.0f MB/s  (start-up included)\n' "$secs" "$(calc "$bytes / 1000000 / $secs")"
  [ -n "$tfirst" ] && printf 'first to last byte received: %7.3f s  %7.0f MB/s\n' "$(calc "$tlast - $tfirst")" \
    "$(calc "$bytes / 1000000 / ($tlast - $tfirst)")"
  printf 'daemon CPU seconds:          %7.2f  (%.0f MB per CPU second)\n' "$cpu" "$(calc "$bytes / 1000000 / $cpu")"
}

# ---- a sink that only reads -------------------------------------------------------
sport=$(free_port)
rm -f "$work/sink.out"
socat -u "TCP-LISTEN:$sport,reuseaddr,fork" "OPEN:$work/sink.out,creat,append" &
sinkpid=$!
trap 'kill $sinkpid 2>/dev/null || true; [ -n "${ngpid:-}" ] && kill $ngpid 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do (echo -n >/dev/tcp/127.0.0.1/$sport) 2>/dev/null && break; sleep 0.05; done
run "tcp-sink" "127.0.0.1:$sport" "filecount $work/sink.out"
rm -f "$work/sink.out"

# ---- syslog-ng ---------------------------------------------------------------------
ng="$work/syslog-ng"; rm -rf "$ng"; mkdir -p "$ng"
nport=$(free_port)
cat >"$ng/syslog-ng.conf" <<NG
@version: 3.38
options { chain_hostnames(no); stats_freq(0); };
source s_in { network(transport("tcp") ip("127.0.0.1") port($nport) flags(no-parse) log_iw_size(100000)); };
destination d_file { file("$ng/received.log" template("\${MESSAGE}\n")); };
log { source(s_in); destination(d_file); };
NG
/usr/sbin/syslog-ng -F --no-caps -f "$ng/syslog-ng.conf" -R "$ng/persist" -p "$ng/pid" -c "$ng/ctl" >"$ng/out.txt" 2>&1 &
ngpid=$!
for _ in $(seq 1 200); do (echo >/dev/tcp/127.0.0.1/$nport) 2>/dev/null && break; sleep 0.05; done
run "syslog-ng" "127.0.0.1:$nport" "filecount $ng/received.log"
