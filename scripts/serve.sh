#!/usr/bin/env bash
# Installs what the service needs, builds a release binary at build/tz61-stats
# and runs it with the given options (for example --Refresh 30s).
#
# By default the service runs inside a private network namespace of its own,
# so that a machine that is not attached to the tz61 network never sends a
# probe to the overlay's addresses (see DEVELOPERS.md). On a host of the tz61
# network, set TZ61_HOST_NETWORK=1 to run it on the host's own network.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTZ61_BUILD_TESTS=OFF
if [[ "${TZ61_HOST_NETWORK:-0}" == "1" ]]; then
  exec build/tz61-stats "$@"
fi
echo "serve: running in a private network namespace (loopback only); set TZ61_HOST_NETWORK=1 on a tz61 host" >&2
exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' build/tz61-stats "$@"
