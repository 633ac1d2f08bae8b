"""Downloads: where each lands and under which name, the save dialog for download.pdf, what a
cancelled dialog leaves to the browser, and that the page stays as it was.

The saved bytes are compared with the service's own generators. No name here ends in print.pdf
or baction.txt: those are printed or followed, which other modules test.
"""

import unittest
import urllib.parse

from harness import APP_CLASS, E2ETestCase, testservice

START_URL = "/?p=mac&n=BrumeloCloud"
HEADER_BLUE = (0x1F, 0x4E, 0x79)  # the start page's header band


def expected_body(url):
    """The bytes that the service answers for /dl/<type>/...<name>[?query]."""
    path, _, query = url.partition("?")
    segments = path.split("/")
    return testservice.fixture_body(segments[2], testservice.fixture_label(segments[-1], query))


class DownloadSession(E2ETestCase):
    def setUp(self):
        super().setUp()
        # The save dialog opens in the working directory.
        self.cwd = self.root / "cwd"
        self.cwd.mkdir()
        self.bundle = self.make_bundle()
        self.start_app(self.bundle, cwd=str(self.cwd))

    def trigger(self, how, url):
        {"navigate": self.navigate, "link": self.click_link, "iframe": self.open_in_iframe}[how](url)

    def assert_start_page_shown(self):
        """The start page is still the page in the window: it takes a command, and the frame
        that it adds asks with the start address as the referrer. It stays shown."""
        target = "/dl/html/check-%d.html" % len(self.service_requests())
        self.open_in_iframe(target)
        self.assertEqual(self.wait_request(target)[0]["referer"], self.service_url(START_URL))

    def downloaded(self):
        return sorted(p.name for p in self.bundle.download_dir.iterdir())


class DownloadsTest(DownloadSession):
    def test_downloads_land_in_the_startup_folder_named_by_url_and_type_and_go_to_the_opener(self):
        # (how the page asks, URL, local name)
        cases = [
            ("navigate", "/dl/jpeg/photo.jpg", "photo.jpeg"),  # the type's extension, not the URL's
            ("link", "/dl/png/picture.png", "picture.png"),
            ("iframe", "/dl/txt-utf8/notas.txt", "notas.txt"),  # a charset parameter is no matter
            ("navigate", "/dl/zip/archive.zip", "archive.zip"),
            ("link", "/dl/bin/data.pdf", "data.bin"),  # application/octet-stream
            ("iframe", "/dl/PDF/invoice.pdf", "invoice.pdf"),  # Application/PDF
            ("navigate", "/dl/gzip/notes.txt.gz", "notes.txt"),  # a type without an extension
            ("link", "/dl/pdf/report?v=1.2", "report?v=1.pdf"),  # the query up to its last "."
            ("iframe", "/dl/txt/list?path=/docs/readme.md", "readme.txt"),  # a "/" in the query
            ("navigate", "/dl/csv/a.b.c", "a.b.csv"),
            ("link", "/dl/pdf/Download.pdf", "Download.pdf"),  # no dialog: the case differs
            ("navigate", "/dl/bin/download.pdf", "download.bin"),  # no dialog: not a .pdf
        ]
        # A file of the same name is replaced.
        (self.bundle.download_dir / "photo.jpeg").write_bytes(b"an older photo")
        for number, (how, url, name) in enumerate(cases, start=1):
            with self.subTest(url=url, how=how):
                self.trigger(how, url)
                path = self.bundle.download_dir / name
                self.assertEqual(self.wait_opener_calls(number)[-1], [str(path)])
                self.assertEqual(path.read_bytes(), expected_body(url))
        self.assert_start_page_shown()
        self.assertEqual(self.downloaded(), sorted(name for _, _, name in cases))
        self.assertEqual(len(self.opener_calls()), len(cases))

    def test_a_redirected_download_is_named_after_the_final_url(self):
        final = "/dl/txt/final.txt"
        for number, (how, url) in enumerate(
            [
                ("navigate", "/moved?to=" + urllib.parse.quote(final, safe="")),
                ("iframe", "/redirect/2/dl/csv/table.csv?x=1"),
            ],
            start=1,
        ):
            with self.subTest(url=url):
                self.trigger(how, url)
                self.wait_opener_calls(number)
        self.assertEqual(
            self.opener_calls(),
            [[str(self.bundle.download_dir / "final.txt")], [str(self.bundle.download_dir / "table.csv")]],
        )
        self.assertEqual((self.bundle.download_dir / "final.txt").read_bytes(), expected_body(final))
        self.assertEqual((self.bundle.download_dir / "table.csv").read_bytes(), expected_body("/dl/csv/table.csv?x=1"))
        self.assert_start_page_shown()

    def test_a_web_page_is_shown_and_never_downloaded(self):
        # text/html under names that look like downloads: in a frame, and as the page itself.
        self.open_in_iframe("/dl/html/framed.pdf")
        self.wait_request("/dl/html/framed.pdf")
        self.navigate("/dl/html/report.pdf")
        self.click_link("/dl/html/next.html", page="/dl/html/report.pdf")
        self.assertEqual(self.wait_request("/dl/html/next.html")[0]["referer"], self.service_url("/dl/html/report.pdf"))
        self.assertEqual(self.downloaded(), [])
        self.assertEqual(self.opener_calls(), [])
        # Each was fetched once, by the browser alone.
        for path in ("/dl/html/framed.pdf", "/dl/html/report.pdf"):
            self.assertEqual(len([r for r in self.service_requests() if r["path"] == path]), 1, path)


