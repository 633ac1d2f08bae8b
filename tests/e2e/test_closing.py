"""Closing the main window as a user does, through the window manager, while the app waits: for
a link's fetch, in the print dialog, in the save dialog, in an error box. The process ends at
once with status 0, and nothing that the wait would have led to happens: no file stored, no
print, no opener call. Each dialog belongs to the main window (transient for it, and modal).
"""

import os
import time
import unittest

from harness import APP_CLASS, E2ETestCase, children_of, command_line, process_state, testservice
from protocol_steps import ERROR_BOX, ProtocolSteps

MAIN_NAME = "^Brumelo Cloud$"
SLOW_FETCH = "/delay/20000/dl/pdf/slow.pdf"  # answered long after the close
PROMPT = 5.0  # the close must end the process well within this


class CloseTest(ProtocolSteps, E2ETestCase):
    window_manager = True

    def main_window(self):
        return self.wait_window(name=MAIN_NAME, class_=APP_CLASS)

    def assert_belongs_to(self, dialog, main):
        transient = self.window_property(dialog, "WM_TRANSIENT_FOR")
        self.assertIn("window id # %#x" % main, transient)
        self.assertIn("_NET_WM_STATE_MODAL", self.window_property(dialog, "_NET_WM_STATE"))

    def close_and_wait_end(self, main):
        """Closes the main window as the window manager does; the process ends promptly with
        status 0, and WebKit's helper processes end with it."""
        helpers = [pid for pid in children_of(self.app.pid) if os.path.basename(command_line(pid)[0]).startswith(b"WebKit")]
        self.assertTrue(helpers, "WebKit's helper processes run")
        closed = time.monotonic()
        self.close_window(main)
        self.assertEqual(self.wait_app_exit(timeout=PROMPT), 0)
        self.assertLess(time.monotonic() - closed, PROMPT)
        self.assertEqual(self.app_output()[0], "")
        # The helpers are ours to reap now (the test process is their subreaper): gone or dead.
        self.wait_until(
            lambda: all(process_state(pid) in (None, "Z") for pid in helpers),
            timeout=PROMPT,
            message="WebKit's helpers %s to end" % helpers,
        )

    def test_a_close_ends_the_app_at_once_while_it_waits_and_nothing_follows(self):
        def fetching(main):
            self.navigate(testservice.baction_path(self.service_url(SLOW_FETCH) + "\n"))
            self.wait_request(SLOW_FETCH)
            return None

        def printing(main):
            self.navigate(self.fixture("pdf-a5", "print.pdf")[0])
            return self.wait_print_dialog()

        def saving(main):
            self.navigate(self.fixture("pdf", "download.pdf")[0])
            return self.chooser()

        def showing_an_error(main):
            self.navigate(testservice.baction_path("no-scheme.png\n"))
            return self.wait_window(name=ERROR_BOX, timeout=30)

        cases = [
            ("a link instruction's fetch waits for its server", fetching, ["baction.txt"]),
            ("the print dialog is open", printing, ["print.pdf"]),
            ("the save dialog is open", saving, []),
            ("an error box is open", showing_an_error, ["baction.txt"]),
        ]
        for number, (what, bring_up, stored) in enumerate(cases):
            with self.subTest(what):
                self.start_ready_app(self.make_bundle(parent=self.root / ("case-%d" % number)))
                main = self.main_window()
                dialog = bring_up(main)
                if dialog:
                    self.assert_belongs_to(dialog, main)
                self.close_and_wait_end(main)
                # Every window, the dialogs among them, went with the process.
                self.assertEqual(self.find_windows(class_=APP_CLASS, visible=False), [])
                self.assertEqual(sorted(self.folder_snapshot()), stored)
                self.assertEqual(self.opener_calls_raw(), [])
                # Nothing printed to a file, nothing saved where the save dialog opens.
                self.assertEqual(list(self.root.glob("*.pdf")) + list(self.home.rglob("*.pdf")), [])


if __name__ == "__main__":
    unittest.main()
