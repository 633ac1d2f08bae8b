"""Steps shared by the end-to-end tests of what becomes of a finished download: driving the print
dialog as a user would, reading what was printed, and waiting for the error box.

A mixin for harness.E2ETestCase; it starts nothing of its own.
"""

import html
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

from harness import testservice

PRINT_DIALOG = "^Print$"
FILE_CHOOSER = "^Select a filename$"
ERROR_BOX = "^Error$"

# An A4 sheet in points, as GTK's default page setup for the C locale gives it.
A4 = (595.276, 841.89)
# What GTK's default margins leave of it.
PRINTABLE_A4 = (559.276, 783.57)


@dataclass
class PrintedPage:
    width: float
    height: float
    words: list  # (text, x_min, y_min, x_max, y_max), y from the top of the sheet

    def sorted_words(self):
        return sorted(word[0] for word in self.words)

    def box(self, text):
        """The box of the first word `text` on the page."""
        return next(word[1:] for word in self.words if word[0] == text)


class ProtocolSteps:
    """Needs the attributes and helpers of harness.E2ETestCase."""

    # -- the app -------------------------------------------------------------------------------

    def start_ready_app(self, bundle=None, **start_args):
        """Starts the app (with a download folder unless `bundle` is given) and waits until the
        service's page shown in it can take commands."""
        self.start_app(bundle or self.make_bundle(with_startup=True), **start_args)
        self.wait_request("/")
        return self.bundle

    def local_path(self, name):
        """The path that the app names a file of its download folder by: the folder as derived
        from the path it was started by, and the name."""
        return "%s/%s" % (self.bundle.download_dir, name)

    def fixture(self, type_key, name, query=""):
        """(URL path, the exact bytes served) of a /dl/ fixture."""
        target = "/dl/%s/%s%s" % (type_key, name, "?" + query if query else "")
        return target, testservice.fixture_body(type_key, testservice.fixture_label(name, query))

    def folder_snapshot(self):
        """{name: bytes} of every file in the download folder."""
        folder = self.bundle.download_dir
        return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}

    def assert_app_running(self):
        self.assertIsNone(self.app.poll(), "the app ended:\n" + self.log_text("app"))

    # -- the print dialog ----------------------------------------------------------------------

    def wait_print_dialog(self):
        return self.wait_window(name=PRINT_DIALOG, timeout=30)

    def print_to_file(self, dialog, output):
        """In the open print dialog: picks the one printer, "Print to File", sets its output file
        to `output` in the dialog's own file chooser, and presses Print."""
        self.key(dialog, "Down")  # the printer list has the focus; nothing is chosen yet
        self.key(dialog, "Tab")  # to the chosen printer's File button
        self.key(dialog, "space")
        chooser = self.wait_window(name=FILE_CHOOSER)
        self.key(chooser, "ctrl+a")  # the chooser selects only the base name
        self.type_text(chooser, str(output))
        self.key(chooser, "Return")
        self.wait_no_window(name=FILE_CHOOSER)
        self.key(dialog, "alt+p")

    def wait_printed(self, output, timeout=30):
        """Waits until a whole PDF has been printed to `output`. Answers its pages, each a
        PrintedPage: the sheet's size in points and where each word landed on it."""
        output = Path(output)

        def complete():
            try:
                data = output.read_bytes()
            except FileNotFoundError:
                return None
            # cairo writes the end-of-file mark last, when the job is done.
            if not data.rstrip().endswith(b"%%EOF"):
                return None
            words = subprocess.run(["pdftotext", "-bbox", str(output), "-"], capture_output=True, text=True, timeout=30)
            return words.stdout if words.returncode == 0 else None

        markup = self.wait_until(complete, timeout, "a whole PDF printed to %s" % output)
        pages = []
        for attributes, body in re.findall(r"<page ([^>]*)>(.*?)</page>", markup, re.S):
            size = dict(re.findall(r'(\w+)="([\d.]+)"', attributes))
            page = PrintedPage(float(size["width"]), float(size["height"]), [])
            for box, word in re.findall(r"<word ([^>]*)>([^<]*)</word>", body):
                values = dict(re.findall(r'(\w+)="([\d.]+)"', box))
                page.words.append((html.unescape(word), *(float(values[k]) for k in ("xMin", "yMin", "xMax", "yMax"))))
            pages.append(page)
        return pages

    def assert_printed_on_a4(self, page):
        self.assertAlmostEqual(page.width, A4[0], delta=0.5)
        self.assertAlmostEqual(page.height, A4[1], delta=0.5)

    # -- the error box -------------------------------------------------------------------------

    def wait_error_box(self, shot_name):
        """Waits for the app's error message box; keeps a picture of it in the session folder."""
        box = self.wait_window(name=ERROR_BOX, timeout=30)
        self.screenshot(box, name=shot_name)
        return box

    def close_error_box(self, box):
        """Presses Return, which is the box's one button, OK."""
        self.key(box, "Return")
        self.wait_no_window(name=ERROR_BOX)

    def assert_no_dialog(self):
        """No print dialog, file chooser or error box is open."""
        for title in (PRINT_DIALOG, FILE_CHOOSER, ERROR_BOX):
            self.assertEqual(self.find_windows(name=title), [], "a window %s is open" % title)
