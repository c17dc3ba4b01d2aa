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
# never a URL that would reach that program.
#
# The script ends when the service does, removing both forwarders and its temporary directory,
# with the service's exit status. Ctrl-C to the process group, and an interrupt, SIGTERM or
# SIGHUP to the script alone (a supervisor, a closed terminal), are the service's orderly stop
# (an interrupt to it): status 0.
#
# A namespace whose loopback cannot be brought up (a container without CAP_NET_ADMIN) or that
# cannot be made at all is an error (status 1) with the reason, before the build.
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

# The private namespace and its loopback, tried before the build, so that a container that allows
# either not fails at once: without its loopback the service would listen where no scrape reaches it.
# Root needs CAP_SYS_ADMIN for the namespace and CAP_NET_ADMIN for the loopback, which a default
# container lacks (systemd-nspawn keeps the one, Docker drops both); any other user needs user
# namespaces, which give it both inside.
if [[ "${TZ61_HOST_NETWORK:-0}" != "1" ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    unshare=(unshare --net)
  else
    unshare=(unshare --map-root-user --net)
  fi
  on_tz61_host="or, on a host of the tz61 network, run TZ61_HOST_NETWORK=1 scripts/serve.sh"
  if ! reason=$("${unshare[@]}" -- true 2>&1); then
    echo "serve: cannot make a private network namespace for the service: ${reason:-${unshare[*]} failed}" >&2
    if [[ $(id -u) -eq 0 ]]; then
      echo "serve: that needs CAP_SYS_ADMIN, which this container lacks: give it CAP_SYS_ADMIN and CAP_NET_ADMIN" \
        "(docker run --cap-add SYS_ADMIN --cap-add NET_ADMIN), $on_tz61_host" >&2
    else
      echo "serve: that needs user namespaces, which this system does not allow: run it as root, $on_tz61_host" >&2
    fi
    exit 1
  fi
  if ! reason=$("${unshare[@]}" -- ip link set lo up 2>&1); then
    echo "serve: cannot bring up the loopback of the service's private network namespace: ${reason:-ip failed}" >&2
    echo "serve: that needs CAP_NET_ADMIN, which this container lacks: give it CAP_NET_ADMIN" \
      "(systemd-nspawn --capability=CAP_NET_ADMIN, docker run --cap-add NET_ADMIN), $on_tz61_host" >&2
    exit 1
  fi
fi

scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTZ61_BUILD_TESTS=OFF

# The service runs in the background and the script waits for it, so that the script's own
# interrupt, SIGTERM or SIGHUP (a supervisor, a closed terminal) becomes the service's orderly
# stop instead of leaving it behind. Until the service runs they end the script at once, with
# the clean-up.
dir=
host_forwarder=
service=
# Whatever has already ended is no failure here: the clean-up never changes the exit status. The
# forwarder inside the namespace is a child of the service's process (it was started by the shell
# that then became the service); its pid is in $dir/inner.pid.
cleanup() {
  set +e
  [[ -n $host_forwarder ]] && kill "$host_forwarder" 2>/dev/null
  [[ -n $dir && -s $dir/inner.pid ]] && kill "$(cat "$dir/inner.pid")" 2>/dev/null
  [[ -n $dir ]] && rm -rf "$dir"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [[ "${TZ61_HOST_NETWORK:-0}" == "1" ]]; then
  run=(build/tz61-stats "${args[@]}")
  echo "serve: on the host's own network" >&2
else
  if [[ $(id -u) -eq 0 ]]; then
    enter='nsenter --net=/proc/$$/ns/net'
  else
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
  run=(env "TZ61_SOCK=$sock" "TZ61_PORT=$port" "TZ61_SCRAPE=$scrape" "${unshare[@]}" -- sh -c '
    ip link set lo up || exit 1
    eval "scrape=\"$TZ61_SCRAPE\""
    echo "serve: tz61-stats pid $$; scrape it with: $scrape" >&2
    if [ -n "$TZ61_SOCK" ]; then
      socat "UNIX-LISTEN:$TZ61_SOCK,fork" "TCP:127.0.0.1:$TZ61_PORT" &
      echo $! >"${TZ61_SOCK%/*}/inner.pid"
    fi
    exec "$0" "$@"' build/tz61-stats "${args[@]}")
fi

# From now on an interrupt, SIGTERM or SIGHUP to the script is an interrupt to the service (a
# second one during its stop changes nothing), and the script waits on for its end. One that
# comes before the service has a pid is passed on once it has.
signalled=0
trap 'signalled=1; [[ -n $service ]] && kill -INT "$service" 2>/dev/null; true' INT TERM HUP
# A command started in the background of a script has the interrupt ignored; the service gets it
# back with its default effect, so that Ctrl-C to the process group reaches it as in the
# foreground. Every program on the way to the service execs the next, so $! is the service's pid.
env --default-signal=INT "${run[@]}" &
service=$!
((signalled)) && kill -INT "$service" 2>/dev/null
[[ "${TZ61_HOST_NETWORK:-0}" == "1" ]] &&
  echo "serve: tz61-stats pid $service; scrape it with: curl -s http://127.0.0.1:$port/metrics" >&2
while :; do
  signalled=0
  status=0
  wait "$service" || status=$?
  ((signalled)) || break
  # The wait was cut short by a signal: wait on while the service runs. When it ended at about the
  # same time, a second wait gives its status, or 127 when the first one already did.
  kill -0 "$service" 2>/dev/null && continue
  again=0
  wait "$service" 2>/dev/null || again=$?
  ((again == 127)) || status=$again
  break
done
exit "$status"
