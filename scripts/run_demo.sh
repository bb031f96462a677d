#!/usr/bin/env bash
# The main job: on a fresh Debian 12 machine, installs what is missing, builds the library
# and its tools, makes sample recordings (4 channels, CIF and D1, three days), starts a
# rendezvous server and a DVR simulator on 127.0.0.1, and has strova-view reach the DVR by
# its lookup name through the server, log in, list the recordings, play 4 channels and
# write a PNG mosaic and a BMP still per channel. Headless unless DISPLAY is set (then the
# window opens). Stops everything it started, also when a step fails.
#
#   scripts/run_demo.sh [--no-install] [--no-build] [--build-dir DIR] [--out DIR]
#
# --out DIR keeps the results there (default: a new folder under ${TMPDIR:-/tmp}).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=build
out=
install=1
do_build=1
lookup_name=${STROVA_DEMO_LOOKUP_NAME:-demo-dvr}  # another name shows a failed lookup
wait_limit=15       # seconds for each program to come up
view_limit=120      # seconds for the whole viewer run

log() { echo "run_demo: $*" >&2; }
usage() { sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }

while [ $# -gt 0 ]; do
  case $1 in
    --no-install) install=0 ;;
    --no-build) do_build=0 ;;
    --build-dir) [ $# -ge 2 ] || usage; build_dir=$2; shift ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift ;;
    -h|--help) usage ;;
    *) log "unknown option $1"; usage ;;
  esac
  shift
done
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac

pids=()
stop_all() {
  local status=$? pid waited
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    waited=0
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 50 ]; do sleep 0.1; waited=$((waited + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ ${#pids[@]} -eq 0 ] || log "stopped the programs it started"
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if [ $install -eq 1 ]; then
  missing=()
  for p in $(grep -v '^#' "$root/scripts/packages.txt"); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

if [ $do_build -eq 1 ]; then
  log "building in $build_dir"
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target strova-view strova-dvrsim strova-rendezvous >/dev/null
fi
view=$build_dir/tools/view/strova-view
dvrsim=$build_dir/tools/dvrsim/strova-dvrsim
rendezvous=$build_dir/tools/rendezvous/strova-rendezvous
for program in "$view" "$dvrsim" "$rendezvous"; do
  [ -x "$program" ] || { log "missing $program (build first, or leave out --no-build)"; exit 1; }
done

if [ -z "$out" ]; then
  out=$(mktemp -d "${TMPDIR:-/tmp}/strova-demo.XXXXXX")
else
  mkdir -p "$out"
fi
out=$(cd "$out" && pwd)
umask 077  # the configuration files hold passwords
mkdir -p "$out/stills"

log "making sample recordings in $out/samples"
"$dvrsim" --make-samples "$out/samples" 2>"$out/samples.log" || { cat "$out/samples.log" >&2; exit 1; }

# A password of this run only: nothing built in.
password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
lookup_password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
cat >"$out/dvr.conf" <<CONF
user = admin $password
lookup-name = demo-dvr
lookup-password = $lookup_password
CONF
cat >"$out/view.conf" <<CONF
user = admin
password = $password
lookup-name = $lookup_name
lookup-password = $lookup_password
# The router search stays on this machine: the demo maps no port on a real router.
ssdp-destination = 127.0.0.1:1900
CONF

# wait_for FILE TEXT PID: until FILE holds TEXT, at most wait_limit seconds.
wait_for() {
  local tries=0
  until grep -q -- "$2" "$1" 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || { log "it exited early:"; cat "$1" >&2; return 1; }
    tries=$((tries + 1))
    [ $tries -le $((wait_limit * 10)) ] || { log "no '$2' within ${wait_limit} s:"; cat "$1" >&2; return 1; }
    sleep 0.1
  done
}

# started: notes the last background program, for stop_all and for CI's check.
started() { pids+=($!); echo "$!" >>"$out/programs.pids"; }
: >"$out/programs.pids"

"$rendezvous" --host 127.0.0.1 --port 0 2>"$out/rendezvous.log" &
started
wait_for "$out/rendezvous.log" "listening on " "${pids[-1]}"
server_port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$out/rendezvous.log" | head -n 1)
log "rendezvous server on 127.0.0.1:$server_port"

"$dvrsim" --folder "$out/samples" --host 127.0.0.1 --port 0 --config "$out/dvr.conf" \
  --server "127.0.0.1:$server_port" 2>"$out/dvrsim.log" &
started
wait_for "$out/dvrsim.log" "registration as 'demo-dvr': accepted" "${pids[-1]}"
log "DVR simulator registered as 'demo-dvr'"

window=()
hold=0
if [ -n "${DISPLAY:-}" ]; then
  # The window stays up after the end until the viewer's input ends, 8 s after the start.
  window=(--stay)
  hold=8
  log "DISPLAY is $DISPLAY: the window opens there"
fi
set +e
sleep "$hold" | timeout --kill-after=5 "$view_limit" "$view" --lookup "$lookup_name" \
  --server "127.0.0.1:$server_port" --config "$out/view.conf" \
  --mosaic "$out/mosaic.png" --stills "$out/stills" "${window[@]}" \
  channels days recordings 2010-08-17 recordings 2010-08-18 \
  play 0,2010-08-17 1,2010-08-17 3,2010-08-17 2,2010-08-18
status=${PIPESTATUS[1]}
set -e
if [ $status -ne 0 ]; then
  log "strova-view failed (exit status $status); logs in $out"
  exit "$status"
fi
for f in "$out/mosaic.png" "$out"/stills/channel-{0,1,2,3}.bmp; do
  [ -s "$f" ] || { log "missing $f"; exit 1; }
done
echo
echo "The PNG mosaic of the 4 channels:  $out/mosaic.png"
echo "One BMP still per channel:         $out/stills/channel-{0,1,2,3}.bmp"
echo "Logs of the server and the DVR:    $out/rendezvous.log, $out/dvrsim.log"
