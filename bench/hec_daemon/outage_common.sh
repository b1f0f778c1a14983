# shellcheck shell=bash
# What the outage benches share: a collector on $cport ($collector; each
# run's totals in $work/collector-N.txt) that goes away and comes back, the
# events the collector runs counted, the position the daemon saved for
# $work/logs/app.log, and the daemon's configuration. Sourced, not run.

# outage_setup BUILD WORK: the paths of an outage bench (build, work, bin,
# collector), its work folder removed. Fails without the daemon or the
# collector.
outage_setup() {
  build="$1"
  work="$2"
  bin="$build/quorvand"
  collector="$build/tests/hec_collector"
  [ -x "$bin" ] || { echo "no executable at $bin" >&2; exit 1; }
  [ -x "$collector" ] || { echo "no collector at $collector" >&2; exit 1; }
  rm -rf "$work"
}

collector_n=0
collector_pid=""
# start_collector: the collector on cport; its totals go to collector-N.txt.
start_collector() {
  collector_n=$((collector_n + 1))
  start_listening collector "$work/collector-$collector_n.txt" "$collector" --port "$cport" --count --token bench
  collector_pid=$listening_pid
}
stop_collector() {
  kill -TERM "$collector_pid" 2>/dev/null || true
  wait "$collector_pid" 2>/dev/null || true
}
# collected_by [FILE...]: the events the collector runs whose totals FILEs
# (or the standard input) hold counted.
collected_by() { awk -F'events=' '/^requests=/ { split($2, a, " "); s += a[1] } END { print s + 0 }' "$@"; }

# The position the acknowledgement database holds for app.log (0 without a
# row); every line arrived once it is the file's size.
saved_pos() {
  sqlite3 "$work/data/db" "SELECT pos FROM ack WHERE inode = $(stat -c %i "$work/logs/app.log")" 2>/dev/null |
    head -1 | awk '{ print $1 + 0 }'
}

# write_outage_conf LEVEL SHUTDOWN: the daemon's configuration in
# $work/conf: the *.log files of $work/logs into the Splunk HEC output on
# cport, metrics on $mport, data in $work/data, log level LEVEL and SHUTDOWN
# as its shutdown time-out.
write_outage_conf() {
  cat >"$work/conf/quorvand.conf" <<CONF
[general]
environment = linux
logLevel = $1
dataPath = $work/data
defaultOutput = splunk
httpServerBinding = 127.0.0.1:$mport
httpServerEndpoints.metrics = true
shutdownTimeout = $2

[output.splunk]
url = http://127.0.0.1:$cport/services/collector/event/1.0
token = bench

[input.files::bench]
path = $work/logs
glob = *.log
walkingInterval = 1s
CONF
}
