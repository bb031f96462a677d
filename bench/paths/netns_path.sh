# A network path between two network namespaces, for benchmarks to source (bash):
#
#   side A (10.200.0.1) eth0 - [middle: a-port, bridge br-a, tap-a] - vde_switch hub
#     - wirefilter - [middle: tap-b, bridge br-b, b-port] - eth0 side B (10.200.0.2)
#
# The wirefilter delays both directions (there is no netem in this kernel); nftables in B
# drops a share of the UDP datagrams both ways. Everything lives in three namespaces made
# here, named with the caller's PID; path_remove ends the processes inside them (by id) and
# deletes them, which removes their links, taps and bridges.
#
#   path_create WORK_DIR         makes it all; sets PATH_NS_A, PATH_NS_B, PATH_ADDRESS_A/B
#   path_shape RTT_MS JITTER_MS KBPS QUEUE_BYTES LOSS_PERMILLE    (0 for off)
#   path_dropped                 packets that went into the middle and did not come out,
#                                both ways, since it was made (the switch's and filter's own
#                                losses and the filter's queue; not nftables's)
#   path_forward_counts          from A to B: frames into the switch and filter, frames and
#                                bytes out of them (a bottleneck's drops are the difference;
#                                counted at the taps, after the kernel has cut TCP's large
#                                segments into frames)
#   path_remove                  safe to call at any point, more than once
#   in_ns NS COMMAND...          runs a command in one of them

PATH_ADDRESS_A=10.200.0.1
PATH_ADDRESS_B=10.200.0.2
PATH_NS_A="strova-bench-dvr-$$"
PATH_NS_B="strova-bench-lib-$$"
path_ns_middle="strova-bench-net-$$"
path_made=()
path_work=""
path_filter_group=""

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

path_create() {
  path_work=$1
  local tool ns dev
  for tool in ip nft vde_switch wirefilter setsid; do
    command -v "$tool" >/dev/null || { echo "netns path: $tool is needed" >&2; return 1; }
  done
  for ns in "$PATH_NS_A" "$PATH_NS_B" "$path_ns_middle"; do
    ip netns add "$ns" || return 1
    path_made+=("$ns")
    in_ns "$ns" ip link set lo up
    # No IPv6 chatter on the path.
    in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done
  # Every link is made inside the namespaces; none ever exists on the host's own network.
  ip -n "$PATH_NS_A" link add eth0 type veth peer name a-port netns "$path_ns_middle"
  ip -n "$PATH_NS_B" link add eth0 type veth peer name b-port netns "$path_ns_middle"
  ip -n "$path_ns_middle" link add br-a type bridge
  ip -n "$path_ns_middle" link add br-b type bridge
  ip -n "$path_ns_middle" tuntap add dev tap-a mode tap
  ip -n "$path_ns_middle" tuntap add dev tap-b mode tap
  ip -n "$path_ns_middle" link set a-port master br-a
  ip -n "$path_ns_middle" link set tap-a master br-a
  ip -n "$path_ns_middle" link set tap-b master br-b
  ip -n "$path_ns_middle" link set b-port master br-b
  for dev in a-port b-port tap-a tap-b br-a br-b; do
    ip -n "$path_ns_middle" link set "$dev" up
  done
  ip -n "$PATH_NS_A" addr add "$PATH_ADDRESS_A/24" dev eth0
  ip -n "$PATH_NS_B" addr add "$PATH_ADDRESS_B/24" dev eth0
  ip -n "$PATH_NS_A" link set eth0 up
  ip -n "$PATH_NS_B" link set eth0 up
  # Static neighbours, so that no address resolution crosses the delayed path.
  local mac_a mac_b
  mac_a=$(in_ns "$PATH_NS_A" cat /sys/class/net/eth0/address)
  mac_b=$(in_ns "$PATH_NS_B" cat /sys/class/net/eth0/address)
  ip -n "$PATH_NS_A" neigh replace "$PATH_ADDRESS_B" lladdr "$mac_b" dev eth0 nud permanent
  ip -n "$PATH_NS_B" neigh replace "$PATH_ADDRESS_A" lladdr "$mac_a" dev eth0 nud permanent

  in_ns "$path_ns_middle" vde_switch --daemon --hub --tap tap-a --sock "$path_work/vde" \
    --pidfile "$path_work/vde.pid" </dev/null >"$path_work/vde.log" 2>&1
  for _ in $(seq 1 100); do
    [[ -S $path_work/vde/ctl ]] && break
    sleep 0.05
  done
  [[ -S $path_work/vde/ctl ]] || { cat "$path_work/vde.log" >&2; echo "netns path: vde_switch did not start" >&2; return 1; }
  path_shape 0 0 0 0 0
}

