#!/usr/bin/env bash
# The connect path's latency, in a fresh network namespace with only loopback:
#
#   bench/connect/run_connect_bench.sh [BUILD-DIR] [TRIES]     (default build-rel, 10)
#
# 1. Loopback: strova-rendezvous and strova-dvrsim (registered as "shop") on 127.0.0.1;
#    bench_connect_timing times C_ConnectUser1 + C_LoginDVRServer right after
#    C_ConnectNATServer ("lookup to logged in"), then C_ConnectUser2 + C_LoginDVRServer
#    ("direct"). The library's router search goes to 127.0.0.1:9, where nobody answers.
# 2. Through NAT: the NAT test's two routers (network namespaces with nftables masquerade,
#    needs root), run TRIES times; each run prints its lookup-to-logged-in time.
# Medians and maxima in milliseconds; the processor is named at the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-build-rel}
tries=${2:-10}
[[ $build = /* ]] || build="$root/$build"
for program in tools/rendezvous/strova-rendezvous tools/dvrsim/strova-dvrsim \
    bench/connect/bench_connect_timing; do
  [[ -x $build/$program ]] || { echo "run_connect_bench: build $build/$program first" >&2; exit 1; }
done

if [[ ${STROVA_CONNECT_BENCH_INSIDE:-} != 1 ]]; then
  if [ "$(id -u)" -eq 0 ]; then
    unshare --net -- env STROVA_CONNECT_BENCH_INSIDE=1 bash -c \
      "ip link set lo up && bash '${BASH_SOURCE[0]}' '$build' '$tries'"
  else
    unshare --map-root-user --net -- env STROVA_CONNECT_BENCH_INSIDE=1 bash -c \
      "ip link set lo up && bash '${BASH_SOURCE[0]}' '$build' '$tries'"
  fi
  exit $?
fi

work=$(mktemp -d)
pids=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

# wait_port LOG: the port of the program's "listening on 127.0.0.1:PORT" line (10 s at most).
wait_port() {
  local log=$1 port=""
  for _ in $(seq 1 200); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n1)
    [[ -n $port ]] && { echo "$port"; return 0; }
    sleep 0.05
  done
  cat "$log" >&2
  return 1
}

cp "$root/tests/playback/fixtures/qcif_3frames.m4v" "$work/ch03.m4v"
printf 'C:\\DVR-MPG4\\2010-08-17\\03\\15-13-12-C03-ALC.avi 25 176x144 ch03.m4v\n' >"$work/index.txt"
printf 'user = admin 1234\nlookup-name = shop\nlookup-password = shop-pw\n' >"$work/dvr.conf"

"$build/tools/rendezvous/strova-rendezvous" --host 127.0.0.1 --port 0 2>"$work/server.log" &
pids+=($!)
server_port=$(wait_port "$work/server.log")
"$build/tools/dvrsim/strova-dvrsim" --folder "$work" --port 0 --host 127.0.0.1 \
  --config "$work/dvr.conf" --server "127.0.0.1:$server_port" 2>"$work/dvr.log" &
pids+=($!)
dvr_port=$(wait_port "$work/dvr.log")
for _ in $(seq 1 200); do
  grep -q "registration as 'shop': accepted" "$work/dvr.log" && break
  sleep 0.05
done

echo "== loopback: lookup through strova-rendezvous to logged in"
"$build/bench/connect/bench_connect_timing" lookup 127.0.0.1 "$server_port" "$tries" |
  tee "$work/lookup.txt"
echo "== loopback: direct connect and login"
"$build/bench/connect/bench_connect_timing" direct 127.0.0.1 "$dvr_port" "$tries" |
  tee "$work/direct.txt"

nat_test="$build/tests/nat/nat_punch_tests"
if [[ -x $nat_test ]] && command -v nft >/dev/null && [ "$(id -u)" -eq 0 ]; then
  # The NAT test's own namespaces lose the first datagram of every router-to-router flow (a
  # stand-in for the internet's latency); the plain wire is the other case.
  for wire in FirstCrossingDropped Plain; do
    echo "== two routers (the NAT test's namespaces, $wire): lookup to logged in"
    "$nat_test" --gtest_filter="Wires/NatPunchWire.TwoRoutersHolePunchingReachesTheDvr/$wire" \
      --gtest_repeat="$tries" 2>&1 | tee "$work/nat.log" | grep -E '^\[nat\] two routers' || true
    sed -n 's/.*lookup to logged in \([0-9]*\) ms.*/\1/p' "$work/nat.log" | sort -n >"$work/nat.txt"
    count=$(wc -l <"$work/nat.txt")
    if [[ $count -gt 0 ]]; then
      median=$(awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}' "$work/nat.txt")
      echo "two routers, $wire: $count tries, median $median ms, max $(tail -n1 "$work/nat.txt") ms"
    fi
    grep -q '\[  PASSED  \]' "$work/nat.log" || { echo "the NAT test failed:" >&2; tail -40 "$work/nat.log" >&2; }
  done
else
  echo "== two routers: skipped (needs root, nft and $nat_test)"
fi
echo "processor: $(lscpu | sed -n 's/^Model name: *//p' | head -n1), $(nproc) processors"
