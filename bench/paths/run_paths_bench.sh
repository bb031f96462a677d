#!/usr/bin/env bash
# Playback across a real UDP path: strova-dvrsim in one network namespace, the library
# (bench_playback_load) in another, joined through a vde_switch hub and a wirefilter for
# delay, jitter and bandwidth, with nftables dropping a share of the UDP datagrams both ways.
# Prints a table row per case. Everything it makes (namespaces, links, taps, bridges, the
# switch, the filter, the DVR) is removed when it ends, also on failure or Ctrl-C.
#
#   bench/paths/run_paths_bench.sh [BUILD_DIR] [options]
#     --set NAME         quick (default), before, or issue: a list of cases (see README.md)
#     --case SPEC        one case instead of a set (may be given more than once):
#                        CHANNELS:WxH:RTT_MS:LOSS_PERCENT[:JITTER_MS[:KBPS[:QUEUE_BYTES]]]
#                        e.g. 8:352x288:80:2 or 32:352x288:40:0.5:5:40000:65536
#     --seconds S        measured span per case (default 5)
#     --warmup-ms MS     playing before the span; first pictures are timed in it (default 5000)
#     --raw FILE         also keep every case's result line in FILE
#     --literal-dvr      strova-dvrsim sends by the transport's original rules
#
# Needs root (ip netns), iproute2, nftables, vde2 (vde_switch, wirefilter), ffmpeg, and
# iputils-ping for the measured round trip. Addresses are 10.200.0.1 (DVR) and 10.200.0.2
# (library) inside the namespaces it made; nothing is sent anywhere else.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$(cd "$1" && pwd)
  shift
fi
set_name=quick
cases=()
bench_dvr_options=()
seconds=5
warmup_ms=5000
raw=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --set) set_name=$2; shift 2 ;;
    --case) cases+=("$2"); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup-ms) warmup_ms=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    --literal-dvr) bench_dvr_options+=(--literal-transport); shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run_paths_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

fail() { echo "run_paths_bench.sh: $*" >&2; exit 1; }

if [[ ${#cases[@]} -eq 0 ]]; then
  case $set_name in
    quick) cases=(8:352x288:0:0 8:352x288:80:0) ;;
    before) cases=(8:352x288:0:0 8:352x288:40:0 8:352x288:80:0 8:352x288:80:2) ;;
    issue)
      cases=(8:352x288:0:0 8:352x288:20:0 8:352x288:40:0 8:352x288:80:0 8:352x288:160:0
             8:352x288:200:0 8:352x288:80:1 8:352x288:80:2 8:352x288:80:5
             32:352x288:40:0.5 32:352x288:80:0.5 4:704x576:80:0) ;;
    *) fail "unknown set $set_name (quick, before, issue)" ;;
  esac
