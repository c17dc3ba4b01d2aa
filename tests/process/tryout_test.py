#!/usr/bin/env python3
"""The try-out scripts as an operator runs them: scripts/serve.sh --publish and the demo's --ui
publication (tests/lab/demo.py, which scripts/demo.sh runs), and scripts/demo.sh's installation of
the test packages.

Checks: a port that another program holds on 127.0.0.1 ends the script with status 1 and the
reason, before it builds or starts anything, instead of printing a URL that would reach that
program; so does a container without CAP_NET_ADMIN (the namespace's loopback cannot be brought
up) or without CAP_SYS_ADMIN (no namespace), with what the container needs; "--publish PORT" with
a space publishes on PORT and never hands the number to the service; an unusable port is refused
with a message. The published endpoint answers on the host side; every stop (Ctrl-C to the
process group; an interrupt, SIGTERM or SIGHUP to the script alone, as from a supervisor or a
closed terminal; the service's own end) ends the service, removes the forwarder inside the
namespace, the host's forwarder and the temporary directory, and ends the script with the
service's status: 0 after its orderly stop. demo.sh installs a missing test package (the browser) although NSD,
Prometheus and socat are there: a dpkg-query stand-in reports it missing and an apt-get stand-in
records the call and fails, so nothing is installed.

The whole test runs in a network namespace of its own: its loopback is the "host" of the
scripts, and serve.sh puts the service in a namespace inside that one. serve.sh builds the
release binary build/tz61-stats as it does for an operator (a no-op when it is current).
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)

import netns  # noqa: E402

PORT = 18015
REFUSE_LIMIT = 30   # seconds for a script to refuse (no build, no service)
START_LIMIT = 400   # seconds for serve.sh to build (first run) and start the service
STOP_LIMIT = 30


def fail(text):
    raise AssertionError(text)


def hold(port):
    """A listener of another program on 127.0.0.1:port."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def run(argv, limit, env=None):
    """Status and output of a script that must end within limit seconds; its whole process group
    is killed when it does not."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=SOURCE,
                            env=env, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        fail(f"{' '.join(argv)}: still running after {limit} s:\n{out[-2000:]}")
    return proc.returncode, out


def check_refusals():
    """(command, expected status, words of the message): each refused quickly, nothing started."""
    serve = os.path.join(SOURCE, "scripts", "serve.sh")
    demo = [sys.executable, os.path.join(SOURCE, "tests", "lab", "demo.py"), "--binary", netns.binary()]
    # A container without CAP_NET_ADMIN (a default systemd-nspawn) can make a network namespace but
    # not bring up its loopback; one without CAP_SYS_ADMIN either (a default Docker) cannot make one.
    lacking = {cap: ["setpriv", f"--inh-caps=-{cap}", f"--bounding-set=-{cap}"] for cap in ("net_admin", "sys_admin")}
    held = hold(PORT)
    try:
        cases = [
            ([serve, f"--publish={PORT}", "--LogLevel", "error"], 1, [f"127.0.0.1:{PORT} is taken", "--publish=PORT"]),
            ([serve, "--publish", str(PORT), "--LogLevel", "error"], 1, [f"127.0.0.1:{PORT} is taken"]),
            ([serve, f"--BindAddress=:{PORT}", "--publish"], 1, [f"127.0.0.1:{PORT} is taken"]),
            ([serve, "--publish=80x"], 2, ["needs a port number", "'80x'"]),
            ([serve, "--publish=70000"], 2, ["needs a port number", "'70000'"]),
            (lacking["net_admin"] + [serve, "--LogLevel", "error"], 1,
             ["cannot bring up the loopback", "Operation not permitted", "needs CAP_NET_ADMIN",
              "TZ61_HOST_NETWORK=1"]),
            (lacking["net_admin"] + [serve, "--publish=18016"], 1, ["cannot bring up the loopback", "CAP_NET_ADMIN"]),
            (lacking["sys_admin"] + [serve, "--LogLevel", "error"], 1,
             ["cannot make a private network namespace", "Operation not permitted", "needs CAP_SYS_ADMIN",
              "TZ61_HOST_NETWORK=1"]),
            (demo + ["--ui", "1", "--ui-port", str(PORT)], 1,
             [f"cannot publish on the host's 127.0.0.1:{PORT}", "--ui-port"]),
        ]
        for argv, status, words in cases:
            got, text = run(argv, REFUSE_LIMIT)
            name = " ".join(os.path.basename(a) if a.startswith("/") else a for a in argv)
            missing = [w for w in words if w not in text]
            # Refused before the build ("Built target" lines) and before any service or lab.
            if got != status or missing or any(w in text for w in ("tz61-stats pid", "lab:", "Built target")):
                fail(f"{name}: status {got} (expected {status}), message lacks {missing}:\n{text[-2000:]}")
            said = [line for line in text.splitlines() if line.startswith(("serve:", "demo:"))] or text.splitlines()
            print(f"ok: {name}: status {got}, {said[0] if said else ''}")
    finally:
        held.close()


def children(pid):
    """Pids of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rpartition(")")[2].split()[1]) == pid:
                found.append(int(entry))
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace").rstrip("\0").split("\0")
    except OSError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


# How a run of serve.sh is ended, (what gets the signal, the signal, the script's status): Ctrl-C
# to the process group; an interrupt to the service alone (its own orderly end); the script alone
# stopped by a supervisor (SIGTERM), a closed terminal (SIGHUP) or an interrupt, each the
# service's orderly stop; the service's own end by SIGTERM, whose status the script passes on.
STOPS = [
    ("group", signal.SIGINT, 0),
    ("service", signal.SIGINT, 0),
    ("script", signal.SIGTERM, 0),
    ("script", signal.SIGHUP, 0),
    ("script", signal.SIGINT, 0),
    ("service", signal.SIGTERM, 128 + signal.SIGTERM),
]


