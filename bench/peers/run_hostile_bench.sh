#!/usr/bin/env bash
# Hostile traffic toward strova-rendezvous and strova-dvrsim, everything on 127.0.0.1 inside
# a loopback-only network namespace of its own:
#  - each program's RSS and processor time before and after COUNT out-of-band datagrams
#    [13, 14] and [13, 17], each from a new loopback address, the sessions they made (log
#    lines), and how long a legitimate connection and login take right after;
#  - how many password guesses one connection gets answered in 10 s, how many the program
#    checked (its log), and whether the right password then gets in.
#
#   bench/peers/run_hostile_bench.sh BUILD-DIR [COUNT]
# RATE=N sends N datagrams a second (default 20,000).
# RENDEZVOUS=... DVRSIM=... run other builds of the programs (the flood and guessing tools
# still come from BUILD-DIR). Needs ffmpeg (the sample recordings) and unshare.
set -euo pipefail
if [[ ${STROVA_HOSTILE_NETNS:-} != 1 ]]; then
  exec unshare --net -- env STROVA_HOSTILE_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

build=$(cd "${1:?usage: $0 BUILD-DIR [COUNT]}" && pwd)
count=${2:-100000}
rate=${RATE:-20000}
rendezvous=${RENDEZVOUS:-$build/tools/rendezvous/strova-rendezvous}
dvrsim=${DVRSIM:-$build/tools/dvrsim/strova-dvrsim}
flood=$build/bench/peers/bench_offline_flood
guess=$build/bench/peers/bench_password_guessing
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$dvrsim" --make-samples "$work/samples" 2>/dev/null
printf 'user = admin 1234\nlookup-name = shop\nlookup-password = shop-pw\n' >"$work/dvr.conf"
chmod 600 "$work/dvr.conf"
printf '1234\n' >"$work/login.right"
printf 'shop-pw\n' >"$work/lookup.right"

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }

# start NAME COMMAND...: runs it with stderr to $work/NAME.log; sets pid and port.
start() {
  local name=$1
  shift
  "$@" 2>"$work/$name.log" &
  pid=$!
  pids+=("$pid")
  port=""
  for _ in $(seq 1 200); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log" | head -n1)
    [[ -n $port ]] && return 0
    sleep 0.05
  done
  cat "$work/$name.log" >&2
  return 1
}
# Stops PID; a sanitizer build's report in any log is shown.
stop() {
  kill "$1"
  wait "$1" 2>/dev/null || true
  if grep -h -A20 -e "ERROR: AddressSanitizer" -e "runtime error" "$work"/*.log; then
    echo "run_hostile_bench: a sanitizer report (above)" >&2
  fi
}
# Waits (up to 120 s) until PID has used less than 20 ms of processor time in half a second.
settle() {
  local before now
  before=$(cpu_s "$1")
  for _ in $(seq 1 240); do
    sleep 0.5
    now=$(cpu_s "$1")
    [[ $(echo "$now - $before < 0.02" | bc) == 1 ]] && return 0
    before=$now
  done
}

echo "processor: $(lscpu | sed -n 's/^Model name: *//p' | head -n1)"
echo "== flood: $count out-of-band datagrams at $rate a second, each from a new address"
for program in rendezvous dvrsim; do
  for code in 14 17; do
    if [[ $program == rendezvous ]]; then
      start server "$rendezvous" --host 127.0.0.1 --port 0
      server_pid=$pid server_port=$port
      start dvr "$dvrsim" --folder "$work/samples" --host 127.0.0.1 --port 0 \
        --config "$work/dvr.conf" --server "127.0.0.1:$server_port"
      dvr_pid=$pid
      target_pid=$server_pid target_port=$server_port log=$work/server.log
      legit=(lookup "$server_port" shop 0 "$work/lookup.right")
    else
      start dvr "$dvrsim" --folder "$work/samples" --host 127.0.0.1 --port 0 \
        --config "$work/dvr.conf"
      dvr_pid=$pid server_pid=""
      target_pid=$dvr_pid target_port=$port log=$work/dvr.log
      legit=(login "$target_port" admin 0 "$work/login.right")
    fi
    sleep 1
    rss0=$(rss_kb "$target_pid") cpu0=$(cpu_s "$target_pid")
    "$flood" "$target_port" "$code" "$count" "$rate" >/dev/null &
    flood_pid=$!
    # A legitimate login halfway through the flood.
    sleep "$(echo "$count / $rate / 2" | bc -l)"
    during=$("$guess" "${legit[@]}" | tr '\n' ' ')
    wait "$flood_pid"
    settle "$target_pid"
    rss1=$(rss_kb "$target_pid") cpu1=$(cpu_s "$target_pid")
    made=$(grep -c -e 'connection from 127\.1\.' -e 'connected: 127\.1\.' "$log" || true)
    printf 'strova-%-10s [13, %s]: RSS %6d -> %6d kB, processor %5.2f s, sessions made %6d; a login during the flood: %s\n' \
      "$program" "$code" "$rss0" "$rss1" "$(echo "$cpu1 - $cpu0" | bc)" "$made" "$during"
    stop "$dvr_pid"
    [[ -n $server_pid ]] && stop "$server_pid"
  done
done

echo "== guessing: one connection, 10 s"
start server "$rendezvous" --host 127.0.0.1 --port 0
server_pid=$pid server_port=$port
start dvr "$dvrsim" --folder "$work/samples" --host 127.0.0.1 --port 0 --config "$work/dvr.conf" \
  --server "127.0.0.1:$server_port"
dvr_pid=$pid dvr_port=$port
for _ in $(seq 1 100); do grep -q "accepted" "$work/dvr.log" && break; sleep 0.05; done
result=$("$guess" login "$dvr_port" admin 10 "$work/login.right" | tail -n1)
checked=$(grep -c "login of user 'admin' from 127\.0\.0\.1:[0-9]*: refused" "$work/dvr.log" || true)
echo "strova-dvrsim      $result; checked by the DVR: $checked"
result=$("$guess" lookup "$server_port" shop 10 "$work/lookup.right" | tail -n1)
checked=$(grep -c "lookup of DVR 'shop' from 127\.0\.0\.1:[0-9]*: result 23" "$work/server.log" || true)
echo "strova-rendezvous  $result; checked by the server: $checked"
stop "$dvr_pid"
stop "$server_pid"
