#!/usr/bin/env bash
# The HEC daemon's throughput of two builds, measured in the same session
# on the same file: run.sh alternated between them, A B B A B A ..., so that
# a drift of the machine's load weighs on both alike.
#
#   bench/hec_daemon/compare.sh BUILD_A BUILD_B [PAIRS] [WORK_DIR]
#
# PAIRS (default 3) runs of each build; RUNS picks the levels as for run.sh
# (default nocompression: file -> HEC without compression). Both builds post
# to BUILD_A's collector. Prints every run, then per build and level the
# mean and range of MB/s to the last line, steady MB/s (to 99 % of the
# lines), CPU seconds per GB and peak RSS.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
a=$(cd "$1" && pwd)
b=$(cd "$2" && pwd)
pairs=${3:-3}
work="${4:-${TMPDIR:-/tmp}/quorvand-hec-compare}"
export RUNS="${RUNS:-nocompression}"
export BASELINES=0
export COLLECTOR="$a/tests/hec_collector"
log="$work/compare.log"
mkdir -p "$work"
: >"$log"

one() {
  local tag=$1 build=$2
  echo "## $tag $build load $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$log"
  "$here/run.sh" "$build" "$work" 2>&1 | grep -v '^file:' | sed "s/^/$tag /" | tee -a "$log"
}

for i in $(seq 1 "$pairs"); do
  if [ $((i % 2)) = 1 ]; then
    one A "$a"
    one B "$b"
  else
    one B "$b"
    one A "$a"
  fi
done

echo
echo "A = $a"
echo "B = $b"
# The run lines: "<tag> <level> <secs> s <MB/s> MB/s <ev/s> events/s CPU <s> s (<s/GB> s/GB) peak RSS <MiB> MiB ..."
# and "<tag> steady: <secs> s to 99 % of the lines, <MB/s> MB/s ...".
awk '
  $2 == "steady:" { k = $1 " " lvl; st[k] = st[k] " " $11; next }
  $1 != "##" && $6 == "MB/s" {
    lvl = $2; k = $1 " " lvl; keys[k] = 1
    mbs[k] = mbs[k] " " $5
    g = $0; sub(/.*\(/, "", g); sub(/ s\/GB.*/, "", g); cpu[k] = cpu[k] " " g
    r = $0; sub(/.*peak RSS */, "", r); sub(/ MiB.*/, "", r); rss[k] = rss[k] " " r
  }
  function stat(list,   n, v, i, s, lo, hi) {
    n = split(list, v, " "); s = 0; lo = v[1]; hi = v[1]
    for (i = 1; i <= n; i++) { s += v[i]; if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
    return sprintf("%7.1f (%s-%s, %d runs)", s / n, lo, hi, n)
  }
  END {
    for (k in keys) {
      printf "%-18s MB/s %s  steady MB/s %s\n", k, stat(mbs[k]), stat(st[k])
      printf "%-18s CPU s/GB %s  peak RSS MiB %s\n", k, stat(cpu[k]), stat(rss[k])
    }
  }' "$log" | sort
