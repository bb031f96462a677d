#!/usr/bin/env bash
# One rendezvous server under a simulated fleet, in a fresh network namespace with only
# loopback:
#
#   bench/fleet/run_fleet_bench.sh BUILD-DIR [--recorders N] [--viewers M] [--lookup-rate R]
#                                            [--seconds S] [other strova-fleetsim options]
#
# Starts strova-rendezvous on 127.0.0.1:5191 with --max-connections as high as it accepts (read
# from its --help), then strova-fleetsim with the options given (default: as many recorders
# as the server takes beside the viewers, 50 viewers, 100 lookups/s, 30 s) and the server's
# process number, and prints the simulator's report and a table of the figures that the
# goals name. Past the open-file limit the machines share sockets (--shared-sockets). The
# server's log keeps its last 200 lines in the work folder and is shown when the run fails.
# The processor is named at the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[[ $# -ge 1 ]] || { sed -n '2,13p' "${BASH_SOURCE[0]}" >&2; exit 2; }
build=$1
shift
[[ $build = /* ]] || build="$root/$build"
for program in tools/rendezvous/strova-rendezvous tools/fleetsim/strova-fleetsim; do
  [[ -x $build/$program ]] || { echo "run_fleet_bench: build $build/$program first" >&2; exit 1; }
done

if [[ ${STROVA_FLEET_BENCH_INSIDE:-} != 1 ]]; then
  unshare_args=(--net)
  [ "$(id -u)" -eq 0 ] || unshare_args=(--map-root-user --net)
  exec unshare "${unshare_args[@]}" -- env STROVA_FLEET_BENCH_INSIDE=1 bash -c \
    'ip link set lo up && exec bash "$0" "$@"' "${BASH_SOURCE[0]}" "$build" "$@"
fi

recorders="" viewers=50 rate=100 seconds=30
passed=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --recorders) recorders=$2; shift 2 ;;
    --viewers) viewers=$2; shift 2 ;;
    --lookup-rate) rate=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --server|--server-pid) echo "run_fleet_bench: $1 is set by this script" >&2; exit 2 ;;
    --shared-sockets) passed+=("$1"); shift ;;
    *) [[ $# -ge 2 ]] || { echo "run_fleet_bench: $1 needs a value" >&2; exit 2; }
       passed+=("$1" "$2"); shift 2 ;;
  esac
done

rendezvous=$build/tools/rendezvous/strova-rendezvous
fleetsim=$build/tools/fleetsim/strova-fleetsim
# "--max-connections N   connections at once, 1 to 1000 (default 64)"
max=$("$rendezvous" --help | sed -n 's/.*--max-connections.* 1 to \([0-9][0-9,]*\).*/\1/p' | tr -d ,)
max=${max:-1000}
[[ -n $recorders ]] || recorders=$(( max > viewers ? max - viewers : 0 ))
# A socket per machine while the open-file limit allows; past it they share sockets by
# port, which binds every local address: harmless in this namespace.
hard=$(ulimit -Hn)
if [[ $hard != unlimited ]] && (( recorders + viewers + 64 > hard )) \
    && [[ " ${passed[*]-} " != *" --shared-sockets "* ]]; then
  passed+=(--shared-sockets)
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

# The namespace is our own: the server's usual port is free. Every lookup and punch is a few
# log lines: only the last ones are kept.
port=5191
"$rendezvous" --host 127.0.0.1 --port "$port" --max-connections "$max" \
  2> >(tail -n 200 >"$work/server.log") &
server=$!
pids+=("$server")
sleep 0.3
kill -0 "$server" 2>/dev/null || { echo "run_fleet_bench: the server did not start" >&2; exit 1; }

echo "strova-rendezvous on 127.0.0.1:$port, --max-connections $max"
echo "strova-fleetsim --recorders $recorders --viewers $viewers --lookup-rate $rate --seconds $seconds ${passed[*]-}"
echo
"$fleetsim" --server "127.0.0.1:$port" --server-pid "$server" --recorders "$recorders" \
  --viewers "$viewers" --lookup-rate "$rate" --seconds "$seconds" ${passed[@]+"${passed[@]}"} \
  | tee "$work/fleet.out" || {
  echo "run_fleet_bench: the simulator failed; the server's last lines:" >&2
  kill "$server"; wait "$server" 2>/dev/null || true; sleep 0.2
  cat "$work/server.log" >&2
  exit 1
}

summary=$(grep '^summary ' "$work/fleet.out" | tail -n1)
value() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$summary"; }
echo
printf '| %-34s | %14s |\n' "figure" "value"
printf '|%s|%s|\n' "------------------------------------" "----------------"
row() { printf '| %-34s | %14s |\n' "$1" "$2"; }
row "recorders / viewers" "$(value recorders) / $(value viewers)"
row "registrations held" "$(value held)"
row "registrations lost" "$(value lost)"
row "never registered" "$(value never_registered)"
row "lookups (failed)" "$(value lookups) ($(value lookups_failed))"
row "lookups per second" "$(value lookups_per_s)"
row "lookup-to-reply median / p99 ms" "$(value reply_p50_ms) / $(value reply_p99_ms)"
row "lookup-to-schedule median / p99 ms" "$(value schedule_p50_ms) / $(value schedule_p99_ms)"
row "punched / schedules" "$(value punched) / $(value schedules)"
row "server RSS KB" "$(value server_rss_kb)"
row "server KB per held recorder" "$(value server_kb_per_recorder)"
row "server cores" "$(value server_cores)"
row "simulator bytes per machine" "$(value sim_bytes_per_machine)"
echo
echo "processor: $(lscpu | sed -n "s/^Model name: *//p" | head -n1), $(nproc) available to this run"
