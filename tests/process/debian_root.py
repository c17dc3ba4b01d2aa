"""Debian 12 roots for the tests that run in a container of their own: made
once with debootstrap from the Debian registry, kept in a cache
(TZ61_SYSTEMD_ROOT_CACHE, /var/cache/tz61-stats-tests by default) and used
through an overlay, so that the cached root stays as it was made.

Only apt, in a root that is not booted, uses the machine's network (to fetch
Debian packages); whatever a test runs of the project runs in a container on
a network of its own.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

CACHE = os.environ.get("TZ61_SYSTEMD_ROOT_CACHE", "/var/cache/tz61-stats-tests")
MIRROR = "http://deb.debian.org/debian"


def enter_mount_namespace():
    """Re-run the calling script in a private mount namespace, once: the
    overlays (and the systemd test's cgroup file system) mounted there vanish
    with it."""
    if os.environ.get("TZ61_ROOT_TEST_NS") == "1":
        return
    os.environ["TZ61_ROOT_TEST_NS"] = "1"
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv])


def run(cmd, timeout=120, check=True, **kw):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: status {done.returncode}\n{done.stdout}{done.stderr}")
    return done


def nspawn_run(root, *cmd, binds=(), timeout=600):
    """A command in `root` without booting it, on the machine's network (only
    apt uses this, to reach the Debian registry)."""
    args = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--resolv-conf=replace-host", "-D", root]
    args += [f"--bind-ro={b}" for b in binds]
    return run([*args, "--", *cmd], timeout=timeout)


def cached_root(packages, prepare=()):
    """The minimal Debian 12 root (debootstrap's minbase) with `packages`, made
    once per package list; `prepare` are commands run in it once it is made."""
    key = hashlib.sha256(" ".join(packages).encode()).hexdigest()[:12]
    root = os.path.join(CACHE, f"bookworm-{key}")
    if os.path.exists(os.path.join(root, ".complete")):
        return root
    os.makedirs(CACHE, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="making-", dir=CACHE)
    try:
        include = ["--include=" + ",".join(packages)] if packages else []
        run(["debootstrap", "--variant=minbase", *include, "bookworm", scratch, MIRROR], timeout=1800)
        for cmd in prepare:
            nspawn_run(scratch, *cmd)
        open(os.path.join(scratch, ".complete"), "w").close()
        shutil.rmtree(root, ignore_errors=True)
        os.rename(scratch, root)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return root


class Overlay:
    """A writable view of a cached root in `work`: changes go to an upper
    directory there, the root itself stays as it is."""

    def __init__(self, lower, work):
        self.merged = os.path.join(work, "root")
        upper, scratch = os.path.join(work, "upper"), os.path.join(work, "overlay-work")
        for d in (self.merged, upper, scratch):
            os.makedirs(d)
        run(["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={lower},upperdir={upper},workdir={scratch}",
             self.merged])

    def unmount(self):
        run(["umount", self.merged], check=False)
