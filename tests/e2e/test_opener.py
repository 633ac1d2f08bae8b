"""The hand-off to the system's own xdg-open on a desktop that it does not recognise (no desktop
variables: a bare or tiling window manager). There xdg-open runs the file's program in the
foreground and returns only when that program ends; the app must go on once it has started.

The test HOME names a viewer for PDF files (a mimeapps.list and a .desktop file) that logs the
file it was given and then stays, as a viewer stays open until the user closes it.
"""

import os
import signal
import unittest

from harness import E2ETestCase, children_of, command_line, process_state
from protocol_steps import ProtocolSteps

VIEWER_STAYS_SECONDS = 60

_VIEWER = """#!/bin/sh
printf '%s %s\\n' "$$" "$1" >> '{log}'
exec sleep {stay}
"""

_DESKTOP_FILE = """[Desktop Entry]
Type=Application
Name=Brumelo test viewer
Exec={viewer} %f
"""


class GenericDesktopOpenerTest(E2ETestCase, ProtocolSteps):
    real_opener = True

    def setUp(self):
        super().setUp()
        self._viewers_to_end = []
        self.viewer_log = self.root / "viewer-log"
        viewer = self.root / "viewer"
        viewer.write_text(_VIEWER.format(log=self.viewer_log, stay=VIEWER_STAYS_SECONDS))
        viewer.chmod(0o755)
        applications = self.home / ".local" / "share" / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "brumelo-test-viewer.desktop").write_text(_DESKTOP_FILE.format(viewer=viewer))
        config = self.home / ".config"
        config.mkdir(parents=True, exist_ok=True)
        (config / "mimeapps.list").write_text("[Default Applications]\napplication/pdf=brumelo-test-viewer.desktop\n")

    def viewers(self):
        """(pid, file) of each viewer started so far, in the order they started."""
        try:
            lines = self.viewer_log.read_text(encoding="utf-8").splitlines()
        except FileNotFoundError:
            return []
        found = []
        for line in lines:
            pid, _, path = line.partition(" ")
            pid = int(pid)
            if pid not in self._viewers_to_end:
                self._viewers_to_end.append(pid)
                self.addCleanup(self._end_viewer, pid)
            found.append((pid, path))
        return found

    def _end_viewer(self, pid):
        # The viewer is a child of xdg-open, which reaps it; only its end is ours to bring.
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def test_downloads_reach_their_viewers_while_the_first_still_runs_and_the_page_goes_on(self):
        self.start_ready_app()
        for name in ("first.pdf", "second.pdf"):
            # Each download under way (the download's own fetch) before the next navigation,
            # which would otherwise replace it.
            self.navigate("/dl/pdf/" + name)
            self.wait_request("/dl/pdf/" + name, predicate=lambda r: r["n"] == 2)

        # Both files reach a viewer of their own, in the order the downloads ended, while the
        # first viewer (and so its xdg-open) still runs.
        expected = [self.local_path("first.pdf"), self.local_path("second.pdf")]
        self.wait_until(lambda: len(self.viewers()) >= 2, message="two viewers to start")
        viewers = self.viewers()
        self.assertEqual([path for _, path in viewers], expected)
        first_viewer = viewers[0][0]
        self.assertNotIn(process_state(first_viewer), (None, "Z"), "the first viewer still runs")

        # The window serves the page meanwhile: a navigation finishes, and its page takes a
        # command.
        later = self.service_url("/dl/html/later.html")
        self.navigate(later)
        self.click_link("/dl/html/last.html", page=later)
        self.assertEqual(self.wait_request("/dl/html/last.html")[0]["referer"], later)
        self.assertNotIn(process_state(first_viewer), (None, "Z"), "the first viewer still runs")
        self.assert_app_running()

        # When the viewers end, so do their openers, and the app reaps them.
        def openers_gone():
            left = [
                pid
                for pid in children_of(self.app.pid)
                if process_state(pid) == "Z" or any(b"xdg-open" in arg for arg in command_line(pid))
            ]
            return not left

        self.assertFalse(openers_gone(), "the openers wait for their viewers")
        for pid, _ in viewers:
            self._end_viewer(pid)
        self.wait_until(openers_gone, message="the app to reap its openers")
        self.assert_app_running()


if __name__ == "__main__":
    unittest.main()
