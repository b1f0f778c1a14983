# Shell helpers of the benchmark scripts that run the daemon against the
# loopback Docker engine (tests/fake_docker_engine), sourced after
# bench/support/daemon.sh; engine_builds sets `bin` and `engine`.

# engine_builds: the daemon (bin) and the fake engine (engine) of the build
# folder $build; exits unless both are built.
engine_builds() {
  bin="$build/quorvand"
  engine="$build/tests/fake_docker_engine"
  [ -x "$bin" ] || { echo "no executable at $bin (build the quorvand target first)" >&2; exit 1; }
  [ -x "$engine" ] || { echo "no fake engine at $engine (build the fake_docker_engine target)" >&2; exit 1; }
}

# The fake engine's id of container number $1.
id() { printf '%064x' "$1"; }

# start_engine RUN N [FLAG...]: the fake engine with N containers on
# RUN/docker.sock, further flags passed on; sets engine_pid.
start_engine() {
  local run="$1" n="$2"
  shift 2
  "$engine" --socket "$run/docker.sock" --containers "$n" "$@" >"$run/engine.txt" 2>&1 &
  engine_pid=$!
  for _ in $(seq 1 500); do
    grep -q '^listening on' "$run/engine.txt" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "the fake engine did not start" >&2
  exit 1
}

# docker_conf RUN PORT: RUN/conf/quorvand.conf for a daemon following the
# engine on RUN/docker.sock into devnull, container logs below
# RUN/containers; the caller may append sections.
docker_conf() {
  mkdir -p "$1/conf" "$1/data"
  cat >"$1/conf/quorvand.conf" <<CONF
[general]
environment = docker
logLevel = warn
dataPath = $1/data
defaultOutput = devnull
httpServerBinding = 127.0.0.1:$2
httpServerEndpoints.metrics = true

[general.docker]
url = unix://$1/docker.sock

[input.files]
path = $1/containers
CONF
}

# read_until PORT BYTES PID: waits (polling every 20 ms) until the daemon
# on PORT has read BYTES; exits the script when its PID ends first.
read_until() {
  local got
  while :; do
    got=$(metric "$1" file_input_read_bytes || true)
    [ "${got%.*}" -ge "$2" ] 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { echo "the daemon ended" >&2; exit 1; }
    sleep 0.02
  done
}

# stop PID: SIGTERM, then waits for it to end.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