class SaveDialogTest(DownloadSession):
    def test_download_pdf_is_saved_where_the_user_chooses(self):
        # Confirmed as proposed: descarga.pdf in the folder that the dialog opens in.
        self.navigate("/dl/pdf/download.pdf")
        chooser = self.chooser()
        self.key(chooser, "Return")
        self.wait_chooser_closed(chooser)
        proposed = self.cwd / "descarga.pdf"
        self.assertEqual(self.wait_opener_calls(1), [[str(proposed)]])
        self.assertEqual(proposed.read_bytes(), expected_body("/dl/pdf/download.pdf"))

        # Any name ending in download.pdf asks; a typed path is taken as it is.
        chosen = self.root / "chosen folder" / "my copy.pdf"
        chosen.parent.mkdir()
        self.click_link("/dl/pdf/invoice-download.pdf?id=7")
        chooser = self.chooser()
        self.key(chooser, "ctrl+a")
        self.type_text(chooser, str(chosen))
        self.key(chooser, "Return")
        self.wait_chooser_closed(chooser)
        self.assertEqual(self.wait_opener_calls(2)[1], [str(chosen)])
        self.assertEqual(chosen.read_bytes(), expected_body("/dl/pdf/invoice-download.pdf?id=7"))

        self.assertEqual(self.downloaded(), [])
        self.assertEqual(sorted(p.name for p in self.cwd.iterdir()), ["descarga.pdf"])
        self.assert_start_page_shown()

    def test_a_cancelled_dialog_leaves_the_pdf_to_the_browser(self):
        # In a frame: the frame shows it, the page stays.
        self.open_in_iframe("/dl/pdf/framed-download.pdf")
        chooser = self.chooser()
        self.key(chooser, "Escape")
        self.wait_chooser_closed(chooser)
        self.assert_start_page_shown()

        # As the page itself: the PDF replaces the page in the window.
        main = self.wait_window(name="^Brumelo Cloud$", class_=APP_CLASS)
        self.wait_until(
            lambda: self.count_pixels(self.screenshot(main), HEADER_BLUE) > 2500, message="the start page's header"
        )
        self.navigate("/dl/pdf/download.pdf")
        chooser = self.chooser()
        self.key(chooser, "Escape")
        self.wait_chooser_closed(chooser)

        def pdf_shown():
            # The document's black frame and corner square, and no more of the page's header.
            shot = self.screenshot(main)
            return self.count_pixels(shot, (0, 0, 0)) > 1000 and self.count_pixels(shot, HEADER_BLUE) == 0

        self.wait_until(pdf_shown, message="the PDF in the window")
        self.assertEqual(self.downloaded(), [])
        self.assertEqual(list(self.cwd.iterdir()), [])
        self.assertEqual(self.opener_calls(), [])
        # Nothing fetched a second time: the browser used the response that it had.
        for path in ("/dl/pdf/framed-download.pdf", "/dl/pdf/download.pdf"):
            self.assertEqual(len([r for r in self.service_requests() if r["path"] == path]), 1, path)

    def test_an_existing_file_is_replaced_only_after_the_user_confirms(self):
        older = b"the user's own descarga.pdf"
        existing = self.cwd / "descarga.pdf"
        existing.write_bytes(older)
        main = self.wait_window(name="^Brumelo Cloud$", class_=APP_CLASS)

        # Declined: back in the save dialog, which is then cancelled; the file keeps its bytes.
        self.open_in_iframe("/dl/pdf/download.pdf")
        chooser = self.chooser()
        self.assertIn("window id # %#x" % main, self.window_property(chooser, "WM_TRANSIENT_FOR"))
        self.key(chooser, "Return")  # the proposed descarga.pdf, which exists
        question = self.replace_question(chooser)
        self.key(question, "alt+c")  # Cancel
        self.wait_until(lambda: question not in self.find_windows(class_=APP_CLASS), message="the question to close")
        self.assertIn(chooser, self.find_windows(class_=APP_CLASS))
        self.key(chooser, "Escape")
        self.wait_chooser_closed(chooser)
        self.assertEqual(existing.read_bytes(), older)

        # Confirmed: replaced by the download, which goes on as usual.
        self.open_in_iframe("/dl/pdf/second-download.pdf")
        chooser = self.chooser()
        self.key(chooser, "Return")
        self.key(self.replace_question(chooser), "alt+r")  # Replace
        self.wait_chooser_closed(chooser)
        self.assertEqual(self.wait_opener_calls(1), [[str(existing)]])
        self.assertEqual(existing.read_bytes(), expected_body("/dl/pdf/second-download.pdf"))

        # The declined one was never fetched again, so nothing of it was stored anywhere.
        self.assertEqual(len([r for r in self.service_requests() if r["path"] == "/dl/pdf/download.pdf"]), 1)
        self.assertEqual(sorted(p.name for p in self.cwd.iterdir()), ["descarga.pdf"])
        self.assertEqual(self.downloaded(), [])
        self.assert_start_page_shown()

    def replace_question(self, chooser):
        """The chooser's question whether to replace the existing file, once it is on screen."""

        def find():
            return [
                w
                for w in self.find_windows(class_=APP_CLASS)
                if "window id # %#x" % chooser in self.window_property(w, "WM_TRANSIENT_FOR")
            ]

        return self.wait_until(find, message="the question whether to replace the file")[0]

    @staticmethod
    def count_pixels(shot, colour):
        """How many pixels of every second row and column have exactly that colour."""
        return sum(1 for y in range(0, shot.height, 2) for x in range(0, shot.width, 2) if shot.pixel(x, y) == colour)

if __name__ == "__main__":
    unittest.main()
