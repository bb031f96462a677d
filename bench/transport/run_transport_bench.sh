#!/bin/sh
# Runs bench_transport inside network namespaces of its own: once clean, once with 2 % of
# the UDP datagrams dropped at random by nftables. Nothing leaves the namespace.
# Usage: run_transport_bench.sh path/to/bench_transport [benchmark options]
set -eu
bench=$(readlink -f "$1"); shift
echo "== loopback, no loss"
unshare -rn sh -c "ip link set lo up && '$bench' $*"
echo "== loopback, 2 % of UDP datagrams dropped"
unshare -rn sh -c "ip link set lo up &&
  nft add table inet strova_loss &&
  nft add chain inet strova_loss out '{ type filter hook output priority 0; }' &&
  nft add rule inet strova_loss out meta l4proto udp numgen random mod 100 '<' 2 drop &&
  '$bench' --benchmark_filter='Ours|Enet' $*"
