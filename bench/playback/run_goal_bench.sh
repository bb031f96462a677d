#!/usr/bin/env bash
# The library's idle cost and its playback cost against an anchor pipeline, in one run, as
# two tables with their goals. Makes the load benchmark's CIF and D1 recordings with ffmpeg,
# serves them with strova-dvrsim on 127.0.0.1, and measures:
#   idle      bench_idle after C_Strova_Init only, and logged in with no channel playing
#   playback  bench_playback_load (the library) and bench_anchor (libavcodec's mpeg4
#             decoder + libswscale + a copy to the screen, same pacing, no network) for
#             1 CIF, 32 CIF, 16 D1 and 32 D1, and 32 D1 again on four processors
#
#   bench/playback/run_goal_bench.sh [BUILD_DIR] [options]
#     --seconds S          measured span per playback run (default 10)
#     --idle-seconds S     measured span per idle state (default 20)
#     --repeat R           runs per playback row, the least CPU of each side kept (default 2)
#     --decode-threads T   set playback.decode_threads to T in the library and give the anchor
#                          T threads; `auto` (the default, as the library's own default) gives
#                          the anchor one per processor of the row; `none` leaves the library
#                          unset and gives the anchor one thread (for a library without it)
#     --four-cpus LIST     the processors of the four-processor row (taskset list; default the
#                          first four this script may use; without four, the row is left out)
#     --parts "idle playback"   which tables
#     --rows "1-CIF 32-CIF 16-D1 32-D1 32-D1/4p"   which playback rows
#     --raw FILE           also keep every run's result line in FILE
#
# Every program runs under a time bound, so the whole run is bounded (about
# 2 * idle-seconds + 10 * repeat * (seconds + 4) seconds). Everything talks over loopback
# only; when it can, the script runs itself inside a new network namespace that has nothing
# but loopback, and it stops the simulator and removes its files however it ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=bench_dvr.sh
source "$here/bench_dvr.sh"
arguments=("$@")
build="$root/build"
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$(cd "$1" && pwd)
  shift
  arguments=("$build" "$@")
fi
seconds=10
idle_seconds=20
repeat=2
decode_threads=auto
four_cpus=""
parts="idle playback"
row_names="1-CIF 32-CIF 16-D1 32-D1 32-D1/4p"
raw=""
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || { echo "run_goal_bench.sh: $1 needs a value" >&2; exit 2; }
  case $1 in
    --seconds) seconds=$2 ;;
    --idle-seconds) idle_seconds=$2 ;;
    --repeat) repeat=$2 ;;
    --decode-threads) decode_threads=$2 ;;
    --four-cpus) four_cpus=$2 ;;
    --parts) parts=$2 ;;
    --rows) row_names=$2 ;;
    --raw) raw=$2 ;;
    *) echo "run_goal_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
counts=("$seconds" "$idle_seconds" "$repeat")
[[ $decode_threads != auto && $decode_threads != none ]] && counts+=("$decode_threads")
for number in "${counts[@]}"; do
  [[ $number =~ ^[0-9]+$ && $number -ge 1 && $number -le 600 ]] || {
    echo "run_goal_bench.sh: $number is no count of 1 to 600" >&2
    exit 2
  }
done
[[ -z $four_cpus || $four_cpus =~ ^[0-9,-]+$ ]] || {
  echo "run_goal_bench.sh: --four-cpus takes a processor list such as 0-3" >&2
  exit 2
}

bin="$build/bench/playback"
dvrsim="$build/tools/dvrsim/strova-dvrsim"
for program in "$bin/bench_playback_load" "$bin/bench_anchor" "$bin/bench_idle" "$dvrsim"; do
  if [[ ! -x $program ]]; then
    echo "run_goal_bench.sh: $program is missing; build $build first" >&2
    exit 1
  fi
done
command -v ffmpeg >/dev/null || { echo "run_goal_bench.sh: ffmpeg is needed" >&2; exit 1; }
command -v timeout >/dev/null || { echo "run_goal_bench.sh: timeout is needed" >&2; exit 1; }

