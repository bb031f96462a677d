#!/usr/bin/env bash
# The playback load benchmark: makes a CIF and a D1 recording with ffmpeg, serves them with
# strova-dvrsim on 127.0.0.1, and plays 1, 4, 16 and 32 channels of each with
# bench_playback_load, the library in its own process with a headless display. Prints a
# table; with several repeats each configuration's run with the least library CPU is kept.
#
#   bench/playback/run_load_bench.sh [BUILD_DIR] [options]
#     --seconds S     measured span per run (default 10)
#     --repeat R      runs per configuration (default 3)
#     --channels "1 4 16 32"   channel counts
#     --sizes "352x288 704x576" picture sizes
#     --raw FILE      also keep every run's result line in FILE
#
# Everything talks over loopback only; when it can, the script runs itself inside a new
# network namespace that has nothing but loopback.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=bench_dvr.sh
source "$here/bench_dvr.sh"
build="$root/build"
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$(cd "$1" && pwd)
  shift
fi
seconds=10
repeat=3
channel_counts="1 4 16 32"
sizes="352x288 704x576"
raw=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --channels) channel_counts=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    *) echo "run_load_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

host="$build/bench/playback/bench_playback_load"
dvrsim="$build/tools/dvrsim/strova-dvrsim"
for program in "$host" "$dvrsim"; do
  if [[ ! -x $program ]]; then
    echo "run_load_bench.sh: $program is missing; build $build first" >&2
    exit 1
  fi
done
command -v ffmpeg >/dev/null || { echo "run_load_bench.sh: ffmpeg is needed" >&2; exit 1; }

if [[ -z ${STROVA_LOAD_BENCH_ISOLATED:-} ]] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  export STROVA_LOAD_BENCH_ISOLATED=1
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build" \
    --seconds "$seconds" --repeat "$repeat" --channels "$channel_counts" --sizes "$sizes" \
    ${raw:+--raw "$raw"}
fi

work=$(mktemp -d /tmp/strova-load-bench.XXXXXX)
dvr_pid=""
cleanup() {
  if [[ -n $dvr_pid ]]; then
    kill "$dvr_pid" 2>/dev/null || true
    wait "$dvr_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Long enough that no channel reaches the end of its recording while it is measured.
declare -A recording
# shellcheck disable=SC2086  # the sizes are words
make_bench_recordings "$work" $(( (seconds + 6) * 25 )) $sizes
if ! start_bench_dvr "$work" "$dvrsim" 127.0.0.1; then
  echo "run_load_bench.sh: strova-dvrsim did not start" >&2
  exit 1
fi

value() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<< " $1"; }

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# $seconds s measured per run, best (least library CPU) of $repeat"
printf '%-8s %4s %9s %9s %7s %7s %6s %7s %7s %7s %6s %8s %8s %8s\n' \
  size chan fps/chan fps_min shown dropped cpu% decode% worker% transp% dvr% frame_ms first_ms all_ms
for size in $sizes; do
  for n in $channel_counts; do
    best=""
    best_cpu=""
    for _ in $(seq 1 "$repeat"); do
      line=$("$host" --port "$port" --recording "${recording[$size]}" --size "$size" \
        --channels "$n" --seconds "$seconds" --dvr-pid "$dvr_pid") || {
        echo "run_load_bench.sh: a run with $n channels of $size failed" >&2
        continue
      }
      [[ -n $raw ]] && echo "$line" >> "$raw"
      cpu=$(value "$line" cpu)
      if [[ -z $best ]] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
        best=$line
        best_cpu=$cpu
      fi
    done
    [[ -z $best ]] && continue
    printf '%-8s %4s %9s %9s %7s %7s %6s %7s %7s %7s %6s %8s %8s %8s\n' "$size" "$n" \
      "$(value "$best" fps_per_channel)" "$(value "$best" fps_min)" "$(value "$best" drawn)" \
      "$(value "$best" dropped)" "$(value "$best" cpu)" "$(value "$best" cpu_decode)" \
      "$(value "$best" cpu_worker)" "$(value "$best" cpu_transport)" "$(value "$best" dvr_cpu)" \
      "$(value "$best" first_frame_ms)" "$(value "$best" first_picture_ms)" \
      "$(value "$best" all_showing_ms)"
  done
done
