"""Printing what the service sends for printing: a download whose path ends in "print.pdf" goes
through the real print dialog, driven with keys as a user would, to the "Print to File" printer;
the downloaded file stays in the download folder."""

import unittest

from harness import E2ETestCase, testservice
from protocol_steps import PRINTABLE_A4, ProtocolSteps


class PrintingTest(ProtocolSteps, E2ETestCase):
    def test_print_pdf_is_printed_scaled_down_turned_to_the_paper_and_kept(self):
        self.start_ready_app()
        # One document of A4, A4 landscape, A3 and A5 pages.
        target, body = self.fixture("pdf-sizes", "print.pdf")
        self.navigate(target)

        dialog = self.wait_print_dialog()
        self.assertEqual(self.wait_file(self.local_path("print.pdf")), body)
        output = self.root / "printed.pdf"
        self.print_to_file(dialog, output)
        pages = self.wait_printed(output)

        # (size name, turned to suit the portrait sheet): a page is reduced to fit what the
        # sheet's margins leave, and never enlarged.
        expected = [("A4", False), ("A4 landscape", True), ("A3", False), ("A5", False)]
        self.assertEqual(len(pages), len(expected))
        for page, (size_name, turned) in zip(pages, expected):
            with self.subTest(size_name):
                self.assert_printed_on_a4(page)
                self.assertEqual(page.sorted_words(), fixture_words(size_name, "print.pdf"))
                width, height = testservice.PDF_PAGE_SIZES[size_name]
                # The fixture sets its title in 28 pt on pages at least 595 pt wide, else 18 pt.
                font = 28 if width >= 595 else 18
                if turned:
                    width, height = height, width
                scale = min(1.0, PRINTABLE_A4[0] / width, PRINTABLE_A4[1] / height)
                self.assert_placed(page, font, scale, turned)

        self.wait_no_window(name="^Print$")
        self.assertEqual(self.folder_snapshot(), {"print.pdf": body})
        self.assertEqual(self.opener_calls(), [])
        # Fetched twice: the browser's request, then the download's own.
        self.assertEqual(len(self.service_requests_for(target)), 2)
        self.assert_no_dialog()
        self.assert_app_running()

    def test_only_the_exact_ending_prints_and_a_cancelled_print_leaves_all_as_it_was(self):
        self.start_ready_app()

        with self.subTest("reprint.pdf ends in print.pdf: printed"):
            target, reprint = self.fixture("pdf-a5", "reprint.pdf")
            self.navigate(target)
            dialog = self.wait_print_dialog()
            output = self.root / "reprinted.pdf"
            self.print_to_file(dialog, output)
            pages = self.wait_printed(output)
            self.assertEqual(len(pages), 1)
            self.assert_printed_on_a4(pages[0])
            self.assertEqual(pages[0].sorted_words(), fixture_words("A5", "reprint.pdf"))
            self.wait_no_window(name="^Print$")

        with self.subTest("print.pdf, the dialog cancelled: nothing printed, nothing shown"):
            target, body = self.fixture("pdf", "print.pdf")
            self.navigate(target)
            dialog = self.wait_print_dialog()
            self.key(dialog, "Escape")
            self.wait_no_window(name="^Print$")

        with self.subTest("Print.pdf, with a capital letter, is opened, not printed"):
            target, capital = self.fixture("pdf", "Print.pdf")
            self.navigate(target)
            self.assertEqual(self.wait_opener_calls(1), [[self.local_path("Print.pdf")]])
            self.assert_no_dialog()

        # Only the one print that was confirmed was made; every download is still in place.
        self.assertEqual(sorted(p.name for p in self.root.glob("*.pdf")), ["reprinted.pdf"])
        self.assertEqual(
            self.folder_snapshot(), {"reprint.pdf": reprint, "print.pdf": body, "Print.pdf": capital}
        )
        self.assert_app_running()

    def test_a_print_pdf_that_is_no_pdf_document_prints_nothing_and_shows_nothing(self):
        self.start_ready_app()
        cases = [
            # The server answers the download's own request with an error page: that page is
            # what is stored under print.pdf.
            ("an error page stored", "/from/2/error/500/dl/pdf/print.pdf", testservice.error_page(500)),
            ("not a PDF document", *self.fixture("notpdf", "print.pdf")),
        ]
        for number, (what, target, stored) in enumerate(cases, start=1):
            with self.subTest(what):
                self.navigate(target)
                self.wait_file(self.local_path("print.pdf"), stored)
                # The next download is dispatched after this one; had it shown a print dialog,
                # that dialog would still be open.
                image = "after-%d.png" % number
                self.navigate(self.fixture("png", image)[0])
                self.assertEqual(self.wait_opener_calls(number)[-1], [self.local_path(image)])
                self.assert_no_dialog()
        self.assertEqual(list(self.root.glob("*.pdf")), [])
        self.assert_app_running()

    def test_a_download_that_ends_while_the_print_dialog_is_open_is_dispatched_inside_it(self):
        self.start_ready_app()
        target, body = self.fixture("pdf-a4l", "print.pdf")
        self.navigate(target)
        dialog = self.wait_print_dialog()

        # The print waits in its dialog; the image's whole dispatch runs and ends meanwhile.
        image, image_body = self.fixture("png", "photo.png")
        self.navigate(image)
        self.assertEqual(self.wait_opener_calls(1), [[self.local_path("photo.png")]])
        self.assertEqual(self.find_windows(name="^Print$"), [dialog])

        output = self.root / "printed.pdf"
        self.print_to_file(dialog, output)
        pages = self.wait_printed(output)
        self.assertEqual(len(pages), 1)
        self.assert_printed_on_a4(pages[0])
        self.assertEqual(pages[0].sorted_words(), fixture_words("A4 landscape", "print.pdf"))

        self.wait_no_window(name="^Print$")
        self.assertEqual(self.opener_calls(), [[self.local_path("photo.png")]])
        self.assertEqual(self.folder_snapshot(), {"print.pdf": body, "photo.png": image_body})
        self.assert_app_running()

    # -- helpers -------------------------------------------------------------------------------

    def assert_placed(self, page, font, scale, turned):
        """Checks the scale and the turn of a printed fixture page by its title line, set in
        `font` points: the line's thickness gives the scale it was printed at."""
        x0, y0, x1, y1 = page.box("Brumelo")
        nx0, ny0, _, _ = page.box("Name:")
        dx0, dy0, _, _ = page.box("document")
        thickness = (x1 - x0) if turned else (y1 - y0)
        self.assertAlmostEqual(thickness / font, scale, delta=0.01)
        if turned:
            # A quarter turn anticlockwise: the page's top to the sheet's left, the text upwards.
            self.assertLess(x0, nx0)
            self.assertGreater(y0, dy0)
        else:
            self.assertLess(y0, ny0)
            self.assertLess(x0, dx0)

    def service_requests_for(self, target):
        return [r for r in self.service_requests() if r["target"] == target]


def fixture_words(size_name, label):
    """The words of a test service's PDF page, sorted: turned text comes out in another order."""
    return sorted(("Brumelo Cloud test document Page size: %s Name: %s" % (size_name, label)).split())


if __name__ == "__main__":
    unittest.main()
