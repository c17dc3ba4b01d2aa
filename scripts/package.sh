#!/usr/bin/env bash
# Builds the Debian package: a release build of the service in build-package/ (reused when it is
# there), then cpack, which leaves build-package/tz61-stats_<version>_<arch>.deb. Needs the build
# packages of scripts/deps.sh and dpkg-dev (for dpkg-shlibdeps). Usage: package.sh [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-package
# Debian's hardening flags: fortified libc calls, stack protector, read-only relocations bound now.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTZ61_BUILD_TESTS=OFF -DTZ61_BUILD_BENCH=OFF \
  -DTZ61_BUILD_FUZZ=OFF -DTZ61_SANITIZE= \
  "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB)
ls "$dir"/*.deb
