#!/usr/bin/env python3
"""The commands that the README and docs/operating.md print work after the set-up each names, on a
fresh minimal Debian 12 (debootstrap's minbase and nothing else: no curl, no man, no git, no
dpkg-dev), in a container on an overlay of that root, with a clone of the tree under test (its
working-tree files included) as the operator's checkout in /src:

1. scripts/deps.sh, the installation that `scripts/serve.sh` begins with (README). apt is the only
   thing here that uses the machine's network, in this step and in step 4.
2. On a network of its own without CAP_NET_ADMIN (a default systemd-nspawn container):
   serve.sh ends with status 1, the reason and what the container needs, before the build.
3. On a network of its own: `scripts/serve.sh --LogLevel error --publish` builds and starts the
   service, and the scrape command it prints, run as printed, gets the metrics; so does the
   nsenter command of `scripts/serve.sh --LogLevel error`; SIGTERM to the script ends each with
   status 0. `man -l deploy/tz61-stats.1` shows the manual page.
4. `scripts/package.sh` (docs/operating.md), which installs what it needs itself, so on the
   machine's network for apt (nothing of the project runs), then `apt install
   ./build-package/tz61-stats_*.deb` and `man tz61-stats`; the package's version comes from git.

The root is made once and kept beside the systemd test's (tests/process/debian_root.py); the
Debian packages that the steps download are kept there too, in apt-archives/. Needs root,
systemd-nspawn, debootstrap and git, and the Debian registry.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from debian_root import CACHE, Overlay, cached_root, enter_mount_namespace, run  # noqa: E402

SOURCE = os.environ.get("TZ61_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
ARCHIVES = os.path.join(CACHE, "apt-archives")
INSTALL_LIMIT = 1200  # seconds for a step that installs packages (and builds, in step 4)
BUILD_LIMIT = 600     # seconds for serve.sh's first build and start in the fresh root
PORT = 8001           # serve.sh's default, inside the container's own network

# Runs serve.sh with the given options in the background, waits for the command it prints, runs
# that command as printed until it gets the metrics, then sends SIGTERM to the script alone.
# Prints "command: ...", "scrape: <status>" and "status: <the script's status>"; the script's
# output is in $log, the last scrape's in $log.metrics and $log.err.
TRY_OUT = r'''
try_out() {
  log=$1
  shift
  scripts/serve.sh "$@" >"$log" 2>&1 &
  script=$!
  for ((i = 0; i < 2 * BUILD_LIMIT; i++)); do
    grep -q 'scrape it with: ' "$log" && break
    kill -0 "$script" 2>/dev/null || break
    sleep 0.5
  done
  cmd=$(sed -n 's/.*scrape it with: //p' "$log" | head -1)
  echo "command: $cmd"
  scrape=none
  for ((i = 0; i < 80; i++)); do
    [[ -n $cmd ]] || break
    scrape=0
    sh -c "$cmd" >"$log.metrics" 2>"$log.err" || scrape=$?
    ((scrape == 0)) && grep -q '^tz61_build_info' "$log.metrics" && break
    kill -0 "$script" 2>/dev/null || break
    sleep 0.25
  done
  echo "scrape: $scrape"
  kill -TERM "$script" 2>/dev/null
  status=0
  wait "$script" || status=$?
  echo "status: $status"
}
cd /src
'''


def fail(text):
    raise AssertionError(text)


def cannot_run():
    if os.geteuid() != 0:
        return "needs root (a container, mounts)"
    for tool in ("systemd-nspawn", "debootstrap", "git"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/deps.sh --test installs it)"
    return None


def checkout(target):
    """A clone of the tree under test at target, with the tree's own files over it: its HEAD, its
    uncommitted changes and its new files that git does not ignore."""
    run(["git", "clone", "--quiet", "--no-hardlinks", SOURCE, target], timeout=300)
    files = run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"]).stdout
    for name in filter(None, files.split("\0")):
        there = os.path.join(SOURCE, name)
        here = os.path.join(target, name)
        if os.path.lexists(there):
            os.makedirs(os.path.dirname(here), exist_ok=True)
            shutil.copy2(there, here, follow_symlinks=False)
        elif os.path.lexists(here):
            os.remove(here)


def container(root, script, network, limit, extra=()):
    """(status, output) of a bash script run as root in root, which is not booted: on the machine's
    network ("registry", for apt, with the kept archives) or on one of its own ("private")."""
    args = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--console=pipe", "--machine=tz61-fresh-root",
            "-D", root, "--chdir=/src",
            "--setenv=BUILD_LIMIT=" + str(BUILD_LIMIT), *extra]
    if network == "registry":
        args += ["--resolv-conf=replace-host", f"--bind={ARCHIVES}:/var/cache/apt/archives"]
    else:
        args += ["--private-network"]
    try:
        done = subprocess.run([*args, "--", "/bin/bash", "-c", script], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired as e:
        fail(f"still running after {limit} s: {script.strip()[:200]}\n{(e.stdout or b'')[-3000:]}")
    return done.returncode, done.stdout + done.stderr


def step(name, started):
    print(f"ok: {name} ({time.monotonic() - started:.0f} s)", flush=True)


def check_try_outs(root, started):
    """Step 3: both scrape commands serve.sh prints, and the manual page from the checkout."""
    status, out = container(root, TRY_OUT + '''
try_out /srv/publish.log --LogLevel error --publish
try_out /srv/inside.log --LogLevel error
man -l deploy/tz61-stats.1 >/srv/man.txt 2>&1
echo "man: $?"
''', "private", 2 * BUILD_LIMIT + 300, extra=[f"--bind={os.path.dirname(root)}/srv:/srv"])
    srv = os.path.join(os.path.dirname(root), "srv")

    def read(name):
        try:
            with open(os.path.join(srv, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    commands = re.findall(r"^command: (.*)$", out, re.M)
    scrapes = re.findall(r"^scrape: (.*)$", out, re.M)
    stops = re.findall(r"^status: (.*)$", out, re.M)
    for i, (log, expected) in enumerate((("publish.log", f"curl -s http://127.0.0.1:{PORT}/metrics"),
                                         ("inside.log", "nsenter --net=/proc/"))):
        command = commands[i] if i < len(commands) else ""
        metrics = read(log + ".metrics")
        if (not command.startswith(expected) or scrapes[i:i + 1] != ["0"] or "tz61_build_info" not in metrics or
                stops[i:i + 1] != ["0"]):
            fail(f"serve.sh ({log}): printed {command!r}, which got status {scrapes[i:i + 1]} and "
                 f"{len(metrics)} bytes ({read(log + '.err').strip()[-300:]!r}); the script ended with "
                 f"{stops[i:i + 1]} after SIGTERM:\n{read(log)[-3000:]}\n{out[-1000:]}")
        step(f"{command} after scripts/serve.sh {'--LogLevel error --publish' if i == 0 else '--LogLevel error'}: "
             f"{len(metrics)} bytes of metrics; SIGTERM to the script, status 0", started)
    man = read("man.txt")
    if "man: 0" not in out or "Prometheus exporter for the DNS infrastructure" not in man:
        fail(f"man -l deploy/tz61-stats.1: {out[-500:]}\n{man[-1000:]}")
    step("man -l deploy/tz61-stats.1 shows the manual page", started)


def main():
    reason = cannot_run()
    if reason:
        sys.exit(f"cannot run the fresh root test here: {reason}")
    enter_mount_namespace()
    started = time.monotonic()
    minimal = cached_root([])
    step(f"minimal Debian 12 root {minimal}", started)
    os.makedirs(os.path.join(ARCHIVES, "partial"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="tz61-fresh-")
    overlay = Overlay(minimal, work)
    try:
        root = overlay.merged
        os.makedirs(os.path.join(work, "srv"))
        checkout(os.path.join(root, "src"))
        missing = [tool for tool in ("curl", "man", "git", "dpkg-buildflags")
                   if os.path.exists(os.path.join(root, "usr/bin", tool))]
        if missing:
            fail(f"the minimal root is not minimal: it has {missing}")

        # 1. The README's set-up: the packages serve.sh installs.
        status, out = container(root, "scripts/deps.sh", "registry", INSTALL_LIMIT)
        if status != 0:
            fail(f"scripts/deps.sh: status {status}\n{out[-3000:]}")
        step("scripts/deps.sh in the fresh root", started)

        # 2. A container without CAP_NET_ADMIN.
        status, out = container(root, "scripts/serve.sh --LogLevel error", "private", 120,
                                extra=["--drop-capability=CAP_NET_ADMIN"])
        if status != 1 or "needs CAP_NET_ADMIN" not in out or "Built target" in out:
            fail(f"serve.sh without CAP_NET_ADMIN: status {status}\n{out[-2000:]}")
        step("serve.sh in a container without CAP_NET_ADMIN: status 1, " +
             next(line for line in out.splitlines() if "needs CAP_NET_ADMIN" in line), started)

        # 3. The try-outs.
        check_try_outs(root, started)

        # 4. The package, as docs/operating.md installs it.
        status, out = container(root, '''
scripts/package.sh && apt install -y -qq ./build-package/tz61-stats_*.deb && {
  echo "version: $(dpkg-query -W -f='${Version}' tz61-stats)"
  man tz61-stats >/tmp/man.txt && grep -q 'Prometheus exporter for the DNS infrastructure' /tmp/man.txt && echo "man: ok"
}''', "registry", INSTALL_LIMIT)
        version = re.search(r"^version: (.*)$", out, re.M)
        expected = r"^\d+\.\d+\.\d+\+git\d{8}\.[0-9a-f]{12}(\.dirty)?$"
        if status != 0 or not version or not re.match(expected, version.group(1)) or "man: ok" not in out:
            fail(f"package.sh, apt install, man tz61-stats: status {status}, version "
                 f"{version.group(1) if version else None} (expected one from git)\n{out[-3000:]}")
        step(f"scripts/package.sh, apt install ./build-package/tz61-stats_*.deb (version {version.group(1)}), "
             "man tz61-stats", started)
    finally:
        overlay.unmount()
        shutil.rmtree(work, ignore_errors=True)
    print(f"PASS: the documents' commands on a fresh Debian 12, {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
