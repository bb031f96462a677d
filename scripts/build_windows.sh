#!/usr/bin/env bash
# The 32-bit Windows DLL: installs what the cross build and Wine need, builds libswscale for
# Windows from Debian's ffmpeg source package (cached), cross-builds strova.dll with its tests
# and runs them under Wine inside a network namespace that has only loopback.
#
#   bash scripts/build_windows.sh [build|test|all]     (default all)
#
# Folders: build-win (the cross build), build-win-linux (the Linux peers the host tests talk
# to; STROVA_NATIVE_BUILD_DIR names another Linux build of this tree to reuse), build-win-deps
# (libswscale and libavutil for Windows). STROVA_WIN_JOBS sets ctest -j.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
what=${1:-all}
cross_dir=$root/build-win
native_dir=${STROVA_NATIVE_BUILD_DIR:-$root/build-win-linux}
deps_dir=$root/build-win-deps

say() { echo "build_windows: $*" >&2; }
source "$root/scripts/deb_src_entries.sh"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages: the cross compiler, Wine with its 32-bit half, a display, OpenGL for Wine's
# DirectDraw, the screenshot tools, the ffmpeg source package's tools, GoogleTest's sources.
packages=(cmake ninja-build pkg-config g++ dpkg-dev googletest
  g++-mingw-w64-i686 gcc-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32:i386 xvfb imagemagick libgl1:i386 libgl1-mesa-dri:i386 libglx-mesa0:i386
  libswscale-dev libavutil-dev libgtest-dev)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  local need_source=0
  apt-cache showsrc ffmpeg 2>/dev/null | grep -q '^Version:' || need_source=1
  if [ "${#missing[@]}" -eq 0 ] && [ "$need_source" -eq 0 ]; then return 0; fi
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    say "adding the i386 architecture for Wine's 32-bit half"
    as_root dpkg --add-architecture i386
  fi
  if [ "$need_source" -eq 1 ] && ! grep -qs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list \
      /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
    # The same archive, mirror and keys as the machine's own binary entries.
    local codename entries
    codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"')
    entries=$(deb_src_entries /etc/apt "$codename")
    if [ -z "$entries" ]; then
      say "no Debian entry for '$codename' in /etc/apt to derive deb-src from: add a 'Types: deb-src' entry for the ffmpeg source by hand"
      return 1
    fi
    say "enabling Debian's source packages (deb-src) for the ffmpeg source, from the machine's own entries"
    printf '%s\n' "$entries" | as_root tee /etc/apt/sources.list.d/strova-deb-src.sources >/dev/null
  fi
  as_root apt-get update
  if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

build() {
  install_packages
  bash "$root/scripts/build_windows_deps.sh" "$deps_dir"
  # The peers the host program talks to are Linux programs of this tree.
  if [ ! -f "$native_dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$native_dir" -G Ninja -DSTROVA_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$native_dir" --target strova-dvrsim strova-rendezvous
  cmake -S "$root" -B "$cross_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
    -DSTROVA_WIN_DEPS_DIR="$deps_dir" -DSTROVA_NATIVE_BUILD_DIR="$native_dir" >/dev/null
  cmake --build "$cross_dir"
  say "built $cross_dir/bin/strova.dll and its import library $cross_dir/lib/libstrova.dll.a"
}

run_tests() {
  local jobs=${STROVA_WIN_JOBS:-$(nproc)}
  # No datagram leaves the machine: the tests run where only loopback exists.
  local inner="ip link set lo up && ctest --test-dir '$cross_dir' -j $jobs --output-on-failure"
  if [ "$(id -u)" -eq 0 ]; then
    unshare -n sh -c "$inner"
  else
    unshare -rn sh -c "$inner"
  fi
}

case "$what" in
  build) build ;;
  test) run_tests ;;
  # Not "build && run_tests": inside an && list bash ignores set -e, so a failed step in
  # build would go unnoticed and the tests would run on the last DLL.
  all) build; run_tests ;;
  *) say "usage: build_windows.sh [build|test|all]"; exit 2 ;;
esac
