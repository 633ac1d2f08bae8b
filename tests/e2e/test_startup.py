"""Start-up: the splash window first, then the main window with the service, the copy of the
bundle's StartUp folders into HOME, a start that fails in that copy, and the end on close.

The service holds its start page where a test must look at the app before the page has loaded
(hold_path / release_path), so nothing depends on how fast the page comes.
"""

import re
import subprocess
import time
import unittest
from dataclasses import dataclass

from harness import REPO, E2ETestCase

SCREEN_W, SCREEN_H = 1920, 1080
SPLASH_W, SPLASH_H = 440, 320
MAIN_W, MAIN_H = 1280, 720
LOGO_BOX_W, LOGO_BOX_H = 189, 93
WHITE = (255, 255, 255)
GAINSBORO = (220, 220, 220)
LOGO = REPO / "app" / "layouts" / "logo.png"

SPLASH_NAME = "^FormSplash$"
MAIN_NAME = "^Brumelo Cloud$"
APP_CLASS = "BrumeloCloud"


def close_to(colour, expected, tolerance=2):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


# ---------------------------------------------------------------------------------------------
# The root window's events: which top-level windows were created, placed, mapped and destroyed,
# in order, as xev reports them.


@dataclass
class WindowEvent:
    kind: str  # CreateNotify, ConfigureNotify, MapNotify, UnmapNotify, DestroyNotify, ...
    window: int
    geometry: tuple = None  # (x, y, width, height) for CreateNotify and ConfigureNotify


_EVENT_HEAD = re.compile(r"^(\w+) event, serial")
_EVENT_WINDOW = re.compile(r"\bwindow (0x[0-9a-f]+)")
_EVENT_GEOMETRY = re.compile(r"\((-?\d+),(-?\d+)\), width (\d+), height (\d+)")


class RootEvents:
    """Watches the root window's children through xev (top-level windows: without a window
    manager nothing reparents them). Ready when started: a property change made afterwards has
    come back, so no event of what the test starts next can be missed."""

    def __init__(self, test):
        self.test = test
        test.spawn("xev", ["xev", "-root", "-event", "substructure", "-event", "property"])
        marker = "_BRUMELO_TEST_SYNC"
        text = self._text

        def synced():
            test.x11("xprop", "-root", "-f", marker, "8s", "-set", marker, "ready")
            return "(%s)" % marker in text()

        test.wait_until(synced, timeout=10, message="xev to watch the root window")
        self._start = len(text())

    def _text(self):
        return self.test.log_text("xev", "out", tail=None)

    def events(self):
        """The events since the watcher was ready, oldest first."""
        found = []
        for block in self._text()[self._start :].split("\n\n"):
            lines = block.strip().splitlines()
            head = _EVENT_HEAD.match(lines[0]) if lines else None
            if not head or len(lines) < 2:
                continue
            window = _EVENT_WINDOW.search(lines[1])
            if not window:
                continue
            geometry = _EVENT_GEOMETRY.search(lines[1])
            place = tuple(int(g) for g in geometry.groups()) if geometry else None
            found.append(WindowEvent(head.group(1), int(window.group(1), 16), place))
        return found

    def of(self, window, kinds=None):
        return [e for e in self.events() if e.window == window and (kinds is None or e.kind in kinds)]

    def index(self, kind, window):
        for i, event in enumerate(self.events()):
            if event.kind == kind and event.window == window:
                return i
        self.test.fail("no %s of window %#x among %s" % (kind, window, self.events()))


def logo_extent():
    """The logo picture's drawn part: (left, top, width, height) of its non-transparent pixels,
    and the picture's own size."""
    out = subprocess.run(
        ["identify", "-format", "%w %h %@", str(LOGO)], capture_output=True, text=True, check=True
    ).stdout
    width, height, trim = out.split()
    w, h, x, y = (int(v) for v in re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+)", trim).groups())
    return (x, y, w, h), (int(width), int(height))


