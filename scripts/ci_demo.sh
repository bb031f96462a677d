#!/usr/bin/env bash
# CI's run of the README's main job: scripts/run_demo.sh on an existing build, inside a
# network namespace with only loopback, then a look at what it wrote and whether it left
# anything running; and once more with a lookup that fails, which must stop everything too.
#
#   scripts/ci_demo.sh [--build-dir DIR] [--no-namespace]
#
# --no-namespace: the caller already gives it one (as ctest does under run_tests.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build
namespace=1
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=$2; shift ;;
    --no-namespace) namespace=0 ;;
    *) echo "ci_demo: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac

if [ $namespace -eq 1 ]; then
  inner="ip link set lo up && exec bash '$root/scripts/ci_demo.sh' --build-dir '$build_dir' --no-namespace"
  if [ "$(id -u)" -eq 0 ]; then exec unshare --net -- sh -c "$inner"; fi
  exec unshare --map-root-user --net -- sh -c "$inner"
fi

fail() { echo "ci_demo: FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/strova-ci-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The programs that run_demo.sh started in OUT and that still run.
left_running() {
  local pid
  [ -s "$1/programs.pids" ] || { echo "(no programs.pids)"; return; }
  while read -r pid; do
    if kill -0 "$pid" 2>/dev/null; then echo "$pid"; fi
  done <"$1/programs.pids"
}

# The main job, headless.
env -u DISPLAY bash "$root/scripts/run_demo.sh" --no-install --no-build --build-dir "$build_dir" \
  --out "$work/ok" >"$work/ok.out" 2>"$work/ok.err" ||
  { cat "$work/ok.err" >&2; fail "run_demo.sh exited with $?"; }

grep -q "^3 recordings on 2010-08-17" "$work/ok.out" || fail "no recording list"
grep -q 'C:\\DVR-MPG4\\2010-08-17\\01\\15-13-12-C01-ALC.avi' "$work/ok.out" || fail "no D1 recording listed"
grep -q "reached the DVR 'demo-dvr'" "$work/ok.err" || fail "the DVR was not reached by lookup name"
[ "$(grep -c 'end of the recording' "$work/ok.err")" -eq 4 ] || fail "not all 4 channels played to their end"
grep -q "The PNG mosaic of the 4 channels:  $work/ok/mosaic.png" "$work/ok.out" || fail "where the mosaic is"

# The mosaic: a PNG of the 2x2 grid of 352x288 tiles.
[ "$(head -c 8 "$work/ok/mosaic.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "mosaic is no PNG"
[ "$(dd if="$work/ok/mosaic.png" bs=1 skip=16 count=8 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 000002c000000240 ] ||
  fail "mosaic is not 704x576"

# A 24-bit BMP per channel of the recording's size (CIF, D1, CIF, CIF), with a picture in it.
sizes=(304182 1244214 304182 304182)
for i in 0 1 2 3; do
  f=$work/ok/stills/channel-$i.bmp
  [ -f "$f" ] || fail "no still of channel $i"
  [ "$(stat -c %s "$f")" -eq "${sizes[$i]}" ] || fail "channel $i: still of $(stat -c %s "$f") bytes"
  [ "$(head -c 2 "$f")" = BM ] || fail "channel $i: still is no BMP"
  values=$(head -c 100054 "$f" | tail -c +55 | od -An -v -tu1 -w1 | sort -u | wc -l)
  [ "$values" -gt 16 ] || fail "channel $i: still holds $values byte values, no picture"
done
[ "$(wc -l <"$work/ok/programs.pids")" -eq 2 ] || fail "expected the server and the DVR in programs.pids"
[ -z "$(left_running "$work/ok")" ] || fail "left running: $(left_running "$work/ok" | tr '\n' ' ')"

# A lookup of a name the server does not know: a failure in words, and nothing left running.
status=0
env -u DISPLAY STROVA_DEMO_LOOKUP_NAME=nobody bash "$root/scripts/run_demo.sh" --no-install \
  --no-build --build-dir "$build_dir" --out "$work/failed" >"$work/failed.out" 2>"$work/failed.err" ||
  status=$?
[ $status -eq 1 ] || { cat "$work/failed.err" >&2; fail "a failed lookup gave exit status $status"; }
grep -q "the server knows no DVR of that lookup name (last error 21)" "$work/failed.err" ||
  { cat "$work/failed.err" >&2; fail "the failed lookup was not told in words"; }
grep -q "stopped the programs it started" "$work/failed.err" || fail "no stop after the failure"
[ -z "$(left_running "$work/failed")" ] ||
  fail "left running after the failure: $(left_running "$work/failed" | tr '\n' ' ')"

echo "ci_demo: the main job ran, wrote a 704x576 mosaic and 4 stills, and stopped all it started"
