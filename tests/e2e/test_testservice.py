"""The test service: what each URL answers, byte for byte, since the app's tests compare saved
files with testservice's own generators and rely on its modifiers to make failures happen."""

import http.client
import io
import json
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
import gzip
from pathlib import Path

from harness import REPO, _read_png_rgb

import testservice


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="brumelo-service-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.log = self.folder / "requests.jsonl"
        self.server = testservice.TestService(0, str(self.log), quiet=True)
        self.server.long_poll = 1.0
        self.server.commands.lease = 0.3
        self.port = self.server.server_address[1]
        thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05})
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def request(self, target, method="GET", body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request(method, target, body, headers or {})
            response = connection.getresponse()
            return response.status, response, response.read()
        finally:
            connection.close()

    def requests_logged(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def test_it_listens_on_loopback_only(self):
        self.assertEqual(self.server.server_address[0], "127.0.0.1")

    def test_each_fixture_type_serves_its_type_and_bytes(self):
        expected_types = {
            "pdf": "application/pdf",
            "PDF": "Application/PDF",
            "txt": "text/plain",
            "txt-utf8": "text/plain; charset=utf-8",
            "csv": "text/csv",
            "png": "image/png",
            "jpeg": "image/jpeg",
            "zip": "application/zip",
            "bin": "application/octet-stream",
            "gzip": "application/gzip",
            "html": "text/html; charset=utf-8",
        }
        for key in testservice.FIXTURE_TYPES:
            with self.subTest(key):
                status, response, body = self.request("/dl/%s/some/name.ext?copy=2" % key)
                self.assertEqual(status, 200)
                self.assertEqual(response.getheader("Content-Type"), testservice.fixture_content_type(key))
                if key in expected_types:
                    self.assertEqual(response.getheader("Content-Type"), expected_types[key])
                self.assertEqual(body, testservice.fixture_body(key, "name.ext?copy=2"))
                self.assertEqual(int(response.getheader("Content-Length")), len(body))
                self.assertEqual(response.getheader("Cache-Control"), "no-store")
                self.assertIsNone(response.getheader("Content-Disposition"))
        # The label tells two URLs of one type apart.
        self.assertNotEqual(testservice.fixture_body("pdf", "a.pdf"), testservice.fixture_body("pdf", "b.pdf"))
        self.assertEqual(self.request("/dl/nosuchtype/x.pdf")[0], 404)

    def test_pdfs_are_valid_with_their_page_sizes_and_text(self):
        body = testservice.fixture_body("pdf-sizes", "print.pdf?copy=2")
        # Every xref entry points at its object, and startxref at the table.
        xref = int(re.search(rb"startxref\n(\d+)\n%%EOF\n$", body).group(1))
        self.assertTrue(body[xref:].startswith(b"xref\n0 "))
        offsets = [int(m) for m in re.findall(rb"(\d{10}) 00000 n \n", body)]
        self.assertEqual(len(offsets), 11)
        for number, offset in enumerate(offsets, start=1):
            self.assertTrue(body[offset:].startswith(b"%d 0 obj\n" % number), number)

        if not shutil.which("pdfinfo"):
            self.skipTest("poppler-utils is not installed")
        path = self.folder / "sizes.pdf"
        path.write_bytes(body)
        info = subprocess.run(["pdfinfo", "-f", "1", "-l", "4", str(path)], capture_output=True, text=True, check=True)
        self.assertEqual(info.stderr, "")
        sizes = re.findall(r"Page +\d+ size: +(\d+) x (\d+) pts", info.stdout)
        self.assertEqual(sizes, [("595", "842"), ("842", "595"), ("842", "1191"), ("420", "595")])
        text = subprocess.run(["pdftotext", str(path), "-"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(text.count("Brumelo Cloud test document"), 4)
        self.assertIn("Page size: A4 landscape", text)
        self.assertIn("Name: print.pdf?copy=2", text)

    def test_images_and_archives_decode(self):
        width, height, rows = _read_png_rgb(testservice.png_image())
        self.assertEqual((width, height), (64, 32))
        self.assertEqual(rows[5][0:3], bytes([255, 0, 0]))
        self.assertEqual(rows[5][-3:], bytes([0, 0, 255]))
        with zipfile.ZipFile(io.BytesIO(testservice.fixture_body("zip", "a.zip"))) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual(archive.read("readme.txt"), testservice.text_file("a.zip"))
        self.assertEqual(gzip.decompress(testservice.fixture_body("gzip", "a.gz")), testservice.text_file("a.gz"))
        if not shutil.which("identify"):
            self.skipTest("ImageMagick is not installed")
        path = self.folder / "photo.jpeg"
        path.write_bytes(testservice.jpeg_image())
        described = subprocess.run(
            ["identify", "-format", "%m %w %h %[pixel:p{4,4}]", str(path)], capture_output=True, text=True, check=True
        )
        self.assertEqual(described.stderr, "")
        self.assertEqual(described.stdout, "JPEG 8 8 gray(128)")

    def test_redirect_chains_end_at_the_rest_of_the_path_with_the_query(self):
        target = "/redirect/3/dl/pdf/print.pdf?copy=2"
        hops = []
        while True:
            status, response, _ = self.request(target)
            if status != 302:
                break
            target = response.getheader("Location")
            hops.append(target)
        self.assertEqual(
            hops,
            [
                "/redirect/2/dl/pdf/print.pdf?copy=2",
                "/redirect/1/dl/pdf/print.pdf?copy=2",
                "/dl/pdf/print.pdf?copy=2",
            ],
        )
        self.assertEqual(status, 200)

    def test_moved_redirects_to_its_target_once(self):
        status, response, _ = self.request("/moved?to=%2Fdl%2Fcsv%2Ffinal.csv%3Fv%3D2")
        self.assertEqual((status, response.getheader("Location")), (302, "/dl/csv/final.csv?v=2"))
        self.assertEqual(self.request("/moved")[0], 400)

    def test_a_held_path_answers_only_once_released(self):
        def post(path, payload):
            return self.request(path, "POST", json.dumps(payload))[0]

        self.assertEqual(post("/_control/hold", {"path": "/"}), 204)
        answers = []
        waiting = threading.Thread(target=lambda: answers.append(self.request("/?p=mac&n=Held")))
        waiting.start()
        self.addCleanup(waiting.join, 10)
        # Logged on arrival, answered only after the release; other paths are not held.
        deadline = time.monotonic() + 10
        while not self.log.read_text() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.requests_logged()[0]["target"], "/?p=mac&n=Held")
        self.assertEqual(self.request("/dl/txt/free.txt")[0], 200)
        self.assertEqual(answers, [])
        self.assertEqual(post("/_control/release", {"path": "/"}), 204)
        waiting.join(10)
        self.assertEqual(answers[0][0], 200)
        self.assertIn(b"<code>Held</code>", answers[0][2])
        # The release ended the hold.
        self.assertEqual(self.request("/?p=mac&n=Again")[0], 200)
        for bad in ({}, {"path": "relative"}, {"path": 3}, "not json"):
            with self.subTest(bad):
                self.assertEqual(post("/_control/hold", bad), 400)

    def test_from_makes_only_later_gets_misbehave(self):
        cases = [
            # (target, what the 1st GET gets, what the 2nd GET gets)
            ("/from/2/error/500/dl/pdf/print.pdf", (200, "application/pdf"), (500, "text/html; charset=utf-8")),
            ("/from/2/status/404/dl/txt/x.txt", (200, "text/plain"), (404, "text/plain")),
            ("/from/3/error/500/dl/txt/y.txt", (200, "text/plain"), (200, "text/plain")),
            ("/status/404/dl/html/report.pdf", (404, "text/html; charset=utf-8"), (404, "text/html; charset=utf-8")),
        ]
        for target, first, second in cases:
            with self.subTest(target):
                self.assertEqual(self.request(target, "HEAD")[0], first[0])  # HEADs are not counted
                for expected in (first, second):
                    status, response, _ = self.request(target)
                    self.assertEqual((status, response.getheader("Content-Type")), expected)
        self.assertEqual(self.request("/error/404")[0], 404)

    def test_drop_cuts_the_body_after_a_full_header(self):
        target = "/from/2/drop/dl/pdf/report.pdf"
        full = testservice.fixture_body("pdf", "report.pdf")
        self.assertEqual(self.request(target)[2], full)
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("GET", target)
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            self.assertEqual(response.getheader("Content-Type"), "application/pdf")
            self.assertEqual(int(response.getheader("Content-Length")), len(full))
            with self.assertRaises(http.client.IncompleteRead) as cut:
                response.read()
            self.assertEqual(cut.exception.partial, full[: len(full) // 2])
        finally:
            connection.close()

    def test_attachment_names_the_last_segment_and_keeps_type_and_body(self):
        target = "/from/2/attachment/dl/html/report.html?x=1"
        for n, disposition in ((1, None), (2, 'attachment; filename="report.html"')):
            with self.subTest(n=n):
                status, response, body = self.request(target)
                self.assertEqual(status, 200)
                self.assertEqual(response.getheader("Content-Disposition"), disposition)
                self.assertEqual(response.getheader("Content-Type"), "text/html; charset=utf-8")
                self.assertEqual(body, testservice.fixture_body("html", "report.html?x=1"))

    def test_waits_delay_and_stall_but_stay_bounded_and_malformed_urls_are_refused(self):
        for target in ("/delay/400/dl/txt/a.txt", "/dl/txt/a.txt?delay=400", "/stall/400/dl/txt/a.txt"):
            with self.subTest(target):
                started = time.monotonic()
                status, _, body = self.request(target)
                self.assertGreaterEqual(time.monotonic() - started, 0.4)
                self.assertEqual(status, 200)
                self.assertEqual(body, testservice.text_file("a.txt" + ("?delay=400" if "?" in target else "")))
        too_long = testservice.MAX_WAIT_MS + 1
        malformed = ("/delay/%d/dl/txt/a.txt" % too_long, "/dl/txt/a.txt?delay=%d" % too_long, "/delay/-1/x",
                     "/delay", "/from/x/dl/txt/a.txt", "/status/99/dl/txt/a.txt", "/big/-5/x.bin")
        for target in malformed:
            with self.subTest(target):
                self.assertEqual(self.request(target)[0], 400)

    def test_big_bodies_follow_one_pattern_whatever_the_chunking(self):
        size = 3 * 65521 + 17
        expected = testservice.big_body(size)
        self.assertEqual(len(expected), size)
        self.assertEqual(b"".join(testservice.big_chunks(size, chunk=1000)), expected)
        self.assertNotEqual(expected[:65521], expected[1:65522])  # not a constant fill
        for target in ("/big/%d/big.bin" % size, "/big?bytes=%d" % size):
            with self.subTest(target):
                status, response, body = self.request(target)
                self.assertEqual(response.getheader("Content-Type"), "application/octet-stream")
                self.assertEqual(body, expected)

    def test_link_instruction_urls_serve_their_bytes_and_name(self):
        contents = [
            b"http://127.0.0.1:18080/dl/pdf/report.pdf\n",
            b"\xef\xbb\xbfhttps://api.whatsapp.com/send?x=1\r\nsecond line\r\n",
            "https://a.example/x\n".encode("utf-16-le"),
            b"\xff\xfe" + "https://a.example/x".encode("utf-16-le"),
            b"caf\xe9\n",  # not UTF-8
            b"",
            b"\n",
            bytes(range(256)),
        ]
        for content in contents:
            with self.subTest(content[:20]):
                path = testservice.baction_path(content)
                self.assertEqual(path.rsplit("/", 1)[1], "baction.txt")
                self.assertNotIn(".", path[: -len("baction.txt")])
                status, response, body = self.request(path)
                self.assertEqual((status, response.getheader("Content-Type"), body), (200, "text/plain", content))
        self.assertEqual(self.request(testservice.baction_path("x", name="other-baction.txt"))[2], b"x")
        self.assertEqual(self.request("/baction/not*base64/baction.txt")[0], 400)

    def test_the_log_records_each_request_with_its_query_and_count(self):
        self.request("/?p=mac&n=BrumeloCloud")
        self.request("/dl/pdf/print.pdf?copy=2")
        self.request("/dl/pdf/print.pdf?copy=2", "HEAD")
        self.request("/dl/pdf/print.pdf?copy=2")
        self.request("/_control/next")
        log = self.requests_logged()
        self.assertEqual(
            [(r["method"], r["path"], r["query"], r["n"]) for r in log],
            [
                ("GET", "/", "p=mac&n=BrumeloCloud", 1),
                ("GET", "/dl/pdf/print.pdf", "copy=2", 1),
                ("HEAD", "/dl/pdf/print.pdf", "copy=2", 1),
                ("GET", "/dl/pdf/print.pdf", "copy=2", 2),
            ],
        )
        self.assertEqual(log[0]["requestline"], "GET /?p=mac&n=BrumeloCloud HTTP/1.1")

    def test_commands_reach_one_page_and_come_back_when_not_acknowledged(self):
        status, _, reply = self.request("/_control/command", "POST", json.dumps({"action": "navigate", "url": "/a"}))
        self.assertEqual(status, 200)
        command_id = json.loads(reply)["id"]
        status, _, taken = self.request("/_control/next")
        self.assertEqual((status, json.loads(taken)), (200, {"id": command_id, "action": "navigate", "url": "/a"}))
        # Taken but not acknowledged: another page gets it only when the lease has run out...
        started = time.monotonic()
        status, _, again = self.request("/_control/next")
        self.assertGreaterEqual(time.monotonic() - started, 0.25)
        self.assertEqual((status, json.loads(again)["id"]), (200, command_id))
        self.assertEqual(json.loads(self.request("/_control/status/%d" % command_id)[2]), {"state": "taken"})
        self.assertEqual(self.request("/_control/ack/%d" % command_id, "POST")[0], 204)
        self.assertEqual(json.loads(self.request("/_control/status/%d" % command_id)[2]), {"state": "done"})
        # ...and once acknowledged it is never offered again.
        self.assertEqual(self.request("/_control/next")[0], 204)
        for bad in ({"action": "eval", "url": "x"}, ["navigate"], "not json"):
            with self.subTest(bad):
                self.assertEqual(self.request("/_control/command", "POST", json.dumps(bad))[0], 400)
        self.assertEqual(self.request("/_control/ack/999", "POST")[0], 404)

    def test_a_page_that_left_takes_no_command_with_it(self):
        self.server.commands.lease = 30.0
        self.server.long_poll = 10.0
        gone = socket.create_connection(("127.0.0.1", self.port))
        gone.sendall(b"GET /_control/next HTTP/1.1\r\nHost: x\r\n\r\n")
        gone.close()
        self.request("/_control/command", "POST", json.dumps({"action": "link", "url": "/b"}))
        started = time.monotonic()
        status, _, taken = self.request("/_control/next")
        self.assertEqual((status, json.loads(taken)["url"]), (200, "/b"))
        self.assertLess(time.monotonic() - started, 5)

    def test_a_command_for_one_page_is_taken_by_that_page_only(self):
        self.server.long_poll = 0.3
        later = "http://127.0.0.1:%d/later.html" % self.port
        body = json.dumps({"action": "link", "url": "/b", "page": later})
        command_id = json.loads(self.request("/_control/command", "POST", body)[2])["id"]
        for referer in ("", "http://127.0.0.1:%d/" % self.port, later + "?x"):
            with self.subTest(referer=referer):
                self.assertEqual(self.request("/_control/next", headers={"Referer": referer})[0], 204)
        status, _, taken = self.request("/_control/next", headers={"Referer": later})
        self.assertEqual((status, json.loads(taken)["id"]), (200, command_id))

    def test_the_start_page_shows_its_query_and_every_action_answers(self):
        status, response, body = self.request("/?p=mac&n=My%20Brumelo%3Cb%3E")
        page = body.decode("utf-8")
        self.assertEqual(status, 200)
        self.assertIn("<title>Brumelo Cloud demo service</title>", page)
        self.assertIn("<code>My Brumelo&lt;b&gt;</code>", page)
        self.assertIn("<code>mac</code>", page)
        links = re.findall(r'<li><a href="([^"]+)">([^<]+)</a>', page)
        self.assertGreater(len(links), 20)
        for href, text in links:
            with self.subTest(text):
                target = href.replace("&amp;", "&")
                for _ in range(5):
                    status, response, _ = self.request(target)
                    if status != 302:
                        break
                    target = response.getheader("Location")
                if "(500)" in text:
                    self.assertEqual(status, 500)
                elif "(404)" in text:
                    self.assertEqual(status, 404)
                else:
                    self.assertEqual(status, 200)
        # The link instruction points back at this service.
        self.assertIn(testservice.baction_path("http://127.0.0.1:%d/dl/pdf/report.pdf\n" % self.port), page)

    def test_with_beacon_only_the_start_page_reports_its_load(self):
        def has_beacon(target):
            return b"/bench/loaded" in self.request(target)[2]

        self.assertFalse(has_beacon("/?p=mac&n=BrumeloCloud"))
        self.server.beacon = True
        self.assertTrue(has_beacon("/?p=mac&n=BrumeloCloud"))
        self.assertTrue(has_beacon("/"))
        for other in ("/page/link?href=/a", "/dl/html/page.html", "/missing.pdf"):
            with self.subTest(other):
                self.assertFalse(has_beacon(other))
        status, response, body = self.request("/bench/loaded?page=%2F%3Fp%3Dmac")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(response.getheader("Cache-Control"), "no-store")
        self.assertEqual(self.requests_logged()[-1]["query"], "page=%2F%3Fp%3Dmac")

    def test_helper_pages_escape_what_they_are_given(self):
        hostile = '/x"><script>alert(1)</script>'
        pages = [("link", "href"), ("go", "to"), ("iframe", "src")]
        pages += [("download", "href"), ("download", "name"), ("blob", "type"), ("blob", "name")]
        for kind, key in pages:
            with self.subTest(kind=kind, key=key):
                status, _, body = self.request("/page/%s?%s=%s" % (kind, key, hostile.replace("<", "%3C").replace(">", "%3E").replace('"', "%22")))
                self.assertEqual(status, 200)
                self.assertNotIn(b'"><script>alert(1)', body)
                self.assertNotIn(b"alert(1)</script>", body)


class ServiceCommandLineTest(unittest.TestCase):
    def test_serves_until_terminated(self):
        service = subprocess.Popen(
            [sys.executable, str(REPO / "tools" / "testservice.py"), "--port", "0", "--quiet"],
            stdout=subprocess.PIPE,
            text=True,
        )
        self.addCleanup(lambda: service.poll() is None and (service.kill(), service.wait()))
        line = service.stdout.readline()
        port = int(re.fullmatch(r"Brumelo Cloud demo service on http://127\.0\.0\.1:(\d+)/\n", line).group(1))
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("GET", "/")
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()
        service.send_signal(signal.SIGTERM)
        self.assertEqual(service.wait(10), 0)
        service.stdout.close()


if __name__ == "__main__":
    unittest.main()
