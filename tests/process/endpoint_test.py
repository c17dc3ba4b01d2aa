"""What one client can cost the endpoint of the real binary, and what the
kernel does to a client, inside a private network namespace: request bodies
are read and dropped as they arrive, so uploads that are held open cost the
service no memory of their size; a connection the service closes after an
answer is closed in stages, so the kernel does not reset it while the client
has sent more than the service read."""

import os
import re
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


class StagedClose(unittest.TestCase):
    def test_answer_arrives_whole_when_the_client_sent_more_before_the_close(self):
        port = PORT + 1
        service = netns.Service("-b", f"127.0.0.1:{port}", "-i", "1h")
        self.addCleanup(service.close)
        netns.wait_http(f"http://127.0.0.1:{port}/metrics")
        # The request fills the service's first read of a connection (4 KiB)
        # exactly, so the pipelined request behind it stays in the kernel's
        # receive buffer, unread, when the service closes after its answer;
        # the client's small window keeps part of the answer (about 3.6 kB)
        # in the service's send buffer meanwhile. A close at once would send
        # a reset, which drops that part.
        head = "GET /metrics HTTP/1.1\r\nHost: test\r\nConnection: close\r\nX-Pad: "
        request = (head + "x" * (4096 - len(head) - 4) + "\r\n\r\n").encode()
        more = b"GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n"
        whole = 0
        for _ in range(12):
            client = socket.socket()
            self.addCleanup(client.close)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            client.settimeout(10)
            client.connect(("127.0.0.1", port))
            client.sendall(request + more)
            time.sleep(0.2)  # the answer and the close happen while the client does not read
            data = b""
            try:
                while chunk := client.recv(65536):
                    data += chunk
            except ConnectionResetError:
                pass
            client.close()
            answer_head, _, body = data.partition(b"\r\n\r\n")
            length = re.search(rb"(?im)^content-length: (\d+)", answer_head)
            whole += bool(length) and len(body) == int(length.group(1))
        self.assertEqual(whole, 12)
        service.interrupt()
        self.assertEqual(service.finish(), 0)


if __name__ == "__main__":
    unittest.main()
