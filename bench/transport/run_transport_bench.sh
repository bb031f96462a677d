#!/usr/bin/env bash
# Runs bench_transport inside network namespaces of its own: once clean, once with 2 % of
# the UDP datagrams dropped at random by nftables. Nothing leaves the namespace.
#
# With --path, instead: the receiver's sockets in one namespace and the sender's in another,
# across the path of bench/paths/netns_path.sh (vde_switch + wirefilter for delay, jitter and
# bandwidth, nftables for loss), all removed afterwards. Only the real-socket benchmarks run
# there (Ours|Enet); a round-trip run takes 2000 round trips.
#
# Usage: run_transport_bench.sh path/to/bench_transport [benchmark options]
#        run_transport_bench.sh path/to/bench_transport --path RTT_MS:LOSS_PERCENT[:JITTER_MS[:KBPS[:QUEUE_BYTES]]] [benchmark options]
set -euo pipefail
bench=$(readlink -f "$1"); shift

if [[ ${1:-} != --path ]]; then
  echo "== loopback, no loss"
  unshare -rn sh -c "ip link set lo up && '$bench' $*"
  echo "== loopback, 2 % of UDP datagrams dropped"
  unshare -rn sh -c "ip link set lo up &&
    nft add table inet strova_loss &&
    nft add chain inet strova_loss out '{ type filter hook output priority 0; }' &&
    nft add rule inet strova_loss out meta l4proto udp numgen random mod 100 '<' 2 drop &&
    '$bench' --benchmark_filter='Ours|Enet' $*"
  exit 0
fi

spec=${2:-}
shift 2
spec_re='^([0-9]+):([0-9]+(\.[0-9])?)(:([0-9]+)(:([0-9]+)(:([0-9]+))?)?)?$'
if [[ ! $spec =~ $spec_re ]]; then
  echo "run_transport_bench.sh: --path RTT_MS:LOSS_PERCENT[:JITTER_MS[:KBPS[:QUEUE_BYTES]]]" >&2
  exit 2
fi
rtt=${BASH_REMATCH[1]} loss=${BASH_REMATCH[2]}
jitter=${BASH_REMATCH[5]:-0} kbps=${BASH_REMATCH[7]:-0} queue=${BASH_REMATCH[9]:-0}
[[ $(id -u) -eq 0 ]] || { echo "run_transport_bench.sh: --path needs root" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/strova-transport-path.XXXXXX)
# shellcheck source=../paths/netns_path.sh
source "$here/../paths/netns_path.sh"
path_create_removed_at_exit "$work"
path_shape "$rtt" "$jitter" "$kbps" "$queue" "$(awk -v l="$loss" 'BEGIN { printf "%d", l * 10 + 0.5 }')"

echo "== namespace path: ${rtt} ms round trip, ${loss} % loss each way, jitter ${jitter} ms, cap ${kbps} kbit/s"
# The process lives in the receiver's namespace; its sender's sockets are made in the other.
in_ns "$PATH_NS_B" env STROVA_BENCH_RECEIVER_ADDRESS="$PATH_ADDRESS_B" \
  STROVA_BENCH_SENDER_ADDRESS="$PATH_ADDRESS_A" STROVA_BENCH_SENDER_NETNS="$PATH_NS_A" \
  "$bench" --benchmark_filter='Ours|Enet' "$@"
