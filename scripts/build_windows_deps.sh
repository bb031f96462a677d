#!/usr/bin/env bash
# libswscale and libavutil (nothing else) for i686 Windows, cross-built from Debian's own
# ffmpeg source package. Cached: a finished prefix is reused until the package version
# changes. Usage: build_windows_deps.sh DEPS_DIR
set -euo pipefail

deps=${1:?usage: build_windows_deps.sh DEPS_DIR}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix=$deps/prefix
cross=i686-w64-mingw32

fail() {
  echo "build_windows_deps: $*" >&2
  exit 1
}

command -v ${cross}-gcc-posix >/dev/null || fail "the MinGW cross compiler ${cross}-gcc-posix is missing (apt-get install g++-mingw-w64-i686)"
command -v dpkg-source >/dev/null || fail "dpkg-source is missing (apt-get install dpkg-dev)"

version=$(apt-cache showsrc ffmpeg 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
[ -n "$version" ] || fail "no ffmpeg source package is known to apt: enable deb-src for Debian's archive (a 'Types: deb-src' entry) and run apt-get update"

stamp=$prefix/.built-from
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -f "$prefix/lib/pkgconfig/libswscale.pc" ]; then
  echo "build_windows_deps: libswscale $version for Windows is cached in $prefix" >&2
  exit 0
fi

src=$deps/src
mkdir -p "$src"
if ! ls "$src"/ffmpeg_*.dsc >/dev/null 2>&1; then
  (cd "$src" && apt-get source --download-only ffmpeg >&2) ||
    fail "apt-get source ffmpeg failed: check that deb-src is enabled and the archive is reachable"
fi
tree=$(find "$src" -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)
if [ -z "$tree" ]; then
  dsc=$(ls "$src"/ffmpeg_*.dsc | head -n 1)
  (cd "$src" && dpkg-source --no-check -x "$(basename "$dsc")" >&2) || fail "unpacking $dsc failed"
  tree=$(find "$src" -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)
fi
[ -n "$tree" ] || fail "no unpacked ffmpeg source tree in $src"

work=$deps/work
rm -rf "$work" "$prefix"
mkdir -p "$work"
cd "$work"
# Only the two libraries, static, no programs, no external libraries of any kind.
"$tree/configure" \
  --prefix="$prefix" \
  --enable-cross-compile --target-os=mingw32 --arch=x86 --cross-prefix=${cross}- \
  --cc=${cross}-gcc-posix --cxx=${cross}-g++-posix \
  --disable-everything --disable-programs --disable-doc --disable-network \
  --disable-autodetect --disable-avdevice --disable-avcodec --disable-avformat \
  --disable-swresample --disable-postproc --disable-avfilter \
  --enable-swscale --enable-static --disable-shared --disable-debug \
  --disable-x86asm \
  >configure.log 2>&1 || fail "ffmpeg configure failed, see $work/configure.log"
make -j"$(nproc)" >make.log 2>&1 || fail "building libswscale failed, see $work/make.log"
make install >install.log 2>&1 || fail "installing libswscale failed, see $work/install.log"
[ -f "$prefix/lib/pkgconfig/libswscale.pc" ] || fail "no libswscale.pc after the build"
echo "$version" >"$stamp"
echo "build_windows_deps: libswscale $version for Windows built in $prefix" >&2
