#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Usage:
#
#   scripts/deps.sh             what scripts/serve.sh needs: the build, the run, and the commands
#                               the README prints (the scrape with curl, man for the manual page)
#   scripts/deps.sh --package   that and what scripts/package.sh needs
#   scripts/deps.sh --test      that and what the tests need (scripts/test.sh, scripts/demo.sh)
#
# Each set works on a fresh minimal Debian 12 (tests/process/fresh_root_test.py). Idempotent:
# packages already installed are skipped. Run as root.
set -euo pipefail

build_packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libboost-url1.81-dev libldns-dev nlohmann-json3-dev
  libutf8proc-dev zlib1g-dev libexpected-dev
  iproute2 util-linux procps
  # scripts/serve.sh --publish: the forwarder from the host's loopback into the namespace.
  socat
  # What serve.sh and the README print: the scrape command, and man for the manual page.
  curl man-db
)
# scripts/package.sh: dpkg-buildflags and dpkg-shlibdeps; git for the version and the time stamps,
# which without it fall back to the project version and the time of the build (two builds of one
# tree then differ).
package_packages=(dpkg-dev git)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # The tests read the protocol-buffer forms back with the library.
  libprotobuf-dev protobuf-compiler
  nsd prometheus python3 python3-yaml curl wrk
  clang libclang-rt-14-dev
  systemd groff-base lintian strace
  # The package under a real systemd: a Debian root made once and booted in a container.
  systemd-container debootstrap
  # amtool checks the inhibition example; headless chromium looks at the demo's Prometheus pages.
  prometheus-alertmanager chromium fonts-dejavu-core
)

# The package test builds the package, so the test set holds the package set.
packages=("${build_packages[@]}")
case ${1:-} in
  --package) packages+=("${package_packages[@]}") ;;
  --test) packages+=("${package_packages[@]}" "${test_packages[@]}") ;;
  "") ;;
  *)
    echo "usage: scripts/deps.sh [--package | --test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "deps: all ${#packages[@]} packages present"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "deps: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Installing nsd or prometheus must not start system daemons on this host.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
