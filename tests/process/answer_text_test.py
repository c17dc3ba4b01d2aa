#!/usr/bin/env python3
"""The "resp" text of failed answers with and without the ldns library, in the
lab: the real binary, rows of the DNS peer whose answers the probe refuses
(no data: the SOA in authority; a CNAME; an SOA beside an NS record), once as
installed and once with the library hidden (an empty file bound over it in
the lab's mount namespace, so that opening it fails as a broken install
does). Both runs must write the same text for each row, in the standard
presentation form: class and type names, the SOA, NS and CNAME rdata.
"""

import ctypes
import dataclasses
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

import lab  # noqa: E402

lab.enter()

import netns  # noqa: E402

LIBRARY = "libldns.so.3"
FAILING = {"nodata": 4, "cname": 7, "double": 9}  # behaviour: row index
PORT = 18032
RESP = re.compile(r' resp="((?:[^"\\]|\\.)*)"')


def library_path():
    """Where the dynamic loader finds the library, symbolic links resolved."""
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.strip().startswith(LIBRARY + " "):
            return os.path.realpath(line.rsplit("=>", 1)[1].strip())
    raise AssertionError(f"{LIBRARY} not found by ldconfig")


def opens(name):
    try:
        ctypes.CDLL(name)
        return True
    except OSError:
        return False


class AnswerText(unittest.TestCase):
    def resp_texts(self, the_lab, rows):
        """The first warning's "resp" of each failing row, from one tick."""
        service = netns.Service("--Refresh", "1s", "--BindAddress", f"127.0.0.1:{PORT}")
        try:
            for behaviour, index in FAILING.items():
                service.wait_for(f" {rows[index].addr} ", timeout=15)
        finally:
            service.interrupt()
            service.finish(timeout=30)
            service.close()
        texts = {}
        for line in service.stderr().splitlines():
            for behaviour, index in FAILING.items():
                if f" {rows[index].addr} " in line and behaviour not in texts:
                    match = RESP.search(line)
                    self.assertIsNotNone(match, line)
                    # The query id is new at every try.
                    texts[behaviour] = re.sub(r", id: \d+\\n", ", id: ID\\n", match.group(1))
        return texts

    def test_the_same_standard_text_with_and_without_the_library(self):
        rows = [dataclasses.replace(row, peer="responder") for row in lab.load_rows()]
        behaviours = {row.host: "answer" for row in rows}
        for behaviour, index in FAILING.items():
            behaviours[rows[index].host] = behaviour
        with lab.Lab(rows, binary=netns.binary()) as the_lab:
            the_lab.start_dns(behaviours)
            installed = self.resp_texts(the_lab, rows)

            path = library_path()
            empty = the_lab.path("empty.so")
            open(empty, "wb").close()
            subprocess.run(["mount", "--bind", empty, path], check=True)
            try:
                self.assertFalse(opens(LIBRARY), "the library is still there")
                hidden = self.resp_texts(the_lab, rows)
            finally:
                subprocess.run(["umount", path], check=False)

        self.assertEqual(set(installed), set(FAILING))
        self.assertEqual(hidden, installed)
        soa = r"tz61\.\\t3600\\tIN\\tSOA\\ta\.master\.tz61\. hostmaster\.tz61\. \d+ 7200 3600 1209600 300"
        self.assertRegex(hidden["nodata"], r";tz61\.\\tIN\\tSOA\\n")
        self.assertRegex(hidden["nodata"], r";; AUTHORITY SECTION:\\n" + soa)
        self.assertRegex(hidden["cname"], r"tz61\.\\t3600\\tIN\\tCNAME\\telsewhere\.tz61\.")
        self.assertRegex(hidden["double"], soa + r"\\ntz61\.\\t3600\\tIN\\tNS\\ta\.master\.tz61\.")
        for text in hidden.values():
            self.assertNotIn("CLASS1", text)
            self.assertNotIn("\\\\#", text)


if __name__ == "__main__":
    unittest.main()
