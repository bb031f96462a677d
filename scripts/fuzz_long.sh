#!/usr/bin/env bash
# Long fuzzing: every libFuzzer target, several at a time, within a total time, each inside
# a loopback-only network namespace. What a run finds that adds coverage is merged back into
# fuzz/corpus/NAME (-merge=1 keeps the existing seeds and adds only new coverage).
#
#   scripts/fuzz_long.sh [-t TOTAL_SECONDS] [-j JOBS] [-b BUILD_DIR] [-x TARGET]... [-n] [TARGET...]
#
#   -t  wall time for the whole run (default 14400, four hours); the targets are shared out
#       over the jobs, so each runs TOTAL / rounds seconds, rounds = ceil(targets / jobs)
#   -j  targets at once (default: half the processors)
#   -b  the clang build with -DSTROVA_FUZZ=ON (default build-fuzz; configured and built
#       when missing)
#   -x  leave this target out (may be repeated)
#   -n  no merge: fuzz fuzz/corpus/NAME copies and leave the corpora alone
#   TARGET...  only these (names without fuzz_)
#
# Prints, per target: executions, the coverage libFuzzer reports (cov: edges, ft: features),
# corpus files before and after the merge, and any crash, leak or sanitizer report, whose
# inputs are kept in BUILD_DIR/crashes. Exits 1 when a target failed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

total=14400
jobs=$(( $(nproc 2>/dev/null || echo 2) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
build_dir=build-fuzz
merge=1
excluded=()
while getopts "t:j:b:x:nh" opt; do
  case $opt in
    t) total=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) build_dir=$OPTARG ;;
    x) excluded+=("$OPTARG") ;;
    n) merge=0 ;;
    *) sed -n '2,19p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
case "$total$jobs" in *[!0-9]*) echo "fuzz_long: -t and -j take numbers" >&2; exit 2 ;; esac
[ "$jobs" -ge 1 ] && [ "$total" -ge 1 ] || { echo "fuzz_long: -t and -j must be positive" >&2; exit 2; }

log() { echo "fuzz_long: $*" >&2; }

in_loopback_namespace() {
  local inner="ip link set lo up && $*"
  if [ "$(id -u)" -eq 0 ]; then
    unshare --net -- sh -c "$inner"
  else
    unshare --map-root-user --net -- sh -c "$inner"
  fi
}

build="$root/$build_dir"
if [ ! -d "$build/fuzz" ]; then
  log "configuring $build_dir"
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTROVA_FUZZ=ON -DSTROVA_BUILD_TESTS=OFF -DSTROVA_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

targets=()
for t in "$build"/fuzz/fuzz_* "$build"/fuzz/*/fuzz_*; do
  [ -f "$t" ] && [ -x "$t" ] || continue
  name=$(basename "$t")
  name=${name#fuzz_}
  if [ $# -gt 0 ]; then
    wanted=0
    for w in "$@"; do [ "$w" = "$name" ] && wanted=1; done
    [ $wanted -eq 1 ] || continue
  fi
  for x in "${excluded[@]+"${excluded[@]}"}"; do [ "$x" = "$name" ] && continue 2; done
  targets+=("$t")
done
[ ${#targets[@]} -gt 0 ] || { log "no targets"; exit 2; }

rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
seconds=$(( total / rounds ))
[ "$seconds" -ge 1 ] || seconds=1
log "${#targets[@]} targets, $jobs at a time, $seconds s each"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/crashes"

fuzz_one() {  # fuzz_one TARGET: fuzz, merge, write NAME.summary
  local target=$1 name seeds corpus status=0 before after execs cov ft
  name=$(basename "$target")
  name=${name#fuzz_}
  seeds="$root/fuzz/corpus/$name"
  corpus="$work/$name"
  mkdir -p "$corpus" "$seeds"
  before=$(find "$seeds" -type f | wc -l)
  # Fuzz a copy: the seeds change only through the merge below.
  cp -r "$seeds"/. "$corpus"/ 2>/dev/null || true
  if ! in_loopback_namespace "'$target' -max_total_time=$seconds -print_final_stats=1 \
        -artifact_prefix='$build/crashes/$name-' '$corpus' >'$work/$name.log' 2>&1"; then
    status=1
  fi
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/$name.log" | grep -Eo '[0-9]+$' | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+' "$work/$name.log" | tail -1 | grep -Eo '[0-9]+')
  ft=$(grep -Eo 'ft: [0-9]+' "$work/$name.log" | tail -1 | grep -Eo '[0-9]+')
  if [ $status -eq 0 ] && [ $merge -eq 1 ]; then
    in_loopback_namespace "'$target' -merge=1 '$seeds' '$corpus' >'$work/$name.merge.log' 2>&1" ||
      log "$name: merge failed, corpus left as it was"
  fi
  after=$(find "$seeds" -type f | wc -l)
  printf '%-20s %s executions=%s cov=%s ft=%s corpus=%s->%s\n' "$name" \
    "$([ $status -eq 0 ] && echo ok || echo FAILED)" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
    "$before" "$after" >"$work/$name.summary"
  if [ $status -ne 0 ]; then
    {
      echo "--- $name: last lines of its log"
      tail -40 "$work/$name.log"
    } >>"$work/$name.summary"
  fi
  return $status
}

failed=0
running=0
for target in "${targets[@]}"; do
  log "fuzzing $(basename "$target")"
  fuzz_one "$target" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

echo "target               result executions coverage corpus"
cat "$work"/*.summary
echo "seed corpora: $(du -sh "$root/fuzz/corpus" | cut -f1)"
[ $failed -eq 0 ] || log "a target FAILED; inputs in $build_dir/crashes"
exit $failed
