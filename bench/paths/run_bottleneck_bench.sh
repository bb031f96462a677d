#!/usr/bin/env bash
# Bulk transfer through a narrow bottleneck on the namespace path (netns_path.sh): our
# transport alone, an iperf3 TCP flow alone, then both at once sharing the bottleneck. Prints
# how much of the bottleneck each used, the share of datagrams the bottleneck dropped, and
# our resent share. Everything it makes is removed when it ends, also on failure or Ctrl-C.
#
#   bench/paths/run_bottleneck_bench.sh [BUILD_DIR] [options]
#     --rtt MS            round trip (default 40)
#     --kbps K            the bottleneck, kbit/s, both ways (default 10000)
#     --queue DATAGRAMS   its drop-tail queue, in 1,500-byte datagrams (default 50)
#     --loss PERCENT      random loss each way on top (default 0)
#     --seconds S         measured span per phase (default 20)
#     --warmup S          running before the span (default 5)
#
# Needs root (ip netns), iproute2, nftables, vde2 (vde_switch, wirefilter) and iperf3; the
# transport benchmark (bench_transport) built in BUILD_DIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$(cd "$1" && pwd)
  shift
fi
rtt=40 kbps=10000 queue=50 loss=0 seconds=20 warmup=5
while [[ $# -gt 0 ]]; do
  case $1 in
    --rtt) rtt=$2; shift 2 ;;
    --kbps) kbps=$2; shift 2 ;;
    --queue) queue=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "run_bottleneck_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
fail() { echo "run_bottleneck_bench.sh: $*" >&2; exit 1; }
# Every value ends up on a command line: plain numbers only.
for value in "$rtt" "$kbps" "$queue" "$seconds" "$warmup"; do
  [[ $value =~ ^[0-9]+$ ]] || fail "'$value' is not a whole number"
done
[[ $loss =~ ^[0-9]+(\.[0-9])?$ ]] || fail "--loss takes a percentage with at most one decimal"
((kbps > 0 && seconds > 0 && warmup > 0)) || fail "--kbps, --seconds and --warmup must be above 0"

[[ $(id -u) -eq 0 ]] || fail "needs root, for network namespaces"
bench="$build/bench/transport/bench_transport"
[[ -x $bench ]] || fail "$bench is missing; build $build first"
command -v iperf3 >/dev/null || fail "iperf3 is needed (Debian package iperf3)"

work=$(mktemp -d /tmp/strova-bottleneck-bench.XXXXXX)
# shellcheck source=netns_path.sh
source "$here/netns_path.sh"
path_create_removed_at_exit "$work" || fail "could not make the path"
path_shape "$rtt" 0 "$kbps" "$((queue * 1500))" \
  "$(awk -v l="$loss" 'BEGIN { printf "%d", l * 10 + 0.5 }')" || fail "could not shape the path"

capacity_kbps=$kbps
total=$((warmup + seconds))

