#!/usr/bin/env bash
# The Windows host program under Wine on an Xvfb screen of its own, against the native
# strova-rendezvous and strova-dvrsim on 127.0.0.1; then a screenshot of the screen is checked
# region by region against the stills the program saved.
#
#   run_host_test.sh HOST_EXE RENDEZVOUS DVRSIM FIXTURE WORK_DIR MODE EXPECTED_PREVIEW DEPTH
#                    rendezvous|direct [HOST_OPTION ...]
# EXPECTED_PREVIEW -1 takes whatever preview mode the library chooses.
set -uo pipefail

host_exe=$1 rendezvous=$2 dvrsim=$3 fixture=$4 work=$5 mode=$6 expected=$7 depth=$8
route=$9
shift 9
extra=("$@")  # more options of the host program

for program in "$rendezvous" "$dvrsim"; do
  if [ ! -x "$program" ]; then
    echo "run_host_test: $program is missing: build the Linux tree first (STROVA_NATIVE_BUILD_DIR)" >&2
    exit 1
  fi
done
for tool in wine winepath Xvfb import convert; do
  command -v "$tool" >/dev/null || { echo "run_host_test: $tool is missing" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work/dvr"
cp "$fixture" "$work/dvr/ch03.m4v"
echo 'C:\DVR-MPG4\2010-08-17\03\15-13-12-C03-ALC.avi 25 176x144 ch03.m4v' >"$work/dvr/index.txt"
printf 'user = admin 1234\nlookup-name = shop\nlookup-password = shop-pw\n' >"$work/dvr/dvr.conf"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# Waits up to $2 tenths of a second for a file to hold the text $3 (or, without $3, to exist).
wait_for() {
  local file=$1 tenths=$2 text=${3:-}
  for ((i = 0; i < tenths; i++)); do
    if [ -z "$text" ] && [ -e "$file" ]; then return 0; fi
    if [ -n "$text" ] && grep -q -- "$text" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Xvfb picks a free display number itself and tells it on a descriptor.
Xvfb -displayfd 3 -screen 0 "640x480x$depth" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for "$work/display" 100 "[0-9]" || { echo "run_host_test: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=$(tr -dc '0-9' <"$work/display")
export DISPLAY=":$display"

"$rendezvous" --host 127.0.0.1 --port 0 2>"$work/rendezvous.log" &
pids+=($!)
wait_for "$work/rendezvous.log" 100 "listening on" || { echo "run_host_test: no server" >&2; cat "$work/rendezvous.log" >&2; exit 1; }
server_port=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$work/rendezvous.log" | head -n 1)

"$dvrsim" --folder "$work/dvr" --port 0 --host 127.0.0.1 --config "$work/dvr/dvr.conf" \
  --server "127.0.0.1:$server_port" 2>"$work/dvrsim.log" &
pids+=($!)
wait_for "$work/dvrsim.log" 100 "listening on" || { echo "run_host_test: no DVR" >&2; cat "$work/dvrsim.log" >&2; exit 1; }
dvr_port=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$work/dvrsim.log" | head -n 1)

if [ "$route" = rendezvous ]; then
  wait_for "$work/dvrsim.log" 100 "registration as 'shop': accepted" ||
    { echo "run_host_test: the DVR did not register" >&2; cat "$work/dvrsim.log" >&2; exit 1; }
  connect=(--server-port "$server_port" --lookup shop shop-pw)
else
  connect=(--dvr "127.0.0.1:$dvr_port")
fi

out_windows=$(winepath -w "$work" 2>/dev/null)
wine "$host_exe" play "${connect[@]}" --mode "$mode" --expect-preview "$expected" \
  --out "$out_windows" --hold-ms 30000 "${extra[@]}" >"$work/host.log" 2>"$work/host-stderr.log" &
host_pid=$!
pids+=($host_pid)

# The program says when its pictures are up; it may also end early, having failed.
ready=0
for ((i = 0; i < 600; i++)); do
  if [ -e "$work/ready" ]; then ready=1; break; fi
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$ready" -eq 1 ]; then
  sleep 0.5  # the last frame's drawing reaches the X server
  # ImageMagick reads the X server's own visual (xwd files of 16-bit screens it misreads).
  import -display "$DISPLAY" -window root "$work/screen.png" &&
    convert "$work/screen.png" -type TrueColor "BMP3:$work/screen.bmp"
fi
touch "$work/release"
wait "$host_pid"
host_status=$?
cat "$work/host.log"

status=$host_status
if [ "$host_status" -eq 0 ]; then
  if [ ! -f "$work/screen.bmp" ]; then
    echo "FAILED no screenshot"
    status=1
  fi
  while read -r _ channel x y _; do
    echo "channel $channel at $x,$y on the screen:"
    if ! wine "$host_exe" compare "$(winepath -w "$work/screen.bmp")" \
      "$(winepath -w "$work/still$channel.bmp")" "$x" "$y" 2>>"$work/host-stderr.log"; then
      status=1
    fi
  done < <(grep '^window ' "$work/host.log")
else
  echo "--- host stderr"; tail -n 30 "$work/host-stderr.log"
  echo "--- dvrsim"; tail -n 20 "$work/dvrsim.log"
fi
exit "$status"