def check_publish(target, sig, expected):
    """serve.sh --publish PORT (with a space) until sig to target ("group", "script", "service")
    ends it: the script ends with status expected, and the service, both forwarders and the
    temporary directory are gone."""
    stop = f"{sig.name} to the {target}"
    script = subprocess.Popen([os.path.join(SOURCE, "scripts", "serve.sh"), "--publish", str(PORT),
                               "--LogLevel", "error"],
                              cwd=SOURCE, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, start_new_session=True)
    output = []
    service, inner = None, []
    try:
        deadline = time.monotonic() + START_LIMIT
        while service is None:
            line = script.stdout.readline()
            if not line or time.monotonic() > deadline:
                fail("serve.sh did not start the service:\n" + "".join(output)[-3000:])
            output.append(line)
            if "tz61-stats pid " in line:
                service = int(line.split("tz61-stats pid ")[1].split(";")[0])
                if f"curl -s http://127.0.0.1:{PORT}/metrics" not in line:
                    fail(f"serve.sh prints another scrape command: {line}")
        # The endpoint answers through both forwarders.
        deadline = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/metrics", timeout=5) as response:
                    body = response.read().decode()
                if "process_start_time_seconds" in body:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or script.poll() is not None:
                fail("the published endpoint does not answer:\n" + "".join(output)[-3000:])
            time.sleep(0.2)
        service_argv = cmdline(service)
        if str(PORT) in service_argv[1:]:
            fail(f"the port was handed to the service: {service_argv}")
        inner = [p for p in children(service) if os.path.basename(cmdline(p)[0]) == "socat"]
        if len(inner) != 1:
            fail(f"no forwarder inside the namespace among the service's children {children(service)}")
        sock = next(a for a in cmdline(inner[0]) if a.startswith("UNIX-LISTEN:"))[len("UNIX-LISTEN:"):].split(",")[0]
        directory = os.path.dirname(sock)
        if not os.path.isdir(directory):
            fail(f"no temporary directory {directory}")

        outer = [p for p in children(script.pid) if os.path.basename(cmdline(p)[0]) == "socat"]
        if target == "group":
            os.killpg(script.pid, sig)
        else:
            os.kill(script.pid if target == "script" else service, sig)
        try:
            script.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            fail(f"serve.sh did not end after {stop}:\n" + "".join(output)[-3000:])
        # A script that ends at once leaves what it started behind; wait a moment for that to end.
        deadline = time.monotonic() + 2
        while alive(service) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = [what for what, gone in (
            (f"the service (pid {service})", not alive(service)),
            (f"the forwarder inside the namespace (pid {inner[0]})", not alive(inner[0])),
            (f"the temporary directory {directory}", not os.path.exists(directory)),
            (f"the host's forwarder on 127.0.0.1:{PORT}", port_free(PORT))) if not gone]
        # What is left behind holds the output pipe open: it ends here, before the output is read.
        for pid in [service, *inner, *outer]:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        output.append(script.communicate(timeout=10)[0])
        if script.returncode != expected or left:
            fail(f"stop by {stop}: status {script.returncode} (expected {expected}), left behind: {left}\n" +
                 "".join(output)[-3000:])
        print(f"ok: serve.sh --publish {PORT} (a space): endpoint on 127.0.0.1:{PORT}, service argv {service_argv[1:]}; "
              f"stop by {stop}: status {expected}, the service, both forwarders and {directory} gone")
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
        for pid in [service, *inner]:
            if pid and alive(pid):
                os.kill(pid, signal.SIGKILL)


def check_demo_installs():
    """demo.sh with NSD, Prometheus and socat present but the browser missing asks apt-get for it."""
    work = tempfile.mkdtemp(prefix="tz61-tryout.")
    log = os.path.join(work, "apt-get.log")
    with open(os.path.join(work, "dpkg-query"), "w", encoding="utf-8") as f:
        f.write('#!/bin/sh\n# Every package installed but chromium.\n'
                'for p; do :; done\n[ "$p" = chromium ] && exit 1\necho "install ok installed"\n')
    with open(os.path.join(work, "apt-get"), "w", encoding="utf-8") as f:
        f.write(f'#!/bin/sh\necho "$@" >>{log}\n[ "$1" = update ] && exit 0\nexit 100\n')
    for name in ("dpkg-query", "apt-get"):
        os.chmod(os.path.join(work, name), 0o755)
    env = dict(os.environ, PATH=f"{work}:{os.environ['PATH']}")
    status, text = run([os.path.join(SOURCE, "scripts", "demo.sh")], REFUSE_LIMIT, env=env)
    calls = open(log, encoding="utf-8").read() if os.path.exists(log) else ""
    install = [line for line in calls.splitlines() if line.startswith("install")]
    if status == 0 or not install or "chromium" not in install[0].split():
        fail(f"demo.sh: status {status}, apt-get calls {calls!r}:\n{text[-2000:]}")
    print(f"ok: demo.sh with chromium missing: apt-get {install[0]!r}, status {status}")


def main():
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    netns.enter()
    check_refusals()
    check_demo_installs()
    for target, sig, expected in STOPS:
        check_publish(target, sig, expected)
    print("PASS: try-out scripts")


if __name__ == "__main__":
    main()
