#!/usr/bin/env bash
# Builds the Debian package: a release build of the service (in build-package/, or in
# $TZ61_PACKAGE_DIR; reused when it is there), then cpack, which leaves
# <dir>/tz61-stats_<version>_<arch>.deb. The version comes from git: a tag v<x.y.z> on HEAD, else
# 0.1.0+git<date>.<sha>. Installs what it needs first (scripts/deps.sh --package: the build
# packages, dpkg-dev for the flags and dpkg-shlibdeps, git for the version; as root, skipped when
# they are all there). Usage: package.sh [cmake options...]
#
# Reproducible: two runs on one tree, in any two directories, give the same .deb. Time stamps come
# from SOURCE_DATE_EPOCH (the commit's time unless set), and the build directory's and the source
# tree's paths are mapped out of the binary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --package
src=$(pwd)
dir=${TZ61_PACKAGE_DIR:-build-package}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
# Debian's hardening flags: fortified libc calls, stack protector, read-only relocations bound now.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags="$(dpkg-buildflags --get CXXFLAGS) -ffile-prefix-map=$src=. -ffile-prefix-map=$dir=."
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTZ61_BUILD_TESTS=OFF -DTZ61_BUILD_BENCH=OFF \
  -DTZ61_BUILD_FUZZ=OFF -DTZ61_SANITIZE= \
  "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "$@" >/dev/null
jobs=$(nproc)
cmake --build "$dir" -j "$(( jobs < 8 ? jobs : 8 ))"
rm -f "$dir"/*.deb
# CPack stages the files with their build-time modes; a umask of its own keeps them the same.
(cd "$dir" && umask 022 && cpack -G DEB)
ls "$dir"/*.deb
