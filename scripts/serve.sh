#!/usr/bin/env bash
# Installs what the service needs, builds a release binary at build/tz61-stats and runs it with the
# given options (for example --Refresh 30s). Usage:
#
#   scripts/serve.sh [--publish[=PORT] | --publish PORT] [service options...]
#
# By default the service runs inside a private network namespace of its own that holds only a
# loopback interface, so that a machine that is not attached to the tz61 network never sends a
# probe to the overlay's addresses (see DEVELOPERS.md). As root that is `unshare --net`; as any
# other user a user namespace as well (`unshare --map-root-user --net`), so no root is needed once
# the packages are installed. The script prints the service's pid and the command that scrapes it.
#
# --publish[=PORT] makes the endpoint reachable from the host, on 127.0.0.1:PORT only (default:
# the service's own port): a forwarder on the host's loopback passes each connection through a
# Unix socket to a second forwarder inside the namespace, while the service itself stays in its
# loopback-only namespace. A port that another program holds on the host is an error (status 1),
# never a URL that would reach that program. The script ends when the service does (Ctrl-C to
# the group is the orderly stop), removing both forwarders and its temporary directory, with the
# service's exit status.
#
# On a host of the tz61 network, TZ61_HOST_NETWORK=1 runs it on the host's own network.
set -euo pipefail
cd "$(dirname "$0")/.."

publish=
args=()
argv=("$@")
for ((i = 0; i < ${#argv[@]}; i++)); do
  case ${argv[i]} in
    --publish)
      # "--publish PORT": a number after it is the port, never an argument of the service.
      if [[ ${argv[i + 1]:-} =~ ^[0-9]+$ ]]; then
        publish=${argv[i + 1]}
        i=$((i + 1))
      else
        publish=default
      fi
      ;;
    --publish=*) publish=${argv[i]#--publish=} ;;
    *) args+=("${argv[i]}") ;;
  esac
done

# The port the service listens on, from its own --BindAddress/-b (the last one counts).
bind=:8001
quiet=
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --BindAddress | -b) bind=${args[i + 1]:-} ;;
    --BindAddress=* | -b=*) bind=${args[i]#*=} ;;
    -b?*) bind=${args[i]#-b} ;;
    --LogLevel* | -l*) quiet=1 ;;
  esac
done
port=${bind##*:}
[[ $publish == default ]] && publish=$port
if [[ -n $publish ]] && { ! [[ $publish =~ ^[0-9]{1,5}$ ]] || ((10#$publish < 1 || 10#$publish > 65535)); }; then
  echo "serve: --publish=PORT needs a port number from 1 to 65535, not '$publish'" >&2
  exit 2
fi

# The listener on the host's 127.0.0.1:PORT, if any, as ss shows it (with its program as root).
port_holder() {
  ss -Hltnp "sport = :$1" 2>/dev/null | awk '$4 == "127.0.0.1:'"$1"'" || $4 ~ /^(\*|0\.0\.0\.0):'"$1"'$/'
}
# Before the build, so that a taken port costs no wait; checked again once the forwarder runs.
if [[ -n $publish && -n $(port_holder "$publish") ]]; then
  echo "serve: 127.0.0.1:$publish is taken on the host: $(port_holder "$publish" | head -1 | awk '{print $4, $6}')" >&2
  echo "serve: choose another port with --publish=PORT" >&2
  exit 1
fi

scripts/deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTZ61_BUILD_TESTS=OFF

if [[ "${TZ61_HOST_NETWORK:-0}" == "1" ]]; then
  echo "serve: on the host's own network; pid $$, scrape with: curl -s http://127.0.0.1:$port/metrics" >&2
  exec build/tz61-stats "${args[@]}"
fi

if [[ $(id -u) -eq 0 ]]; then
  unshare=(unshare --net)
  enter='nsenter --net=/proc/$$/ns/net'
else
  unshare=(unshare --map-root-user --net)
  enter='nsenter --target $$ --user --net --preserve-credentials'
fi
echo "serve: running in a private network namespace (loopback only); set TZ61_HOST_NETWORK=1 on a tz61 host" >&2
if [[ -z $quiet ]]; then
  echo "serve: no server answers in there: 64 silent servers write 192 warnings per round; add --LogLevel error for a quiet try-out" >&2
fi

sock=
if [[ -n $publish ]]; then
  command -v socat >/dev/null || { echo "serve: --publish needs socat (scripts/deps.sh installs it)" >&2; exit 1; }
  dir=$(mktemp -d)
  sock=$dir/endpoint.sock
  host_forwarder=
  # The forwarder inside the namespace is a child of the service's process (it was started by the
  # shell that then became the service); its pid is in $dir/inner.pid. Whatever has already ended
  # is no failure here: the clean-up never changes the exit status.
  cleanup() {
    set +e
    [[ -n $host_forwarder ]] && kill "$host_forwarder" 2>/dev/null
    [[ -s $dir/inner.pid ]] && kill "$(cat "$dir/inner.pid")" 2>/dev/null
    rm -rf "$dir"
    return 0
  }
  trap cleanup EXIT
  # Without reuseaddr a listener of any other program on the port makes the bind fail; connections
  # of an earlier run in TIME_WAIT do not, with it, and an active listener still does.
  socat "TCP-LISTEN:$publish,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$sock" 2>"$dir/forwarder.err" &
  host_forwarder=$!
  # The forwarder has the port once ss shows its listener; if it ends first, the bind failed.
  for ((try = 0; ; try++)); do
    if ! kill -0 "$host_forwarder" 2>/dev/null; then
      echo "serve: cannot listen on the host's 127.0.0.1:$publish: $(tail -1 "$dir/forwarder.err")" >&2
      holder=$(port_holder "$publish" | head -1 | awk '{print $6}')
      [[ -n $holder ]] && echo "serve: held by $holder" >&2
      echo "serve: choose another port with --publish=PORT" >&2
      host_forwarder=
      exit 1
    fi
    [[ $(port_holder "$publish") == *"pid=$host_forwarder,"* ]] && break
    if ((try >= 50)); then
      echo "serve: the forwarder on 127.0.0.1:$publish did not start listening within 5 s" >&2
      exit 1
    fi
    sleep 0.1
  done
  scrape="curl -s http://127.0.0.1:$publish/metrics"
else
  scrape="$enter curl -s http://127.0.0.1:$port/metrics"
fi

# The shell in the namespace prints its own pid, which the exec makes the service's.
status=0
TZ61_SOCK=$sock TZ61_PORT=$port TZ61_SCRAPE=$scrape "${unshare[@]}" -- sh -c '
  ip link set lo up
  eval "scrape=\"$TZ61_SCRAPE\""
  echo "serve: tz61-stats pid $$; scrape it with: $scrape" >&2
  if [ -n "$TZ61_SOCK" ]; then
    socat "UNIX-LISTEN:$TZ61_SOCK,fork" "TCP:127.0.0.1:$TZ61_PORT" &
    echo $! >"${TZ61_SOCK%/*}/inner.pid"
  fi
  exec "$0" "$@"' build/tz61-stats "${args[@]}" || status=$?
exit "$status"
