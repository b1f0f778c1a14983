# Shell helpers shared by the end-to-end benchmark scripts (bench/*/run.sh),
# sourced after they set `repo`: the workload generator's path and small
# readings of a running daemon.

# shared/bench/gen_logs.py beside the checkout (or in /work/shared).
gen="$repo/../shared/bench/gen_logs.py"
[ -f "$gen" ] || gen="/work/shared/bench/gen_logs.py"

# A TCP port of 127.0.0.1 that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# A TCP port of 127.0.0.1 below the ephemeral range that was free a moment
# ago: while nothing listens on it, the daemon's reconnects could otherwise
# be given it as their own port and connect to themselves, holding it.
low_port() {
  python3 -c '
import random, socket
lo = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    p = random.randrange(max(1024, lo - 8000), lo)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: s.close()
'
}
# Whether the part $1 of a script runs: every part, or the one ONLY names.
part() { [ -z "${ONLY:-}" ] || [ "$ONLY" = "$1" ]; }
# The value of one unlabelled series of the daemon on port $1.
metric() { curl -s --max-time 5 "http://127.0.0.1:$1/metrics/prometheus" | awk -v n="$2" '$1==n {print $2}'; }
# utime + stime of a pid, in seconds (0 once it has gone).
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
now() { date +%s.%N; }
# The pid of program $2 that pid $1 runs: $1 itself, or the child of that
# name a wrapper forked (perf record does; valgrind runs the program in its
# own process, which keeps the tool's name), looked for during 1 s.
wrapped_pid() {
  local child
  for _ in $(seq 1 50); do
    [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ] && { echo "$1"; return; }
    child=$(pgrep -P "$1" -x "$2" | head -1)
    [ -n "$child" ] && { echo "$child"; return; }
    sleep 0.02
  done
  echo "$1"
}
# The general section of a bench daemon whose events go to devnull; the
# caller appends its inputs (and any more general settings first).
devnull_conf_head() { # data_path metrics_port
  cat <<CONF
[general]
environment = linux
logLevel = warn
dataPath = $1
defaultOutput = devnull
httpServerBinding = 127.0.0.1:$2
httpServerEndpoints.metrics = true
CONF
}
# The head of a bench daemon's configuration that sends to a HEC collector:
# its general section and the splunk output's url and token. The caller
# appends the output's other settings and its inputs.
hec_conf_head() { # data_path metrics_port collector_url
  cat <<CONF
[general]
environment = linux
logLevel = warn
dataPath = $1
defaultOutput = splunk
httpServerBinding = 127.0.0.1:$2
httpServerEndpoints.metrics = true

[output.splunk]
url = $3/services/collector/event/1.0
token = bench
CONF
}

calc() { awk "BEGIN { print $1 }"; }
# The URL a loopback server started in the background prints as
# "listening on URL" into file $1, waited for up to $3 seconds (5 by
# default); fails (after killing pid $2) when it never does:
# url=$(listening_url F PID) || exit 1.
listening_url() {
  local url=""
  for _ in $(seq 1 $((${3:-5} * 100))); do
    url=$(awk '/^listening on/ {print $3}' "$1" 2>/dev/null)
    [ -n "$url" ] && { echo "$url"; return 0; }
    sleep 0.01
  done
  echo "the server did not start" >&2
  kill "$2"
  return 1
}
# start_listening NAME FILE COMMAND...: COMMAND in the background, its
# output in FILE, until it prints "listening on"; sets listening_pid. A
# fixed port can stay taken for a while after a listener went away (the
# daemon's side of old connections), so a start is tried again for a
# minute; exits the script (naming the server NAME) when none succeeds.
start_listening() {
  local name="$1" file="$2"
  shift 2
  for _ in $(seq 1 120); do
    "$@" >"$file" 2>&1 &
    listening_pid=$!
    for _ in $(seq 1 100); do
      grep -q '^listening on' "$file" 2>/dev/null && return 0
      kill -0 "$listening_pid" 2>/dev/null || break
      sleep 0.01
    done
    kill -TERM "$listening_pid" 2>/dev/null || true
    wait "$listening_pid" 2>/dev/null || true
    sleep 0.5
  done
  echo "the $name did not start" >&2
  exit 1
}
# Waits until the caller's own `posted PORT` reaches $3, looking every
# 20 ms at the daemon on port $1; exits the script with the daemon's
# out.txt and err.txt (in folder $4) when its pid $2 ends first.
wait_posted() {
  local n
  while :; do
    n=$(posted "$1" || true)
    [ "${n:-0}" -ge "$3" ] && return 0
    kill -0 "$2" 2>/dev/null || { echo "the daemon ended" >&2; cat "$4/out.txt" "$4/err.txt" >&2; exit 1; }
    sleep 0.02
  done
}
# The shared workload's JSON-lines file of $2 lines, generated once into
# folder $1 and reused; WORKLOAD names an existing file instead.
workload_file() {
  if [ -n "${WORKLOAD:-}" ]; then
    echo "$WORKLOAD"
    return
  fi
  local src="$1/containers-$2"
  if [ ! -s "$src.json.log" ]; then
    python3 "$gen" --out "$src" --lines "$2" --seed 42 >/dev/null
    rm -f "$src.plain.log"
  fi
  echo "$src.json.log"
}
# Every thread of pid $1, busiest first: its seconds on a core and waiting
# for one (schedstat), its voluntary and forced switches, its id and name.
list_threads() {
  local hz
  hz=$(getconf CLK_TCK)
  for t in /proc/"$1"/task/*; do
    # The user and system split from stat (fields 14 and 15 once the name,
    # which may hold spaces, is cut off): a reading thread's system time is
    # mostly the kernel's copy of what it read.
    stat=$(sed 's/.*) //' "$t/stat" 2>/dev/null) || continue
    awk -v tid="${t##*/}" -v hz="$hz" -v stat="$stat" 'NR == FNR { run = $1 / 1e9; wait = $2 / 1e9; next }
      /^Name:/ { name = $2 } /^voluntary_ctxt/ { v = $2 } /^nonvoluntary_ctxt/ { n = $2 }
      END { split(stat, f, " ")
        printf "%8.2f s on cpu %8.2f s runnable  %8d voluntary %8d forced %6.2f s user %6.2f s sys  %s %s\n",
          run, wait, v, n, f[12] / hz, f[13] / hz, tid, name }' \
      "$t/schedstat" "$t/status" 2>/dev/null
  done | sort -rn
}
