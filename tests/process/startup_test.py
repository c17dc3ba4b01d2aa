"""Start-up, command line, exit statuses, signals and the endpoint of the real
binary, inside a private network namespace."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
import without_ipv6  # noqa: E402

netns.enter()

START = 'level=info msg="TZ61 Stats Server Starting"'
USAGE_LINES = [
    '  -b, --BindAddress string   Server bind address (default ":8001")',
    '  -l, --LogLevel string      Log level (default "Info")',
    '  -i, --Refresh string       Refresh interval (default "1m")',
]


def usage(program):
    return "\n".join([f"Usage of {program}:"] + USAGE_LINES) + "\n"


class CommandLine(unittest.TestCase):
    def test_option_errors_write_message_usage_and_message_again(self):
        cases = [
            (["--loglevel", "debug"], "unknown flag: --loglevel"),
            (["--loglevel=debug"], "unknown flag: --loglevel"),
            (["-x"], "unknown shorthand flag: 'x' in -x"),
            (["--LogLevel"], "flag needs an argument: --LogLevel"),
            (["-l"], "flag needs an argument: 'l' in -l"),
            (["---x"], "bad flag syntax: ---x"),
            (["--=x"], "bad flag syntax: --=x"),
            (["--Refresh", "30s", "-q"], "unknown shorthand flag: 'q' in -q"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = netns.run(*args)
                self.assertEqual(status, 2)
                self.assertEqual(out, message + "\n")
                first, rest = err.split("\n", 1)
                self.assertIn(START, first)
                self.assertEqual(rest, message + "\n" + usage(netns.binary()))

    def test_help_lists_the_options_in_name_order_and_exits_2(self):
        for flag in ["-h", "--help", "--help=yes"]:
            with self.subTest(flag=flag):
                status, out, err = netns.run(flag)
                self.assertEqual(status, 2)
                self.assertEqual(out, "help requested\n")
                first, rest = err.split("\n", 1)
                self.assertIn(START, first)
                self.assertEqual(rest, usage(netns.binary()))
                self.assertEqual(USAGE_LINES[0].index("Server"), 29)  # the 30th character

    def test_unparsable_or_unusable_refresh_interval_is_fatal(self):
        cases = [
            ("90", "missing unit"),
            ("1d", 'unknown unit \\"d\\"'),
            ("1M", 'unknown unit \\"M\\"'),
            ("", "invalid duration"),
            ("0", "must be positive"),
            ("-1m", "must be positive"),
        ]
        for text, error in cases:
            with self.subTest(text=text):
                status, out, err = netns.run("--Refresh", text)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertIn(START, lines[0])
                self.assertIn('level=fatal msg="Unable to parse refresh interval" error=', lines[1])
                self.assertIn(error, lines[1])
                self.assertTrue(lines[1].endswith(f" interval={text}"), lines[1])

    def test_panic_level_hides_the_fatal_line_but_still_exits_1(self):
        status, _, err = netns.run("--LogLevel", "panic", "--Refresh", "x")
        self.assertEqual(status, 1)
        self.assertEqual(len(err.splitlines()), 1)
        self.assertIn(START, err)

    def test_start_up_line_has_the_plain_layout(self):
        _, _, err = netns.run("-h")
        first = err.splitlines()[0]
        self.assertRegex(first, r'^time="?\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"? '
                                r'level=info msg="TZ61 Stats Server Starting"$')


    def test_lines_carry_their_priority_only_on_the_journal_stream(self):
        # systemd names the journal's stream in JOURNAL_STREAM as "device:inode"; a file
        # stands in for it here. Only standard error being that very file adds the prefix.
        with tempfile.TemporaryFile() as stderr, tempfile.TemporaryFile() as other:
            st, ot = os.fstat(stderr.fileno()), os.fstat(other.fileno())
            for stream, prefixes in [(f"{st.st_dev}:{st.st_ino}", ["<6>", "<2>"]),
                                     (f"{ot.st_dev}:{ot.st_ino}", ["", ""]), (None, ["", ""])]:
                with self.subTest(stream=stream):
                    env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
                    if stream:
                        env["JOURNAL_STREAM"] = stream
                    stderr.seek(0)
                    stderr.truncate()
                    done = subprocess.run([netns.binary(), "--Refresh", "0s"], stderr=stderr,
                                          stdout=subprocess.DEVNULL, env=env, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    stderr.seek(0)
                    lines = stderr.read().decode().splitlines()
                    self.assertEqual(len(lines), 2, lines)
                    self.assertTrue(lines[0].startswith(prefixes[0] + "time="), lines[0])
                    self.assertIn(START, lines[0])
                    self.assertTrue(lines[1].startswith(prefixes[1] + "time="), lines[1])
                    self.assertIn('level=fatal msg="Unable to parse refresh interval"', lines[1])

class Running(unittest.TestCase):
    def start(self, *args):
        service = netns.Service(*args)
        self.addCleanup(service.close)
        return service

    def test_defaults_serve_metrics_and_stop_in_order(self):
        service = self.start()
        service.wait_for("Starting server")
        status, headers, body = netns.wait_http("http://127.0.0.1:8001/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        text = body.decode()
        for name in ["process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                     "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                     "process_resident_memory_bytes", "process_start_time_seconds"]:
            self.assertRegex(text, rf"(?m)^{name} \S+$")
        self.assertIn('promhttp_metric_handler_requests_total{code="200"} 0\n', text)
        self.assertIn('promhttp_metric_handler_requests_total{code="500"} 0\n', text)
        self.assertIn('promhttp_metric_handler_requests_total{code="503"} 0\n', text)
        self.assertIn("promhttp_metric_handler_requests_in_flight 1\n", text)
        self.assertNotIn("tz61_dns", text, "no family of the program's own before the first tick")
        _, _, body = netns.get("http://127.0.0.1:8001/metrics")
        self.assertIn('promhttp_metric_handler_requests_total{code="200"} 1\n', body.decode())

        service.interrupt()
        self.assertEqual(service.finish(), 0)
        seen = netns.messages(service.stderr())
        # The loop's start line and "Starting server" come from two tasks, in either order.
        self.assertEqual(seen[0], "TZ61 Stats Server Starting")
        self.assertEqual(sorted(seen[1:3]), ["Starting data collection", "Starting server"])
        self.assertEqual(seen[3:], ["Server shutting down", "Shutdown complete, all done"])
        err = service.stderr()
        self.assertIn("Interval=1m0s", err)
        self.assertIn('BindAddress=":8001"', err)
        self.assertNotIn("Unable to start server", err)

    def test_idle_service_runs_four_threads_and_maps_no_library_it_does_not_use_yet(self):
        # The probes and the registry requests run on the collection task's
        # event loop; ldns (and with it libcrypto and libssl) is opened only
        # when an answer is first written into a log line.
        service = self.start("-b", "127.0.0.1:18011", "-i", "1h")
        service.wait_for("Starting server")
        netns.wait_http("http://127.0.0.1:18011/metrics")
        with open(f"/proc/{service.proc.pid}/status", encoding="utf-8") as f:
            threads = int(re.search(r"(?m)^Threads:\s+(\d+)$", f.read()).group(1))
        with open(f"/proc/{service.proc.pid}/maps", encoding="utf-8") as f:
            mapped = {os.path.basename(line.split()[-1]) for line in f if "/" in line}
        # ThreadSanitizer's run-time has a thread of its own.
        sanitizer = 1 if any(m.startswith("libtsan") for m in mapped) else 0
        self.assertLessEqual(threads, 4 + sanitizer)
        for library in ("libldns", "libcrypto", "libssl", "libprotobuf", "libcurl"):
            self.assertFalse([m for m in mapped if m.startswith(library)], f"{library} is mapped: {sorted(mapped)}")
        service.interrupt()
        self.assertEqual(service.finish(), 0)

    def test_endpoint_routes(self):
        service = self.start("-b", "127.0.0.1:18010")
        service.wait_for("Starting server")
        base = "http://127.0.0.1:18010"
        netns.wait_http(base + "/metrics")
        status, headers, body = netns.get(base + "/metrics/")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(netns.get(base + "/")[0], 404)
        for path, location in [("//metrics", "/metrics"), ("/a/../metrics", "/metrics"),
                               ("/./metrics?x=1", "/metrics?x=1")]:
            status, headers, body = netns.get(base + path)
            self.assertEqual((status, headers["Location"], body), (301, location, b""), path)
        status, _, body = netns.get(base + "/metrics?debug=1", method="POST")
        self.assertEqual(status, 200)
        self.assertIn(b"process_open_fds", body)
        status, headers, body = netns.get(base + "/metrics", headers={"Accept-Encoding": "gzip, deflate"})
        self.assertEqual((status, headers["Content-Encoding"], body[:2]), (200, "gzip", b"\x1f\x8b"))
        service.interrupt()
        self.assertEqual(service.finish(), 0)

    def test_read_time_out_counts_from_the_start_of_the_request_past_100_continue(self):
        service = self.start("-b", "127.0.0.1:18017")
        netns.wait_http("http://127.0.0.1:18017/metrics")

        def connect():
            conn = socket.create_connection(("127.0.0.1", 18017))
            self.addCleanup(conn.close)
            return conn

        def read_head(conn):
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data

        start = time.monotonic()
        # `late` sends its header in two parts, the second one with the Expect header 6 s after the
        # start, and then never its body; `prompt` sends its body 12 s after the start.
        late, prompt = connect(), connect()
        late.sendall(b"POST /metrics HTTP/1.1\r\nHost: test\r\n")
        prompt.sendall(b"POST /metrics HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\n"
                       b"Content-Length: 4\r\n\r\n")
        self.assertTrue(read_head(prompt).startswith(b"HTTP/1.1 100 Continue\r\n"))
        time.sleep(6 - (time.monotonic() - start))
        late.sendall(b"Expect: 100-continue\r\nContent-Length: 4\r\n\r\n")
        self.assertTrue(read_head(late).startswith(b"HTTP/1.1 100 Continue\r\n"))
        time.sleep(12 - (time.monotonic() - start))
        prompt.sendall(b"body")
        self.assertTrue(read_head(prompt).startswith(b"HTTP/1.1 200 OK\r\n"))

        # The interim answer does not restart the 15 s: `late` is closed 15 s after its start,
        # not 15 s after the 100.
        late.settimeout(25 - (time.monotonic() - start))
        try:
            rest = late.recv(4096)
        except ConnectionResetError:
            rest = b""
        closed = time.monotonic() - start
        self.assertEqual(rest, b"", "closed without an answer")
        self.assertGreater(closed, 14)
        self.assertLess(closed, 18)
        service.interrupt()
        self.assertEqual(service.finish(), 0)

    def test_level_names_in_any_case_and_other_arguments_ignored(self):
        cases = [
            (["--LogLevel=DEBUG"], None),
            (["--LogLevel", "warning"], None),
            (["-l", "warn"], None),
            (["-lerror"], None),
            (["-l=trace"], None),
            (["foo", "--Refresh", "30s", "bar"], "Interval=30s"),
            (["--Refresh", "1h30m"], "Interval=1h30m0s"),
            (["--Refresh", "0.29999999999999999999s"], "Interval=299.999999ms"),
            (["--Refresh", "1s", "--Refresh", "90s"], "Interval=1m30s"),
            (["--", "-l", "debug"], "Interval=1m0s"),
        ]
        for port, (args, expect) in enumerate(cases, start=18020):
            with self.subTest(args=args):
                service = self.start("-b", f"127.0.0.1:{port}", *args)
                netns.wait_http(f"http://127.0.0.1:{port}/metrics")
                service.interrupt()
                self.assertEqual(service.finish(), 0)
                err = service.stderr()
                self.assertNotIn("Failed to set requested log level", err)
                if expect:
                    self.assertIn(expect, err)
                if args == ["-lerror"]:
                    self.assertEqual(netns.messages(err), ["TZ61 Stats Server Starting"])

    def test_unknown_level_runs_at_info_with_an_error_line(self):
        service = self.start("--LogLevel", "verbose", "-b", "127.0.0.1:18011")
        service.wait_for("Starting server")
        # "Starting server" comes just before the main task asks for the interrupt; an answer
        # from the endpoint means it has (an earlier interrupt ends the process at once).
        netns.wait_http("http://127.0.0.1:18011/metrics")
        service.interrupt()
        self.assertEqual(service.finish(), 0)
        line = [l for l in service.stderr().splitlines() if "Failed to set requested log level" in l][0]
        self.assertIn("level=error", line)
        self.assertIn('error="not a valid level: \\"verbose\\""', line)
        self.assertTrue(line.endswith(" loglevel=verbose"), line)
        self.assertIn("Shutdown complete, all done", service.stderr())

    def test_bind_failure_is_fatal_after_the_starting_line(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        taken.bind(("127.0.0.1", 18012))
        taken.listen()
        self.addCleanup(taken.close)
        # Another process's IPv6-only socket on [::]:18015 leaves 0.0.0.0:18015 free, but the
        # dual-stack listener of an empty host cannot be opened: no quiet fall-back to IPv4 alone.
        taken6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        taken6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        taken6.bind(("::", 18015))
        taken6.listen()
        self.addCleanup(taken6.close)
        for address, error in [("127.0.0.1:18012", "address already in use"), ("not an address", None),
                               ("127.0.0.1:99999", None), (":18015", "address already in use")]:
            with self.subTest(address=address):
                service = self.start("-b", address)
                self.assertEqual(service.finish(timeout=10), 1)
                err = service.stderr()
                self.assertEqual(netns.messages(err)[-1], "Unable to start server", err)
                self.assertLess(err.index("Starting server"), err.index("Unable to start server"))
                fatal = err.splitlines()[-1]
                self.assertIn("level=fatal", fatal)
                self.assertIn(f'BindAddress="{address}"', fatal)
                if error:
                    self.assertIn(error, fatal)

    @unittest.skipUnless(without_ipv6.supported(), "no seccomp filter for this architecture")
    def test_all_interfaces_fall_back_to_ipv4_on_a_host_without_ipv6(self):
        here = os.path.dirname(os.path.abspath(__file__))
        service = netns.Service("-b", ":18016", wrapper=[sys.executable, os.path.join(here, "without_ipv6.py")])
        self.addCleanup(service.close)
        status, _, _ = netns.wait_http("http://127.0.0.1:18016/metrics")
        self.assertEqual(status, 200)
        service.interrupt()
        self.assertEqual(service.finish(), 0)
        self.assertNotIn("Unable to start server", service.stderr())

    def test_second_interrupt_during_the_stop_changes_nothing(self):
        service = self.start("-b", "127.0.0.1:18013")
        netns.wait_http("http://127.0.0.1:18013/metrics")
        service.interrupt()
        service.interrupt()
        service.interrupt()
        self.assertEqual(service.finish(), 0)
        err = service.stderr()
        self.assertEqual(err.count("Server shutting down"), 1)
        self.assertEqual(err.count("Shutdown complete, all done"), 1)

    def test_other_termination_signals_keep_their_default_effect(self):
        for sig in [signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(signal=sig):
                service = self.start("-b", "127.0.0.1:18014")
                netns.wait_http("http://127.0.0.1:18014/metrics")
                service.proc.send_signal(sig)
                self.assertEqual(service.finish(), -sig)
                self.assertNotIn("Server shutting down", service.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
