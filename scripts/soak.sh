#!/usr/bin/env bash
# Soak: 16 channels from strova-dvrsim on 127.0.0.1 looping their recordings for a given
# time, inside a loopback-only network namespace. Samples the playing process's memory
# (RSS), open descriptors and threads every interval and prints them with a summary, and
# the frames played against the frames expected at the recordings' rate.
#
#   scripts/soak.sh [-t SECONDS] [-i SAMPLE_SECONDS] [-c CHANNELS] [-b BUILD_DIR]
#
#   -t  how long (default 3600)       -i  sample interval (default 60)
#   -c  channels (default 16)         -b  build directory (default build-soak; configured
#                                         and built when needed)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=3600
interval=60
channels=16
build_dir=build-soak
while getopts "t:i:c:b:h" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    i) interval=$OPTARG ;;
    c) channels=$OPTARG ;;
    b) build_dir=$OPTARG ;;
    *) sed -n '2,11p' "$0" >&2; exit 2 ;;
  esac
done
case "$seconds$interval$channels" in *[!0-9]*) echo "soak: -t, -i and -c take numbers" >&2; exit 2 ;; esac

build="$root/$build_dir"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTROVA_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target strova-soak-player strova-dvrsim >/dev/null

player="$build/tests/faults/strova-soak-player"
dvrsim="$build/tools/dvrsim/strova-dvrsim"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

inner="ip link set lo up && exec '$player' --dvrsim '$dvrsim' --seconds $seconds --channels $channels --report-seconds $interval"
if [ "$(id -u)" -eq 0 ]; then
  unshare --net -- sh -c "$inner" >"$log" 2>&1 &
else
  unshare --map-root-user --net -- sh -c "$inner" >"$log" 2>&1 &
fi
runner=$!

pid=""
for _ in $(seq 1 600); do  # the recordings are made first: up to a minute
  pid=$(sed -n 's/^soak: pid \([0-9]*\).*/\1/p' "$log" | head -1)
  [ -n "$pid" ] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$pid" ]; then
  echo "soak: the player did not start" >&2
  cat "$log" >&2
  wait "$runner" || true
  exit 1
fi

sample() {  # prints: rss_kb fds threads
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 1
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 1
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  [ -n "$rss" ] && echo "$rss $fds $threads"
}

printf '%8s %10s %6s %8s\n' "seconds" "rss_kb" "fds" "threads"
samples=()
start=$(date +%s)
while kill -0 "$pid" 2>/dev/null; do
  if s=$(sample); then
    now=$(( $(date +%s) - start ))
    samples+=("$now $s")
    printf '%8s %10s %6s %8s\n' $now $s
  fi
  # Sleep in short steps so the end of the player is seen at once.
  for _ in $(seq 1 "$interval"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
done
status=0
wait "$runner" || status=$?

grep '^soak:' "$log"
if [ ${#samples[@]} -gt 0 ]; then
  printf '%s\n' "${samples[@]}" | awk '
    NR == 1 { r0 = $2; f0 = $3; t0 = $4; rmax = $2; fmax = $3; tmax = $4; rmin = $2 }
    { if ($2 > rmax) rmax = $2; if ($2 < rmin) rmin = $2; if ($3 > fmax) fmax = $3; if ($4 > tmax) tmax = $4
      r1 = $2; f1 = $3; t1 = $4; n = NR }
    END {
      printf "summary: %d samples; RSS %d kB first, %d kB last, %d..%d kB; descriptors %d first, %d last, max %d; threads %d first, %d last, max %d\n",
        n, r0, r1, rmin, rmax, f0, f1, fmax, t0, t1, tmax }'
fi
[ $status -eq 0 ] || echo "soak: the player failed (status $status)" >&2
exit $status
