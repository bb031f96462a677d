#!/usr/bin/env bash
# Builds strova and runs its whole test suite inside a fresh network namespace that has only
# loopback, so no test can send a datagram off this machine.
#
#   scripts/run_tests.sh            plain build, then ASan+UBSan, then TSan (threaded tests),
#                                   then each fuzz target for a short while, then the Windows
#                                   DLL cross-built and tested under Wine
#   scripts/run_tests.sh plain|asan|tsan|fuzz|windows   one of these only
#
# Tests labelled slow (the real 30 s connection time-out) are left out; run them with
# ctest -L slow.
#
# Installs the Debian packages it needs when they are missing (as root, or through sudo).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# The processors this run may use (nproc follows taskset and cpusets).
jobs=$(nproc 2>/dev/null || echo 2)
# Fuzzing scales with the machine: a minute per target from 8 processors on, less below
# (20 s on 2), so the whole command stays well inside CI's time on a small machine.
default_fuzz_seconds=$(( jobs >= 8 ? 60 : (jobs >= 2 ? 10 + 5 * jobs : 15) ))
fuzz_seconds=${STROVA_FUZZ_SECONDS:-$default_fuzz_seconds}

log() { echo "run_tests: $*" >&2; }

# Runs one stage in a process of its own, where set -e stops it at its first failure (in a
# function called from an || list bash would ignore set -e), and notes how long it took.
stage_times=()
timed() {  # timed STAGE
  local name=$1 start status=0
  start=$(date +%s)
  STROVA_RUN_STAGE=$name bash "$root/scripts/run_tests.sh" || status=$?
  stage_times+=("$(printf '%-16s %5d s%s' "$name" $(( $(date +%s) - start )) \
    "$([ $status -eq 0 ] || echo '  FAILED')")")
  return $status
}

print_stage_times() {
  local line
  log "stage times on $jobs processors ($(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)):"
  for line in "${stage_times[@]}"; do log "  $line"; done
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local wanted missing=()
  wanted=$(grep -v '^#' "$root/scripts/packages.txt" | tr -s ' \n' ' ')
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Runs a command in a new network namespace with only loopback up.
in_loopback_namespace() {
  local inner="ip link set lo up && $*"
  if [ "$(id -u)" -eq 0 ]; then
    unshare --net -- sh -c "$inner"
  else
    unshare --map-root-user --net -- sh -c "$inner"
  fi
}

build() {  # build DIR [cmake options...] [-- build target]
  local dir=$1 options=() target=()
  shift
  while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then
      target=(--target "$2")
      break
    fi
    options+=("$1")
    shift
  done
  # Line tables only (-g1): stack traces keep their files and lines, and the builds take a
  # third less time, which a 2-processor machine feels. STROVA_OPT_LEVEL: -O2 unless given.
  local flags="${STROVA_OPT_LEVEL:--O2} -g1 -DNDEBUG"
  cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    "${options[@]}" >/dev/null
  cmake --build "$root/$dir" -j "$jobs" "${target[@]}"
}

run_ctest() {  # run_ctest DIR [ctest options...]
  local dir=$1
  shift
  in_loopback_namespace "cd '$root/$dir' && ctest --output-on-failure -j $jobs $*"
}

plain() {
  log "plain build"
  build build
  run_ctest build -LE slow
}

asan() {
  log "ASan+UBSan build"
  # -O1, as the address sanitizer's own advice goes: half the compile time of -O2 with
  # these checks, and the tests run nearly as fast.
  STROVA_OPT_LEVEL=-O1 build build-asan -DSTROVA_SANITIZE=ON -DSTROVA_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan -LE slow
}

tsan() {
  log "TSan build (tests that use threads, and the foundation's)"
  build build-tsan -DSTROVA_TSAN=ON -DSTROVA_BUILD_BENCH=OFF -- strova_thread_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L "'threads|foundation'"
}

fuzz_one() {  # fuzz_one TARGET: runs one libFuzzer binary, keeps what it found
  local target=$1 name corpus seeds status=0
  name=$(basename "$target")
  name=${name#fuzz_}
  corpus=$(mktemp -d)
  seeds=""
  [ -d "$root/fuzz/corpus/$name" ] && seeds="'$root/fuzz/corpus/$name'"
  if ! in_loopback_namespace "'$target' -max_total_time=$fuzz_seconds -print_final_stats=1 \
        -artifact_prefix='$corpus/' '$corpus' $seeds 2>'$corpus.log'"; then
    echo "run_tests: fuzz target $name FAILED:" >&2
    tail -50 "$corpus.log" >&2
    mkdir -p "$root/build-fuzz/crashes"
    cp "$corpus"/crash-* "$corpus"/leak-* "$corpus"/timeout-* "$corpus"/oom-* \
      "$root/build-fuzz/crashes/" 2>/dev/null || true
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$corpus.log" | sed "s/^/  $name: /" >&2 || true
  fi
  rm -rf "$corpus" "$corpus.log"
  return $status
}

fuzz() {
  log "libFuzzer build, ${fuzz_seconds} s per target"
  CC=clang CXX=clang++ build build-fuzz -DSTROVA_FUZZ=ON -DSTROVA_BUILD_TESTS=OFF -DSTROVA_BUILD_BENCH=OFF
  local failed=0 running=0 target
  # One target per processor, less one on larger machines for the rest of the system.
  local parallel=$(( jobs > 4 ? jobs - 1 : jobs ))
  for target in "$root"/build-fuzz/fuzz/fuzz_* "$root"/build-fuzz/fuzz/*/fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    log "fuzzing $(basename "$target")"
    fuzz_one "$target" &
    running=$((running + 1))
    if [ $running -ge $parallel ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while [ $running -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  return $failed
}

windows() {
  log "Windows DLL: MinGW i686 build, tests under Wine"
  STROVA_NATIVE_BUILD_DIR="$root/build" bash "$root/scripts/build_windows.sh" all
}

if [ -n "${STROVA_RUN_STAGE:-}" ]; then
  "$STROVA_RUN_STAGE"
  exit 0
fi
case "${1:-all}" in
  plain|asan|tsan|fuzz|windows) stages=("$1") ;;
  all) stages=(plain asan tsan fuzz windows) ;;
  *) echo "usage: $0 [all|plain|asan|tsan|fuzz|windows]" >&2; exit 2 ;;
esac
failed=0
for stage in install_packages "${stages[@]}"; do
  timed "$stage" || { failed=1; break; }
done
print_stage_times
[ $failed -eq 0 ] || exit 1
log "done"