path_stop_filter() {
  [[ -z $path_filter_group ]] && return 0
  kill -- "-$path_filter_group" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$path_filter_group" 2>/dev/null || break
    sleep 0.02
  done
  path_filter_group=""
}

path_shape() {
  local rtt=$1 jitter=$2 kbps=$3 queue=$4 permille=$5
  # Half the round trip each way; jitter spreads it evenly by +- that much.
  local one_way
  one_way=$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')
  local args=(-v "$path_work/vde:tap://tap-b" -d "$one_way")
  ((jitter > 0)) && args=(-v "$path_work/vde:tap://tap-b" -d "$one_way+${jitter}U")
  ((kbps > 0)) && args+=(-b "$((kbps * 125))")
  ((queue > 0)) && args+=(-c "$queue")
  path_stop_filter
  # Its standard input stays open (wirefilter ends at end of input); never through dpipe,
  # which damages packets. setsid makes the shell the leader of a group that ends together.
  rm -f "$path_work/filter.pid"
  in_ns "$path_ns_middle" setsid -f sh -c 'echo $$ > "$0"; sleep infinity | wirefilter "$@"' \
    "$path_work/filter.pid" "${args[@]}" </dev/null >"$path_work/filter.log" 2>&1
  for _ in $(seq 1 100); do
    [[ -s $path_work/filter.pid ]] && break
    sleep 0.02
  done
  path_filter_group=$(cat "$path_work/filter.pid" 2>/dev/null || true)
  [[ -n $path_filter_group ]] || { echo "netns path: wirefilter did not start" >&2; return 1; }

  in_ns "$PATH_NS_B" nft delete table inet strova_bench 2>/dev/null || true
  ((permille == 0)) && return 0
  in_ns "$PATH_NS_B" nft -f - <<NFT
table inet strova_bench {
  chain in { type filter hook input priority 0; meta l4proto udp numgen random mod 1000 < $permille drop; }
  chain out { type filter hook output priority 0; meta l4proto udp numgen random mod 1000 < $permille drop; }
}
NFT
}

path_dropped() {
  local into=0 out=0 dev
  for dev in a-port b-port; do
    into=$((into + $(in_ns "$path_ns_middle" cat "/sys/class/net/$dev/statistics/rx_packets")))
    out=$((out + $(in_ns "$path_ns_middle" cat "/sys/class/net/$dev/statistics/tx_packets")))
  done
  echo $((into - out))
}

path_forward_counts() {
  local stats="/sys/class/net"
  echo "$(in_ns "$path_ns_middle" cat "$stats/tap-a/statistics/tx_packets")" \
    "$(in_ns "$path_ns_middle" cat "$stats/tap-b/statistics/rx_packets")" \
    "$(in_ns "$path_ns_middle" cat "$stats/tap-b/statistics/rx_bytes")"
}

path_remove() {
  local ns pids round
  path_stop_filter
  for ns in "${path_made[@]}"; do
    for round in 1 2 3 4 5 6 7 8 9 10; do
      pids=$(ip netns pids "$ns" 2>/dev/null)
      [[ -z $pids ]] && break
      if ((round < 10)); then kill $pids 2>/dev/null; else kill -KILL $pids 2>/dev/null; fi
      sleep 0.1
    done
    ip netns del "$ns" 2>/dev/null
  done
  path_made=()
  return 0
}

# path_create, with the path and WORK removed however the calling script ends (this sets the
# script's EXIT, INT and TERM traps).
path_create_removed_at_exit() {
  trap path_remove_at_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  path_create "$1"
}

path_remove_at_exit() {
  set +e
  trap - EXIT INT TERM
  path_remove
  wait 2>/dev/null
  rm -rf "$path_work"
}