if [[ -z ${STROVA_GOAL_BENCH_ISOLATED:-} ]] && command -v unshare >/dev/null &&
   unshare -n true 2>/dev/null; then
  export STROVA_GOAL_BENCH_ISOLATED=1
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "${arguments[@]}"
fi
isolation="a network namespace with only loopback"
[[ -n ${STROVA_GOAL_BENCH_ISOLATED:-} ]] || isolation="the host's loopback (no namespace could be made)"

# The processors this process may use, one number a line.
allowed_cpus() {
  local list part
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  IFS=, read -ra parts_of_list <<<"$list"
  for part in "${parts_of_list[@]}"; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
if [[ -z $four_cpus ]]; then
  mapfile -t cpus < <(allowed_cpus)
  if [[ ${#cpus[@]} -ge 4 ]]; then four_cpus=$(IFS=,; echo "${cpus[*]:0:4}"); fi
fi

work=$(mktemp -d /tmp/strova-goal-bench.XXXXXX)
dvr_pid=""
child=""
# Stops what this script started, killing what is still there after 5 s.
cleanup() {
  local pid
  for pid in $child $dvr_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for _ in $(seq 1 50); do
    pid=""
    for p in $child $dvr_pid; do kill -0 "$p" 2>/dev/null && pid=$p; done
    [[ -z $pid ]] && break
    sleep 0.1
  done
  for pid in $child $dvr_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
# What this script starts also ends when the script is killed outright, which no trap sees
# (timeout passes the signal on to its program).
orphan_guard=()
command -v setpriv >/dev/null && orphan_guard=(setpriv --pdeathsig TERM)
trap 'exit 130' INT TERM HUP

# run_bounded SECONDS COMMAND...: runs COMMAND, stopped after SECONDS, and sets `out` to its
# stdout. In the background and waited for in this shell (not in a command substitution),
# so a signal to this script is handled at once and the cleanup can stop it.
run_bounded() {
  local limit=$1 status=0
  shift
  out=""
  ${orphan_guard[@]+"${orphan_guard[@]}"} timeout --kill-after=5 "$limit" "$@" \
    >"$work/out" 2>"$work/err" &
  child=$!
  wait "$child" || status=$?
  child=""
  if [[ $status -ne 0 ]]; then
    sed 's/^/  | /' "$work/err" >&2
    return "$status"
  fi
  out=$(<"$work/out")
}

value() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1" | head -n1; }
# awk expressions on the figures, with the figures as variables.
# In the work folder, so that a slip into awk's output redirection leaves no file behind.
calc() { (cd "$work" && awk "BEGIN { $1 }" </dev/null); }

declare -A recording
# shellcheck disable=SC2086  # the sizes are words
make_bench_recordings "$work" $(((seconds + 6) * 25)) 352x288 704x576
if ! start_bench_dvr "$work" "$dvrsim" 127.0.0.1 ${orphan_guard[@]+"${orphan_guard[@]}"}; then
  echo "run_goal_bench.sh: strova-dvrsim did not start" >&2
  exit 1
fi

# The commit measured, or the folder when the tree is no git work tree (an export, say).
if commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null); then
  tree="commit $commit"
  git -C "$root" diff --quiet HEAD -- src include 2>/dev/null || tree+=" with uncommitted changes in src/ or include/"
else
  tree="tree $root"
fi
model=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n1)
family=$(lscpu | sed -n 's/^CPU family:[[:space:]]*//p' | head -n1)
cpu_model=$(lscpu | sed -n 's/^Model:[[:space:]]*//p' | head -n1)
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
echo "# processor: $model (family $family, model $cpu_model); $(nproc) processors to use ($allowed)"
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg), $tree, over $isolation"

if [[ " $parts " == *" idle "* ]]; then
  echo
  echo "## Idle: $idle_seconds s after a settling second; wake-ups are context switches of all threads less the measuring thread's"
  echo "# wakeups/s: summed over /proc/self/task; w/ended: from getrusage, which also counts threads that ended in the span (met takes the larger)"
  printf '%-6s %9s %7s %4s %10s %9s %6s %4s\n' state cpu% goal met wakeups/s w/ended goal met
  threads_of_idle=()
  for state in init login; do
    if ! run_bounded $((idle_seconds + 40)) "$bin/bench_idle" --state "$state" \
      --port "$port" --seconds "$idle_seconds" --format line; then
      echo "run_goal_bench.sh: the idle run ($state) failed" >&2
      continue
    fi
    [[ -n $raw ]] && echo "$out" >>"$raw"
    line=$(grep '^state=' <<<"$out")
    printf '%-6s %9s %7s %4s %10s %9s %6s %4s\n' "$state" "$(value "$line" cpu)" "0.1" \
      "$(value "$line" cpu_met)" "$(value "$line" wakeups)" \
      "$(value "$line" wakeups_with_ended)" "50" "$(value "$line" wakeups_met)"
    while read -r thread; do
      threads_of_idle+=("$(printf '  %-6s %-16s %9s %10s  %s' "$state" "$(value "$thread" label)" \
        "$(value "$thread" cpu)" "$(value "$thread" wakeups)" "$(value "$thread" waits_in)")")
    done < <(grep '^thread ' <<<"$out")
  done
  echo "# per thread (the library names none: labelled by the order C_Strova_Init starts them: transport, worker, decode threads)"
  printf '  %-6s %-16s %9s %10s  %s\n' state thread cpu% wakeups/s "waits in"
  for row in ${threads_of_idle[@]+"${threads_of_idle[@]}"}; do echo "$row"; done
fi

if [[ " $parts " == *" playback "* ]]; then
  library_options=()
  anchor_threads=1
  threads_text="library: its default decode threads; anchor: 1 decode thread"
  if [[ $decode_threads != none ]]; then
    library_options=(--setting "playback.decode_threads=$decode_threads")
    anchor_threads=$decode_threads
    threads_text="library: playback.decode_threads=$decode_threads; anchor: $decode_threads decode thread(s)"
    [[ $decode_threads == auto ]] && threads_text+=" (one per processor of the row)"
  fi
  echo
  echo "## Playback: $seconds s measured per run after 2 s, least CPU of $repeat runs of each side; $threads_text"
  echo "# cpu% and dvr% in % of one processor; µs/frame is process CPU per decoded frame: the library's includes its network work, the anchor's has none (frames from memory)"
  echo "# dg/frame: UDP datagrams of both sides per decoded frame (the namespace's count)"
  echo "# thr: threads of the library's process while playing (host included) / the anchor's decode threads"
  printf '%-8s %-5s %-9s %8s %7s %6s %6s %8s %6s %6s %9s %9s %6s  %-34s %s\n' \
    row cpus thr fps/chan dropped cpu% dvr% dg/frame a_fps a_cpu% µs/frame anchor_µs ratio \
    goal met
  # name size channels cpu-list goal-kind
  rows=("1-CIF 352x288 1 - cif1" "32-CIF 352x288 32 - cif32" "16-D1 704x576 16 - d1x16"
    "32-D1 704x576 32 - none")
  if [[ -n $four_cpus ]]; then
    rows+=("32-D1/4p 704x576 32 $four_cpus d1x32four")
  elif [[ " $row_names " == *" 32-D1/4p "* ]]; then
    echo "# the four-processor row is left out: fewer than four processors to use; give --four-cpus" >&2
  fi
  for row in "${rows[@]}"; do
    read -r name size n cpulist goal_kind <<<"$row"
    [[ " $row_names " == *" $name "* ]] || continue
    pin=()
    [[ $cpulist != - ]] && pin=(taskset -c "$cpulist")
    lib="" lib_cpu="" anchor="" anchor_cpu=""
    row_anchor_threads=$anchor_threads
    [[ $anchor_threads == auto ]] && row_anchor_threads=$(${pin[@]+"${pin[@]}"} nproc)
    for _ in $(seq 1 "$repeat"); do
      if run_bounded $((seconds + 60)) ${pin[@]+"${pin[@]}"} "$bin/bench_playback_load" \
        --port "$port" --recording "${recording[$size]}" --size "$size" --channels "$n" \
        --seconds "$seconds" --dvr-pid "$dvr_pid" ${library_options[@]+"${library_options[@]}"}; then
        line=$out
        [[ -n $raw ]] && echo "library $line" >>"$raw"
        cpu=$(value "$line" cpu_s)
        if [[ -z $lib ]] || calc "exit !($cpu < $lib_cpu)"; then lib=$line lib_cpu=$cpu; fi
      else
        echo "run_goal_bench.sh: the library's run of $name failed" >&2
      fi
      [[ -n $lib ]] || continue  # no use for the anchor's figure alone
      if run_bounded $((seconds + 60)) ${pin[@]+"${pin[@]}"} "$bin/bench_anchor" \
        --file "$work/$size.m4v" --channels "$n" --threads "$row_anchor_threads" \
        --seconds "$seconds"; then
        line=$out
        [[ -n $raw ]] && echo "anchor $line" >>"$raw"
        cpu=$(value "$line" cpu_s)
        if [[ -z $anchor ]] || calc "exit !($cpu < $anchor_cpu)"; then anchor=$line anchor_cpu=$cpu; fi
      else
        echo "run_goal_bench.sh: the anchor's run of $name failed" >&2
      fi
    done
    [[ -n $lib && -n $anchor ]] || continue
    fps=$(value "$lib" fps_per_channel)
    fps_min=$(value "$lib" fps_min)
    dropped=$(value "$lib" dropped)
    cpu=$(calc "printf \"%.2f\", 100 * $lib_cpu / $(value "$lib" span_s)")
    decoded=$(value "$lib" decoded)
    lib_us=$(calc "printf \"%.1f\", ($decoded > 0 ? $lib_cpu * 1e6 / $decoded : 0)")
    anchor_us=$(value "$anchor" cpu_us_per_frame)
    datagrams=-
    if [[ -n ${STROVA_GOAL_BENCH_ISOLATED:-} ]]; then
      datagrams=$(calc "printf \"%.1f\", ($decoded > 0 ? $(value "$lib" udp_datagrams_per_s) * $(value "$lib" span_s) / $decoded : 0)")
    fi
    ratio=$(calc "printf \"%.2f\", ($anchor_us > 0 ? $lib_us / $anchor_us : 0)")
    case $goal_kind in
      cif1) goal="cpu <= 1.5 %"
        met=$(calc "print (($cpu <= 1.5) ? \"yes\" : \"no\")") ;;
      cif32) goal="cpu <= 25 %, 0 dropped, ratio <= 0.8"
        met=$(calc "print (($cpu <= 25 && $dropped == 0 && $ratio <= 0.8) ? \"yes\" : \"no\")") ;;
      d1x16) goal="ratio <= 0.8"
        met=$(calc "print (($ratio <= 0.8) ? \"yes\" : \"no\")") ;;
      d1x32four) goal="25 fps, 0 dropped (4 processors)"
        met=$(calc "print (($fps >= 25 && $fps_min >= 25 && $dropped == 0) ? \"yes\" : \"no\")") ;;
      *) goal="-" met="-" ;;
    esac
    cpus_text=$allowed
    [[ $cpulist != - ]] && cpus_text=$cpulist
    printf '%-8s %-5s %-9s %8s %7s %6s %6s %8s %6s %6s %9s %9s %6s  %-34s %s\n' "$name" \
      "$cpus_text" "$(value "$lib" threads)/$(value "$anchor" threads)" "$fps" "$dropped" \
      "$cpu" "$(value "$lib" dvr_cpu)" "$datagrams" "$(value "$anchor" fps_per_channel)" \
      "$(value "$anchor" cpu)" "$lib_us" "$anchor_us" "$ratio" \
      "$goal" "$met"
  done
  echo "# a_fps, a_cpu%: the anchor's fps per channel and process CPU; fps/chan is pictures drawn per second per channel (a channel that keeps up: 25.3-25.6)"
fi