class SplashChecks:
    """Pixel checks of the splash window in a screenshot of the screen."""

    def assert_splash_drawn(self, shot, left, top):
        """White, the gainsboro line along the very edge, the logo inside the centred 189 x 93 box
        (fitted, keeping its proportions) and nothing else: no status text."""
        right, bottom = left + SPLASH_W - 1, top + SPLASH_H - 1
        edge = [(x, top) for x in range(left, right + 1)] + [(x, bottom) for x in range(left, right + 1)]
        edge += [(left, y) for y in range(top, bottom + 1)] + [(right, y) for y in range(top, bottom + 1)]
        wrong = [(p, shot.pixel(*p)) for p in edge if not close_to(shot.pixel(*p), GAINSBORO)]
        self.assertEqual(wrong[:5], [], "the line along the splash window's edge")

        box_left = left + (SPLASH_W - LOGO_BOX_W) / 2
        box_top = top + (SPLASH_H - LOGO_BOX_H) / 2
        inside_box, outside_box, blue = [], [], 0
        for y in range(top + 1, bottom):
            for x in range(left + 1, right):
                colour = shot.pixel(x, y)
                if colour == WHITE:
                    continue
                in_box = box_left - 1 <= x <= box_left + LOGO_BOX_W and box_top - 1 <= y <= box_top + LOGO_BOX_H
                (inside_box if in_box else outside_box).append((x, y))
                blue += close_to(colour, (0x2F, 0x7F, 0xD8), 8)
        self.assertEqual(outside_box[:5], [], "only white between the line and the logo's box")
        self.assertTrue(inside_box, "the logo is drawn")
        self.assertGreater(blue, 1000, "the logo's own blue")

        # Where the logo's visible part must land: the picture fitted into the box, centred.
        (lx, ly, lw, lh), (pw, ph) = logo_extent()
        scale = min(LOGO_BOX_W / pw, LOGO_BOX_H / ph)
        origin_x = box_left + (LOGO_BOX_W - pw * scale) / 2
        origin_y = box_top + (LOGO_BOX_H - ph * scale) / 2
        expected = (
            origin_x + lx * scale,
            origin_y + ly * scale,
            origin_x + (lx + lw) * scale - 1,
            origin_y + (ly + lh) * scale - 1,
        )
        xs = [x for x, _ in inside_box]
        ys = [y for _, y in inside_box]
        drawn = (min(xs), min(ys), max(xs), max(ys))
        for got, want, what in zip(drawn, expected, ("left", "top", "right", "bottom")):
            self.assertLessEqual(abs(got - want), 2, "the logo's %s edge at %s, not %.1f" % (what, got, want))


