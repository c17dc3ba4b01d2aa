"""Shared helpers of the process tests: a private network namespace for the
whole test, the service binary started inside it, and small HTTP reads.

Every process test imports this module first; `enter()` re-executes the test
inside `unshare --net` (loopback up) so that nothing it starts can reach the
machine's own network.
"""

import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import namespace  # noqa: E402


def enter():
    """Re-run the calling script in a fresh network namespace, once."""
    namespace.enter()


def binary():
    path = os.environ.get("TZ61_BINARY")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "tz61-stats")
    return path


class Service:
    """The binary running in the background, its stderr collected line by line;
    `wrapper` is a command line that runs it (e.g. without_ipv6.py)."""

    def __init__(self, *args, env=None, wrapper=()):
        self.proc = subprocess.Popen([*wrapper, binary(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.lines = []
        self.out = ""
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._out_reader = threading.Thread(target=self._read_out, daemon=True)
        self._out_reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._lock:
                self.lines.append(line)

    def _read_out(self):
        self.out = self.proc.stdout.read()

    def stderr(self):
        with self._lock:
            return "".join(self.lines)

    def wait_for(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stderr():
                return
            if self.proc.poll() is not None:
                self._reader.join(2)
                if text in self.stderr():
                    return
                raise AssertionError(f"exited with {self.proc.returncode} before {text!r}:\n{self.stderr()}")
            time.sleep(0.02)
        raise AssertionError(f"no {text!r} within {timeout} s:\n{self.stderr()}")

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=30):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"did not end within {timeout} s:\n{self.stderr()}")
        self._reader.join(5)
        self._out_reader.join(5)
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self._out_reader.join(5)
        self.proc.stderr.close()
        self.proc.stdout.close()


def run(*args, timeout=30):
    """Runs the binary to its end: (exit status, stdout, stderr)."""
    done = subprocess.run([binary(), *args], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def get(url, headers=None, method="GET", timeout=10):
    """(status, headers, body bytes) of one request; error statuses included."""
    request = urllib.request.Request(url, headers=headers or {}, method=method)
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(request, timeout=timeout) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def wait_http(url, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return get(url)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def messages(stderr):
    """The msg values of plain-layout log lines, in order."""
    found = []
    for line in stderr.splitlines():
        start = line.find(" msg=")
        if start < 0:
            continue
        rest = line[start + 5:]
        if rest.startswith('"'):
            end = rest.find('"', 1)
            while end > 0 and rest[end - 1] == "\\":
                end = rest.find('"', end + 1)
            found.append(rest[1:end])
        else:
            found.append(rest.split(" ")[0])
    return found
