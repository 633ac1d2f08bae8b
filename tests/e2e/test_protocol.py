"""The download protocol end to end: what becomes of each finished download (opened, or followed
as a link instruction), what a failed download and an error of a link instruction show, and the
order in which downloads that end close together are dispatched.

The desktop's opener is the fake one that the harness puts first on PATH; it records each call's
arguments byte for byte. Every request that the app makes goes to the loopback test service (the
test runs in a network of its own): a request that must not be made is looked for in its log.
"""

import unittest

from harness import E2ETestCase, testservice
from protocol_steps import ProtocolSteps

WHATSAPP_LINK = "https://api.whatsapp.com/send?phone=34600000000&text=Hola%20mundo&x='1'#top"
SIGN_IN_LINK = "https://login.brumelo.cloud/oa2/authorize?client_id=desktop&state=a%2Fb c"


class ProtocolTest(ProtocolSteps, E2ETestCase):
    # -- helpers -------------------------------------------------------------------------------

    def send_link_instruction(self, content):
        """Has the page send a link-instruction file (bytes, or text as UTF-8) and waits until it
        is stored in the download folder."""
        raw = content.encode("utf-8") if isinstance(content, str) else content
        self.navigate(testservice.baction_path(raw))
        self.wait_file(self.local_path("baction.txt"), raw)

    def requests_for(self, path):
        return [r for r in self.service_requests() if r["path"] == path]

    def assert_opener_calls(self, expected):
        """The opener's calls so far are exactly `expected` (texts), one argument each."""
        self.assertEqual(self.opener_calls_raw(), [[text.encode("utf-8")] for text in expected])

    # -- tests ---------------------------------------------------------------------------------

    def test_links_for_outside_are_handed_to_the_opener_unchanged_and_never_fetched(self):
        self.start_ready_app()
        cases = [
            # (what, link, the path that the service would see if the link were fetched)
            ("the WhatsApp text in a loopback link's query",
             self.service_url("/dl/png/share.png?via=api.whatsapp.com"), "/dl/png/share.png"),
            ("the sign-in text in a loopback link's path",
             self.service_url("/dl/png/login.brumelo.cloud/oa2/token.png"), "/dl/png/login.brumelo.cloud/oa2/token.png"),
        ]
        if self.private_network:
            # Hosts off this machine only where no request can leave it in any case; fetching them
            # would fail and show an error box instead of handing them over.
            cases += [
                ("a WhatsApp API link", WHATSAPP_LINK, None),
                ("a link into the sign-in host's /oa2/", SIGN_IN_LINK, None),
            ]
        handed = []
        for what, link, path in cases:
            with self.subTest(what):
                self.send_link_instruction(link + "\n")
                handed.append(link)
                self.wait_opener_calls(len(handed))
                self.assert_opener_calls(handed)
                if path:
                    self.assertEqual(self.requests_for(path), [])
                self.assert_no_dialog()
        self.assertEqual(list(self.folder_snapshot()), ["baction.txt"])
        self.assert_app_running()

    def test_other_links_are_fetched_into_the_download_folder_and_the_file_opened(self):
        # Blanks and a letter outside ASCII in the bundle's path: the opener must get the very
        # path the file was stored under.
        bundle = self.make_bundle(
            bundle="Mis aplicaciones/Brumelo Cloud ñ.app", startup_files={"report.pdf?v=2": b"an older copy"}
        )
        self.start_ready_app(bundle)
        second_line = self.service_url("/dl/png/second-line.png")
        png = self.service_url("/dl/png/images/photo.png")
        cases = [
            # (what, the instruction file's bytes, the request path, stored name, stored bytes)
            ("a PDF whose name keeps its query, replacing an older copy",
             (self.service_url("/dl/pdf/report.pdf?v=2") + "\n").encode("utf-8"),
             "/dl/pdf/report.pdf", "report.pdf?v=2", testservice.fixture_body("pdf", "report.pdf?v=2")),
            ("an image, UTF-16 with its mark, CR LF, a second line that is ignored",
             b"\xff\xfe" + ("%s\r\n%s\r\n" % (png, second_line)).encode("utf-16-le"),
             "/dl/png/images/photo.png", "photo.png", testservice.png_image()),
            ("a blank after the link stays in the name, UTF-8 with its mark, no line break",
             b"\xef\xbb\xbf" + (self.service_url("/dl/txt/notes.txt") + " ").encode("utf-8"),
             "/dl/txt/notes.txt", "notes.txt ", testservice.text_file("notes.txt")),
            ("an error page answered is stored like any file",
             (self.service_url("/error/404/missing.pdf") + "\r").encode("utf-8"),
             "/error/404/missing.pdf", "missing.pdf", testservice.error_page(404)),
        ]
        opened = []
        for what, instruction, path, name, body in cases:
            with self.subTest(what):
                self.send_link_instruction(instruction)
                opened.append(self.local_path(name))
                self.wait_opener_calls(len(opened))
                self.assert_opener_calls(opened)
                self.assertEqual((bundle.download_dir / name).read_bytes(), body)
                # Fetched once, by the app itself: the page never loads it.
                self.assertEqual(len(self.requests_for(path)), 1)
        self.assertEqual(self.requests_for("/dl/png/second-line.png"), [])
        self.assertEqual(
            sorted(self.folder_snapshot()), sorted(["baction.txt"] + [case[3] for case in cases])
        )
        self.assert_no_dialog()
        self.assert_app_running()

    def test_other_downloads_are_opened_where_they_were_stored(self):
        self.start_ready_app(self.make_bundle(startup_files={"photo.png": b"an older photo"}))
        cases = [
            # (what, how the page asks, URL path, stored name, stored bytes)
            ("an image replacing an older file", self.navigate, "/dl/png/photo.png", "photo.png",
             testservice.png_image()),
            ("a CSV table", self.navigate, "/dl/csv/table.csv", "table.csv", testservice.fixture_body("csv", "table.csv")),
            ("a ZIP archive from a link", self.click_link, "/dl/zip/archive.zip", "archive.zip",
             testservice.fixture_body("zip", "archive.zip")),
            ("a PDF in an iframe, typed Application/PDF", self.open_in_iframe, "/dl/PDF/framed.pdf", "framed.pdf",
             testservice.fixture_body("PDF", "framed.pdf")),
        ]
        opened = []
        for what, ask, target, name, body in cases:
            with self.subTest(what):
                ask(target)
                opened.append(self.local_path(name))
                self.wait_opener_calls(len(opened))
                self.assert_opener_calls(opened)
                self.assertEqual(self.folder_snapshot()[name], body)
        self.assert_no_dialog()
        self.assert_app_running()

    def test_a_failed_download_is_reported_and_leaves_the_older_file_unacted_on(self):
        older_link = self.service_url("/dl/png/older-link.png")
        older = {
            "print.pdf": testservice.pdf_document([(595, 842, ["An older print"])]),
            "report.pdf": b"an older report",
            "baction.txt": older_link + "\n",
        }
        self.start_ready_app(self.make_bundle(startup_files=older))
        older = {name: content.encode("utf-8") if isinstance(content, str) else content
                 for name, content in older.items()}
        # The browser's request gets the whole file; the download's own is cut off half way.
        cases = [
            ("print.pdf", "/from/2/drop/dl/pdf/print.pdf"),
            ("report.pdf", "/from/2/drop/dl/pdf/report.pdf"),
            ("baction.txt", "/from/2/drop" + testservice.baction_path(self.service_url("/dl/png/new-link.png"))),
        ]
        for name, target in cases:
            with self.subTest(name):
                self.navigate(target)
                box = self.wait_error_box("failed-" + name)
                # Nothing of the failed download is printed, opened or followed.
                self.assertEqual(self.find_windows(name="^Print$"), [])
                self.assertEqual(self.opener_calls_raw(), [])
                self.assertEqual(self.folder_snapshot(), older)
                self.assertEqual(len(self.requests_for(target.partition("?")[0])), 2)
                self.close_error_box(box)
        self.assertEqual(self.requests_for("/dl/png/older-link.png"), [])
        self.assertEqual(self.requests_for("/dl/png/new-link.png"), [])

        # The app goes on: the next download is handled as usual.
        self.navigate("/dl/png/next.png")
        self.wait_opener_calls(1)
        self.assert_opener_calls([self.local_path("next.png")])
        self.assert_no_dialog()
        self.assert_app_running()

    def test_errors_of_a_link_instruction_are_shown_and_the_app_goes_on(self):
        self.start_ready_app()
        cases = [
            # (what, instruction file, a path the service must not be asked for)
            ("a byte that is not UTF-8", b"%s\n" % self.service_url("/dl/png/caf\xe9.png").encode("latin-1"), None),
            ("a later line that is not UTF-8",
             self.service_url("/dl/png/first.png").encode("utf-8") + b"\nsecond \xff line\n", "/dl/png/first.png"),
            ("a refused connection", "http://127.0.0.1:9/dl/png/refused.png\n", None),
            ("a link without a scheme", "refused.png\n", None),
            ("a link ending in / names no file", self.service_url("/dl/png/") + "\n", None),
        ]
        for number, (what, instruction, unasked) in enumerate(cases, start=1):
            with self.subTest(what):
                self.send_link_instruction(instruction)
                box = self.wait_error_box("link-error-%d" % number)
                self.assertEqual(self.opener_calls_raw(), [])
                self.assertEqual(list(self.folder_snapshot()), ["baction.txt"])
                if unasked:
                    self.assertEqual(self.requests_for(unasked), [])
                self.close_error_box(box)
        self.assertEqual([r for r in self.service_requests() if r["path"].startswith("/dl/png/caf")], [])

        with self.subTest("an empty instruction does nothing and shows nothing"):
            self.send_link_instruction(b"\xef\xbb\xbf")
            # Dispatched in order: the next download's hand-off comes after the empty one's end.
            self.navigate("/dl/png/next.png")
            self.wait_opener_calls(1)
            self.assert_opener_calls([self.local_path("next.png")])
            self.assert_no_dialog()
        self.assert_app_running()

    def test_downloads_that_end_close_together_are_opened_in_order_while_the_first_opener_runs(self):
        # The opener holds on until the test lets it go, as an opener that runs the application
        # in the foreground does; the app goes on without it after a short while.
        release = self.root / "release-opener"
        self.start_ready_app(env={"FAKE_OPENER_WAIT_FOR": str(release), "FAKE_OPENER_WAIT_SECONDS": "60"})
        # The downloads' own requests wait on the server, so that both are under way at once
        # and the first ends first, the second while the first's hand-off is under way.
        first = "/from/2/delay/2000/dl/txt/first.txt"
        second = "/from/2/delay/2300/dl/png/second.png"
        for target in (first, second):
            self.navigate(target)
            self.wait_request(target, predicate=lambda r: r["n"] == 2)

        # Both are handed over, in order, with the first opener still holding on.
        self.wait_opener_calls(2)
        self.assert_opener_calls([self.local_path("first.txt"), self.local_path("second.png")])
        release.touch()
        self.assert_app_running()

    def test_a_download_that_ends_while_a_link_is_fetched_is_dispatched_inside_the_fetch(self):
        self.start_ready_app()
        slow = "/delay/6000/dl/pdf/slow.pdf"
        self.send_link_instruction(self.service_url(slow) + "\n")
        self.wait_request(slow)

        # The fetch waits for its server; the image's whole dispatch runs and ends meanwhile.
        self.navigate("/dl/png/photo.png")
        self.wait_opener_calls(1)
        self.assert_opener_calls([self.local_path("photo.png")])
        self.assertNotIn("slow.pdf", self.folder_snapshot())

        self.wait_opener_calls(2, timeout=30)
        self.assert_opener_calls([self.local_path("photo.png"), self.local_path("slow.pdf")])
        self.assertEqual(self.folder_snapshot()["slow.pdf"], testservice.fixture_body("pdf", "slow.pdf"))
        self.assert_app_running()


if __name__ == "__main__":
    unittest.main()
