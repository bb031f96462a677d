# The recordings and the strova-dvrsim that the playback benchmarks play from; sourced by
# run_load_bench.sh and bench/paths/run_paths_bench.sh.

# make_bench_recordings WORK FRAMES SIZE...: one testsrc2 recording of FRAMES frames at 25 fps
# for each size (about 1.07 Mbit/s at CIF), listed in WORK/index.txt; fills the associative
# array `recording` (declared by the caller) with each size's recording name.
make_bench_recordings() {
  local work=$1 frames=$2 size file name hour=0
  shift 2
  : >"$work/index.txt"
  for size in "$@"; do
    file="$size.m4v"
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=size=$size:rate=25" \
      -frames:v "$frames" -pix_fmt yuv420p -c:v mpeg4 -threads 1 -flags +bitexact -bf 0 -g 12 \
      -q:v 5 -f m4v "file:$work/$file" || return 1
    name=$(printf 'C:\\DVR-MPG4\\2010-08-17\\%02d\\15-13-12-C%02d-TNO.avi' "$hour" "$hour")
    recording[$size]=$name
    printf '%s 25 %s %s\n' "$name" "$size" "$file" >>"$work/index.txt"
    hour=$((hour + 1))
  done
  printf 'user = admin 1234\n' >"$work/dvr.conf"
}

# start_bench_dvr WORK DVRSIM ADDRESS [COMMAND...]: starts DVRSIM on ADDRESS (through COMMAND,
# e.g. `ip netns exec NS`, when given) serving WORK, with the options in the array
# bench_dvr_options if set; sets dvr_pid and port. Fails, with the simulator's log on
# stderr, when it does not listen within 10 s.
start_bench_dvr() {
  local work=$1 dvrsim=$2 address=$3 pattern
  shift 3
  "$@" "$dvrsim" --folder "$work" --port 0 --host "$address" --config "$work/dvr.conf" \
    --channels 32 ${bench_dvr_options[@]+"${bench_dvr_options[@]}"} 2>"$work/dvrsim.log" &
  dvr_pid=$!
  port=""
  pattern="s/.*listening on ${address//./\\.}:\([0-9]*\).*/\1/p"
  for _ in $(seq 1 200); do
    port=$(sed -n "$pattern" "$work/dvrsim.log" | head -n1)
    [[ -n $port ]] && return 0
    sleep 0.05
  done
  cat "$work/dvrsim.log" >&2
  return 1
}
