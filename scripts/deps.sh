#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: packages already installed are skipped. Run as root.
set -euo pipefail

build_packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libboost-url1.81-dev libldns-dev nlohmann-json3-dev
  libutf8proc-dev zlib1g-dev libexpected-dev
  iproute2 util-linux procps
  # scripts/serve.sh --publish: the forwarder from the host's loopback into the namespace.
  socat
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # The tests read the protocol-buffer forms back with the library.
  libprotobuf-dev protobuf-compiler
  nsd prometheus python3 python3-yaml curl wrk
  clang libclang-rt-14-dev
  systemd groff-base man-db dpkg-dev lintian strace
  # The package under a real systemd: a Debian root made once and booted in a container.
  systemd-container debootstrap
  # amtool checks the inhibition example; headless chromium looks at the demo's Prometheus pages.
  prometheus-alertmanager chromium fonts-dejavu-core
)

packages=("${build_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  packages+=("${test_packages[@]}")
fi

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
