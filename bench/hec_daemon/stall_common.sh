# What the stall benches share: a series of the daemon's metrics (summed
# over its labels; $mport is the daemon's metrics port), a process's
# threads, and the files they read. Sourced, not run.

# series NAME: the sum of the series whose name begins with NAME.
series() {
  curl -s --max-time 2 "http://127.0.0.1:$mport/metrics/prometheus" |
    awk -v n="$1" 'index($1, n) == 1 { s += $2 } END { printf "%.0f\n", s }'
}
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# make_files DIR FILES LINES SIZE: FILES files of LINES lines of SIZE bytes
# (the file's and line's numbers, then x's) into DIR.
make_files() {
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import os, sys
d, files, lines, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
os.makedirs(d, exist_ok=True)
for f in range(files):
    with open(os.path.join(d, "f%04d.log" % f), "w") as out:
        for i in range(lines):
            head = "file %d line %d " % (f, i)
            out.write(head + "x" * (size - len(head) - 1) + "\n")
PY
}

# start_stall_daemon SECTION LOGS SHUTDOWN [EXTRA]: writes the daemon's
# configuration into $work/conf (the output SECTION, the *.log files of
# LOGS with EXTRA lines for them, metrics on $mport, data in $work/data,
# SHUTDOWN as its shutdown time-out) and starts $bin on it, its output
# into $work/out.txt and err.txt; its pid in daemon_pid.
start_stall_daemon() {
  cat >"$work/conf/quorvand.conf" <<CONF
[general]
environment = linux
logLevel = warn
dataPath = $work/data
httpServerBinding = 127.0.0.1:$mport
httpServerEndpoints.metrics = true
shutdownTimeout = $3
fileInputMaxFiles = 10000
$1

[input.files::bench]
path = $2
glob = *.log
walkingInterval = 1s
${4:-}
CONF
  "$bin" monitor --conf "$work/conf" >>"$work/out.txt" 2>>"$work/err.txt" &
  daemon_pid=$!
}

# stall_setup BUILD WORK: the paths of a stall bench (build, work, bin,
# collector; stall_s from STALL_S, 20 by default), its work folder made
# anew, and descriptors for one per tailed file. Fails without the daemon.
stall_setup() {
  build="$1"
  work="$2"
  bin="$build/quorvand"
  collector="$build/tests/hec_collector"
  stall_s="${STALL_S:-20}"
  [ -x "$bin" ] || { echo "no executable at $bin" >&2; exit 1; }
  rm -rf "$work"
  mkdir -p "$work"
  ulimit -n 65536 2>/dev/null || true
}

# silent_peer PORT READ: a peer that accepts every connection on PORT and
# never answers; with READ 1 it reads what comes (an HTTP peer that takes
# the request), with 0 it never reads (a syslog receiver that stopped
# reading). Its pid in silent_peer_pid.
silent_peer() {
  python3 - "$1" "$2" <<'PY' &
import socket, struct, sys, threading, time
for _ in range(120):
    try:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", int(sys.argv[1])))
        break
    except OSError:
        time.sleep(0.5)
else:
    sys.exit("the silent peer could not bind")
read = sys.argv[2] == "1"
s.listen(4096)
held = []
def drain(c):
    try:
        while c.recv(1 << 16):
            pass
    except OSError:
        pass
while True:
    c, _ = s.accept()
    # Reset at the end rather than closed: no port of a peer that takes
    # over stays in TIME_WAIT.
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    if read:
        threading.Thread(target=drain, args=(c,), daemon=True).start()
    else:
        held.append(c)
PY
  silent_peer_pid=$!
  sleep 0.5
}
