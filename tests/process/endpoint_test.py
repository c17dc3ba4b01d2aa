"""What one client can cost the endpoint of the real binary, inside a private
network namespace: request bodies are read and dropped as they arrive, so
uploads that are held open cost the service no memory of their size."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

netns.enter()

PORT = 18031
LIMIT = 1024 * 1024  # the body limit of the endpoint


def rss_mib(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


class HeldUploads(unittest.TestCase):
    def test_uploads_at_the_body_limit_cost_no_memory_of_their_size(self):
        service = netns.Service("-b", f"127.0.0.1:{PORT}", "-i", "1h")
        self.addCleanup(service.close)
        netns.wait_http(f"http://127.0.0.1:{PORT}/metrics")
        idle = rss_mib(service.proc.pid)
        # Each sends a body one byte short of its Content-Length (the limit)
        # and holds the connection: the request never ends before its read
        # time-out.
        uploads = []
        head = (f"POST /metrics HTTP/1.1\r\nHost: test\r\nContent-Length: {LIMIT}\r\n\r\n").encode()
        body = b"b" * (LIMIT - 1)
        for _ in range(100):
            upload = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            self.addCleanup(upload.close)
            upload.sendall(head + body)
            uploads.append(upload)
        time.sleep(1)  # the server reads what is in its receive buffers
        held = rss_mib(service.proc.pid)
        status, _, _ = netns.get(f"http://127.0.0.1:{PORT}/metrics")
        self.assertEqual(status, 200)
        for upload in uploads:
            upload.close()
        # 100 MiB of bodies in flight; a connection costs its header and a
        # read's bytes.
        self.assertLess(held - idle, 40, f"idle {idle:.1f} MiB, with the uploads {held:.1f} MiB")
        service.interrupt()
        self.assertEqual(service.finish(), 0)


if __name__ == "__main__":
    unittest.main()