# Ours: the sender's sockets in A, the receiver's in B, as run_transport_bench.sh --path.
start_ours() {
  in_ns "$PATH_NS_B" env STROVA_BENCH_RECEIVER_ADDRESS="$PATH_ADDRESS_B" \
    STROVA_BENCH_SENDER_ADDRESS="$PATH_ADDRESS_A" STROVA_BENCH_SENDER_NETNS="$PATH_NS_A" \
    STROVA_BENCH_STREAM_SECONDS="$seconds" STROVA_BENCH_STREAM_WARMUP_SECONDS="$warmup" \
    "$bench" --benchmark_filter='^BM_OursStreamGoodput/' --benchmark_format=json \
    >"$work/ours.json" 2>"$work/ours.log" &
  ours_pid=$!
}
# TCP from A to B, the same direction; its first seconds are left out of its figure.
start_tcp() {
  in_ns "$PATH_NS_B" iperf3 -s -1 -B "$PATH_ADDRESS_B" -p 5201 >"$work/iperf-server.log" 2>&1 &
  tcp_server_pid=$!
  for _ in $(seq 1 50); do
    in_ns "$PATH_NS_B" ss -ltn 2>/dev/null | grep -q ":5201 " && break
    sleep 0.1
  done
  in_ns "$PATH_NS_A" iperf3 -c "$PATH_ADDRESS_B" -p 5201 -t "$total" -O "$warmup" -f k \
    >"$work/iperf.log" 2>&1 &
  tcp_pid=$!
}
json_number() { sed -n "s/.*\"$1\": \\([-0-9.e+]*\\).*/\\1/p" "$2" | head -n1; }
tcp_kbps() { awk '/receiver/ { for (i = 1; i < NF; ++i) if ($(i + 1) == "Kbits/sec") v = $i } END { print v + 0 }' "$work/iperf.log"; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.1f", 100 * a / b }'; }

# One phase: what runs, then the bottleneck's counters over the span and over the whole run.
run_phase() {
  local name=$1 with_ours=$2 with_tcp=$3
  local into0 out0 bytes0 into1 out1 bytes1 into2 out2 bytes2
  read -r into0 out0 bytes0 < <(path_forward_counts)
  ours_pid="" tcp_pid=""
  ((with_tcp)) && start_tcp
  ((with_ours)) && start_ours
  sleep "$warmup"
  read -r into1 out1 bytes1 < <(path_forward_counts)
  sleep "$seconds"
  read -r into2 out2 bytes2 < <(path_forward_counts)
  [[ -n $ours_pid ]] && { wait "$ours_pid" || fail "$name: bench_transport failed: $(tail -n3 "$work/ours.log")"; }
  [[ -n $tcp_pid ]] && { wait "$tcp_pid" || fail "$name: iperf3 failed: $(tail -n3 "$work/iperf.log")"; }
  sleep 1  # what was still queued leaves the bottleneck
  local into3 out3 bytes3
  read -r into3 out3 bytes3 < <(path_forward_counts)
  local used_kbps ours_kbps=- resent=- spurious=- tcp=-
  used_kbps=$(awk -v b="$((bytes2 - bytes1))" -v s="$seconds" 'BEGIN { printf "%.0f", b * 8 / s / 1000 }')
  if ((with_ours)); then
    ours_kbps=$(json_number goodput_kbps "$work/ours.json")
    resent=$(json_number resent_pct "$work/ours.json")
    spurious=$(json_number spurious_pct "$work/ours.json")
    ours_kbps=$(awk -v v="$ours_kbps" 'BEGIN { printf "%.0f", v }')
    resent=$(awk -v v="$resent" 'BEGIN { printf "%.2f", v }')
    spurious=$(awk -v v="$spurious" 'BEGIN { printf "%.2f", v }')
  fi
  ((with_tcp)) && tcp=$(tcp_kbps)
  printf '%-11s %9s %6s %9s %6s %9s %6s %9s %7s %8s\n' "$name" \
    "$used_kbps" "$(percent "$used_kbps" "$capacity_kbps")" \
    "$ours_kbps" "$( [[ $ours_kbps == - ]] && echo - || percent "$ours_kbps" "$capacity_kbps")" \
    "$tcp" "$( [[ $tcp == - ]] && echo - || percent "$tcp" "$capacity_kbps")" \
    "$(percent "$(((into3 - into0) - (out3 - out0)))" "$((into3 - into0))")" "$resent" "$spurious"
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# bottleneck ${kbps} kbit/s both ways, queue ${queue} x 1500 bytes, round trip ${rtt} ms, loss ${loss} % each way; ${seconds} s measured after ${warmup} s"
echo "# used: what left the bottleneck from A to B in the span (frames); ours: our goodput; tcp: iperf3's; dropped: of the datagrams into the bottleneck over the whole phase"
printf '%-11s %9s %6s %9s %6s %9s %6s %9s %7s %8s\n' phase used_kbps used% ours_kbps ours% tcp_kbps tcp% dropped% resent% spurious%
run_phase ours 1 0
run_phase tcp 0 1
run_phase shared 1 1