fi
[[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || fail "--seconds must be a number"
[[ $warmup_ms =~ ^[0-9]+$ ]] || fail "--warmup-ms must be a whole number"

# Every value of a case ends up in a command line, so only plain numbers get through.
spec_re='^([0-9]+):([0-9]+x[0-9]+):([0-9]+):([0-9]+(\.[0-9])?)(:([0-9]+)(:([0-9]+)(:([0-9]+))?)?)?$'
sizes=""
for spec in "${cases[@]}"; do
  [[ $spec =~ $spec_re ]] || fail "bad case '$spec' (CHANNELS:WxH:RTT_MS:LOSS[:JITTER_MS[:KBPS[:QUEUE_BYTES]]])"
  n=${BASH_REMATCH[1]}
  ((n >= 1 && n <= 32)) || fail "case '$spec': 1 to 32 channels"
  [[ " $sizes " == *" ${BASH_REMATCH[2]} "* ]] || sizes="$sizes ${BASH_REMATCH[2]}"
done

[[ $(id -u) -eq 0 ]] || fail "needs root, for network namespaces"
host="$build/bench/playback/bench_playback_load"
dvrsim="$build/tools/dvrsim/strova-dvrsim"
for program in "$host" "$dvrsim"; do
  [[ -x $program ]] || fail "$program is missing; build $build first"
done
command -v ffmpeg >/dev/null || fail "ffmpeg is needed"
have_ping=0
command -v ping >/dev/null && have_ping=1

work=$(mktemp -d /tmp/strova-paths-bench.XXXXXX)
# shellcheck source=netns_path.sh
source "$here/netns_path.sh"
# shellcheck source=../playback/bench_dvr.sh
source "$here/../playback/bench_dvr.sh"
path_create_removed_at_exit "$work" || fail "could not make the path"
ns_dvr=$PATH_NS_A
ns_lib=$PATH_NS_B
dvr_address=$PATH_ADDRESS_A

# Long enough that no channel reaches the end of its recording while it is measured.
declare -A recording
# shellcheck disable=SC2086  # the sizes are words
make_bench_recordings "$work" \
  "$(awk -v s="$seconds" -v w="$warmup_ms" 'BEGIN { printf "%d", (s + w / 1000 + 6) * 25 }')" \
  $sizes
start_bench_dvr "$work" "$dvrsim" "$dvr_address" in_ns "$ns_dvr" ||
  fail "strova-dvrsim did not start"

value() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }
# The host writes -1 for a picture that never came.
shown() { if [[ $1 == -1.0 ]]; then echo never; else echo "$1"; fi; }

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# $seconds s measured per case after $warmup_ms ms; path: veth, bridge, vde_switch hub, wirefilter, bridge, veth"
printf '%-5s %-8s %8s %8s %6s %7s %8s %10s %17s %9s %9s %9s\n' \
  chan size rtt_set rtt_ping loss jitter kbps path_lost "fps mean (min)" first_ms all_ms dgr/frame
status=0
for spec in "${cases[@]}"; do
  [[ $spec =~ $spec_re ]]
  n=${BASH_REMATCH[1]} size=${BASH_REMATCH[2]} rtt=${BASH_REMATCH[3]} loss=${BASH_REMATCH[4]}
  jitter=${BASH_REMATCH[7]:-0} kbps=${BASH_REMATCH[9]:-0} queue=${BASH_REMATCH[11]:-0}
  path_shape "$rtt" "$jitter" "$kbps" "$queue" \
    "$(awk -v l="$loss" 'BEGIN { printf "%d", l * 10 + 0.5 }')" || fail "could not shape the path"

  dropped_before=$(path_dropped)
  read -r forward_before _ < <(path_forward_counts)
  ping_pid=""
  if ((have_ping)); then
    # The round trip under load, over the whole run.
    ping_span=$(awk -v s="$seconds" -v w="$warmup_ms" 'BEGIN { printf "%d", s + w / 1000 }')
    in_ns "$ns_lib" ping -n -q -i 0.2 -w "$ping_span" "$dvr_address" >"$work/ping.log" 2>&1 &
    ping_pid=$!
  fi
  line=$(in_ns "$ns_lib" "$host" --host "$dvr_address" --port "$port" \
    --recording "${recording[$size]}" --size "$size" --channels "$n" --seconds "$seconds" \
    --warmup-ms "$warmup_ms" --dvr-pid "$dvr_pid") || line=""
  path_lost=$(($(path_dropped) - dropped_before))
  read -r forward_after _ < <(path_forward_counts)
  rtt_ping=-
  if [[ -n $ping_pid ]]; then
    wait "$ping_pid" 2>/dev/null || true
    rtt_ping=$(sed -n 's|^rtt min/avg/max/mdev = [^/]*/\([^/]*\)/.*|\1|p' "$work/ping.log")
    [[ -n $rtt_ping ]] || rtt_ping=-
  fi
  if [[ -z $line ]]; then
    echo "run_paths_bench.sh: case $spec failed" >&2
    status=1
    continue
  fi
  # The DVR's datagrams per frame taken over the whole run: what loss adds to it is resent.
  per_frame=$(awk -v d="$((forward_after - forward_before))" -v f="$(value "$line" run_completed)" \
    'BEGIN { if (f > 0) printf "%.2f", d / f; else print "-" }')
  [[ -n $raw ]] && echo "case=$spec rtt_ping=$rtt_ping path_lost=$path_lost dvr_datagrams_per_frame=$per_frame $line" >>"$raw"
  printf '%-5s %-8s %8s %8s %6s %7s %8s %10s %17s %9s %9s %9s\n' "$n" "$size" "$rtt" "$rtt_ping" \
    "$loss%" "$jitter" "$kbps" "$path_lost" \
    "$(value "$line" fps_per_channel) ($(value "$line" fps_min))" \
    "$(shown "$(value "$line" first_picture_ms)")" "$(shown "$(value "$line" all_showing_ms)")" \
    "$per_frame"
done
exit $status
