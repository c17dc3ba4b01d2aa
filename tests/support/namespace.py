"""The private namespaces of the Python tests, the lab and the benchmarks: a
script calls enter() first, which re-runs it once under unshare, so that
nothing it starts can reach the machine's own network."""

import os
import signal
import subprocess
import sys

PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                   "NO_PROXY", "no_proxy")


def enter(mount=False):
    """Re-runs the calling script in a fresh network namespace (with `mount`,
    in a mount namespace too, for files bound over those of the host), once.
    In there brings loopback up, turns SIGTERM into an orderly exit and drops
    the proxy variables, so that nothing goes through a proxy of the host's."""
    marker = "TZ61_LAB_NS" if mount else "TZ61_IN_NETNS"
    if os.environ.get(marker) != "1":
        if os.geteuid() != 0:
            sys.exit(f"{os.path.basename(sys.argv[0])} needs root (unshare)")
        flags = ["--net", "--mount", "--propagation", "private"] if mount else ["--net"]
        os.execvpe("unshare", ["unshare", *flags, "--", sys.executable] + sys.argv, dict(os.environ, **{marker: "1"}))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    for name in PROXY_VARIABLES:
        os.environ.pop(name, None)