class StartupTest(E2ETestCase, SplashChecks):
    """Without a window manager: the windows exactly as the app places them."""

    def place(self, window):
        geometry = self.window_geometry(window)
        return (geometry.x, geometry.y, geometry.width, geometry.height, geometry.mapped)

    def start_and_wait_windows(self, bundle=None):
        self.start_app(bundle)
        splash = self.wait_window(name=SPLASH_NAME, class_=APP_CLASS)
        main = self.wait_window(name=MAIN_NAME, class_=APP_CLASS)
        return splash, main

    def test_the_splash_comes_first_and_goes_when_the_page_has_loaded(self):
        watcher = RootEvents(self)
        self.hold_path("/")
        splash, main = self.start_and_wait_windows()
        request = self.wait_request("/")[0]
        self.assertEqual(request["requestline"], "GET /?p=mac&n=BrumeloCloud HTTP/1.1")

        # The splash window is mapped, centred and at its final size, before the main window
        # even exists; the main window appears at 1280 x 720 centred, never at its layout's size.
        centred_splash = ((SCREEN_W - SPLASH_W) // 2, (SCREEN_H - SPLASH_H) // 2, SPLASH_W, SPLASH_H)
        centred_main = ((SCREEN_W - MAIN_W) // 2, (SCREEN_H - MAIN_H) // 2, MAIN_W, MAIN_H)
        self.assertLess(watcher.index("MapNotify", splash), watcher.index("CreateNotify", main))
        placed = [e.geometry for e in watcher.of(splash, ("CreateNotify", "ConfigureNotify"))]
        self.assertTrue(placed and all(g[2:] == (SPLASH_W, SPLASH_H) for g in placed), placed)
        self.assertIn(centred_splash, placed)
        placed = [e.geometry for e in watcher.of(main, ("CreateNotify", "ConfigureNotify"))]
        self.assertTrue(placed and all(g[2:] == (MAIN_W, MAIN_H) for g in placed), placed)
        self.assertIn(centred_main, placed)
        self.assertEqual(self.place(main), centred_main + (True,))

        # While the page is held, the splash stays.
        self.assertEqual(self.place(splash), centred_splash + (True,))
        self.assertEqual(watcher.of(splash, ("UnmapNotify", "DestroyNotify")), [])

        # The page finishes loading: the splash window is destroyed, not just hidden.
        self.release_path("/")
        self.wait_until(lambda: watcher.of(splash, ("DestroyNotify",)), message="the splash window to be destroyed")
        self.assertEqual(self.find_windows(name=SPLASH_NAME, visible=False), [])
        self.assertEqual(watcher.of(main, ("UnmapNotify", "DestroyNotify")), [])

        # A later page that finishes loading finds the splash gone and changes nothing.
        self.navigate("/dl/html/later.html")
        self.click_link("/dl/html/last.html", page="/dl/html/later.html")
        self.assertEqual(self.wait_request("/dl/html/last.html")[0]["referer"], self.service_url("/dl/html/later.html"))
        self.assertEqual(self.place(main), centred_main + (True,))
        self.assertEqual(self.window_name(main), "Brumelo Cloud")
        self.assertIsNone(self.app.poll())

    def test_the_start_address_carries_the_bundle_name(self):
        # (bundle path below the Applications folder, the request line that reaches the service)
        cases = [
            ("BrumeloCloud.app", "GET /?p=mac&n=BrumeloCloud HTTP/1.1"),
            # Only the first blank goes; the browser percent-encodes what is left on the wire.
            ("Brumelo Cloud.app", "GET /?p=mac&n=BrumeloCloud HTTP/1.1"),
            ("My Brumelo Cloud.app", "GET /?p=mac&n=MyBrumelo%20Cloud HTTP/1.1"),
            ("Café Cloud.app", "GET /?p=mac&n=Caf%C3%A9Cloud HTTP/1.1"),
            # The first ".app" in the path names the bundle, even a folder's "Brumelo.apps".
            ("Brumelo.apps/BrumeloCloud.app", "GET /?p=mac&n=Brumelo HTTP/1.1"),
            # Outside a bundle the name is empty.
            ("plain-folder", "GET /?p=mac&n= HTTP/1.1"),
        ]
        for bundle, requestline in cases:
            with self.subTest(bundle):
                before = sum(r["path"] == "/" for r in self.service_requests())
                self.start_app(self.make_bundle(bundle=bundle))
                try:
                    request = self.wait_request("/", count=before + 1)[before]
                    self.assertEqual(request["requestline"], requestline)
                finally:
                    self.end_app()

    def end_app(self):
        self.app.terminate()
        self.wait_app_exit()

    def test_the_startup_folders_are_copied_into_home_without_replacing_anything(self):
        data = bytes(range(256)) * 4
        bundle = self.make_bundle(
            startup_files={
                "welcome.txt": "the bundle's welcome",
                "both.txt": "from Resources",
                "sub/deeper/data.bin": data,
                ".hidden": "hidden too",
            },
            macos_startup_files={"macos.txt": "from MacOS", "both.txt": "from MacOS", "macsub/notes.txt": "notes"},
        )
        (self.home / "welcome.txt").write_text("the user's own welcome")
        self.start_and_wait_windows(bundle)
        expected = {
            "welcome.txt": b"the user's own welcome",
            # Resources is copied first, and a copied file is not replaced by MacOS's.
            "both.txt": b"from Resources",
            "sub/deeper/data.bin": data,
            ".hidden": b"hidden too",
            "macos.txt": b"from MacOS",
            "macsub/notes.txt": b"notes",
        }
        for relative, content in expected.items():
            with self.subTest(relative):
                self.assertEqual((self.home / relative).read_bytes(), content)

        # The next start copies what is missing again, and what the bundle gained since; a file
        # that the user changed stays as it is.
        self.end_app()
        (self.home / "macos.txt").unlink()
        (self.home / "sub" / "deeper" / "data.bin").write_bytes(b"changed by the user")
        (bundle.download_dir / "saved-last-time.pdf").write_bytes(b"%PDF-1.4 a download")
        self.start_and_wait_windows(bundle)
        expected.update({"sub/deeper/data.bin": b"changed by the user", "saved-last-time.pdf": b"%PDF-1.4 a download"})
        for relative, content in expected.items():
            with self.subTest("second start", file=relative):
                self.assertEqual((self.home / relative).read_bytes(), content)

    def test_a_file_where_a_folder_must_be_made_ends_the_start_with_runtime_error_217(self):
        watcher = RootEvents(self)
        bundle = self.make_bundle(startup_files={"sub/inside.txt": "x"})
        (self.home / "sub").write_text("a file, not a folder")
        self.start_app(bundle)
        self.assertEqual(self.wait_app_exit(), 217)
        out, err = self.app_output()
        self.assertRegex(err, r"\ARuntime error 217 at [0-9A-F]{16}\n\Z")
        self.assertEqual(out, "")
        self.assertEqual((self.home / "sub").read_text(), "a file, not a folder")
        # No window was ever made, and the service was never asked.
        self.assertEqual([e for e in watcher.events() if e.kind in ("CreateNotify", "MapNotify")], [])
        self.assertEqual(self.service_requests(), [])


class StartupWithWindowManagerTest(E2ETestCase, SplashChecks):
    """With openbox: the splash window stays above the main window."""

    window_manager = True

    def splash_on_screen(self, splash):
        """A screenshot once the splash window shows its line at its corners, and its place."""
        geometry = self.window_geometry(splash)

        def drawn():
            shot = self.screenshot()
            corners = [(geometry.x, geometry.y), (geometry.x + SPLASH_W - 1, geometry.y + SPLASH_H - 1)]
            return shot if all(close_to(shot.pixel(*c), GAINSBORO) for c in corners) else None

        return self.wait_until(drawn, message="the splash window drawn on top"), geometry

    def frame_extents(self, window):
        """(left, right, top, bottom): what the window manager's frame adds around the window."""
        text = self.window_property(window, "_NET_FRAME_EXTENTS").partition("=")[2]
        return tuple(int(v) for v in re.findall(r"\d+", text)) or (0, 0, 0, 0)

    def assert_main_window_centred(self, main):
        geometry = self.window_geometry(main)
        self.assertEqual((geometry.width, geometry.height), (MAIN_W, MAIN_H))
        left, right, top, bottom = self.frame_extents(main)
        # The toolkit centres the window before the window manager has told it the frame's size,
        # so the frame may lie off the centre by up to the size that the frame adds.
        frame_centre_x = geometry.x - left + (left + MAIN_W + right) / 2
        frame_centre_y = geometry.y - top + (top + MAIN_H + bottom) / 2
        self.assertLessEqual(abs(frame_centre_x - SCREEN_W / 2), (left + right) / 2 + 1)
        self.assertLessEqual(abs(frame_centre_y - SCREEN_H / 2), (top + bottom) / 2 + 1)

    def assert_splash_above(self, splash, main):
        # The window manager's stacking order, bottom to top.
        text = self.x11("xprop", "-root", "_NET_CLIENT_LIST_STACKING").stdout
        stacking = [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", text)]
        self.assertIn(main, stacking)
        self.assertIn(splash, stacking)
        self.assertGreater(stacking.index(splash), stacking.index(main), "the splash above the main window")

    def close_main_window(self, main):
        # As the close button does: openbox asks the window to close. (alt+F4 would close
        # whichever window is active, and the splash above may have taken the focus.)
        self.close_window(main)
        self.assertEqual(self.wait_app_exit(), 0)
        self.assertEqual(self.app_errors(), "")

    def app_errors(self):
        return self.app_output()[1]

    def test_the_splash_shows_the_logo_above_the_main_window_until_the_page_has_loaded(self):
        self.hold_path("/")
        self.start_app()
        splash = self.wait_window(name=SPLASH_NAME, class_=APP_CLASS)
        main = self.wait_window(name=MAIN_NAME, class_=APP_CLASS)
        self.wait_request("/")
        self.assertIn("_NET_WM_STATE_ABOVE", self.window_property(splash, "_NET_WM_STATE"))
        self.assertEqual(self.frame_extents(splash), (0, 0, 0, 0), "a borderless window")
        self.assert_splash_above(splash, main)

        shot, geometry = self.splash_on_screen(splash)
        self.assertEqual(
            (geometry.x, geometry.y, geometry.width, geometry.height),
            ((SCREEN_W - SPLASH_W) // 2, (SCREEN_H - SPLASH_H) // 2, SPLASH_W, SPLASH_H),
        )
        self.assert_splash_drawn(shot, geometry.x, geometry.y)
        self.assert_main_window_centred(main)

        self.release_path("/")
        self.wait_until(
            lambda: not self.find_windows(name=SPLASH_NAME, visible=False), message="the splash window to go"
        )
        # The page now shows where the splash window was.
        self.wait_until(
            lambda: not close_to(self.screenshot().pixel(geometry.x, geometry.y), GAINSBORO),
            message="the page in place of the splash window",
        )
        self.assert_main_window_centred(main)
        self.close_main_window(main)

    def test_without_the_service_the_splash_stays_above_until_the_main_window_is_closed(self):
        service = dict(self._started)["service"]
        service.terminate()
        service.wait(10)
        self.start_app()
        splash = self.wait_window(name=SPLASH_NAME, class_=APP_CLASS)
        main = self.wait_window(name=MAIN_NAME, class_=APP_CLASS)
        # The refused connection is known to WebKit at once; the splash must outlast it. A load
        # of the tiny start page takes well under a second here, so three are plenty.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            self.assertTrue(self.window_geometry(splash).mapped, "the splash window went away")
            time.sleep(0.1)
        self.assertIn("_NET_WM_STATE_ABOVE", self.window_property(splash, "_NET_WM_STATE"))
        self.assert_splash_above(splash, main)
        shot, geometry = self.splash_on_screen(splash)
        self.assert_splash_drawn(shot, geometry.x, geometry.y)
        self.assertTrue(self.window_geometry(main).mapped)
        self.close_main_window(main)


class StartupOnWaylandSessionTest(StartupWithWindowManagerTest):
    """A Wayland desktop that runs XWayland: a Wayland compositor beside the X display, its name
    in WAYLAND_DISPLAY, and GDK_BACKEND unset. The app's windows go to the X display, where the
    splash window can stay above and be centred, so the tests above hold here as well."""

    wayland = True

    def app_errors(self):
        # The browser's web process takes its display from the environment, as WebKit does, and
        # so meets the test compositor, which has no input device and so no seat; a desktop's
        # compositor has one.
        seatless = re.compile(r"^\(WebKitWebProcess:\d+\): Gdk-CRITICAL \*\*: [\d:.]+: gdk_seat_get_keyboard: .*\n?", re.M)
        return seatless.sub("", self.app_output()[1]).strip("\n")

    def test_a_backend_that_the_user_names_still_decides(self):
        # WAYLAND_DEBUG makes the toolkit's Wayland client log each request it sends.
        self.hold_path("/")
        self.start_app(env={"GDK_BACKEND": "wayland", "WAYLAND_DEBUG": "client"})
        self.wait_request("/")
        self.wait_until(
            lambda: 'set_title("Brumelo Cloud")' in self.log_text("app", tail=None),
            message="the main window on the Wayland display",
        )
        self.assertIn('set_title("FormSplash")', self.log_text("app", tail=None))
        self.assertEqual(self.find_windows(class_=APP_CLASS, visible=False), [])


if __name__ == "__main__":
    unittest.main()
