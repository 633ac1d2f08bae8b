"""The end-to-end harness itself, without the application: its network, display, service,
opener, bundles and clean-up, so that a failing app test points at the app and not at these."""

import json
import os
import signal
import struct
import subprocess
import sys
import unittest
import zlib
from pathlib import Path

from harness import (
    ORIGINAL_NETWORK_NAMESPACE,
    E2ETestCase,
    _read_png_rgb,
    parse_opener_record,
    process_exists,
    write_placeholder_opener,
)

# The namespaces that earlier tests of this process ran in; each test must have a new one. An
# open handle keeps each alive, or a new namespace could reuse a freed one's inode number.
_seen_namespaces = {}

# Stands in for the app's binary: reports how it was started, leaves a child behind (as WebKit
# leaves its helper processes) and, unless told to stay, exits with status 3.
_FAKE_APP = """#!{python}
import json, os, signal, subprocess, sys
child = subprocess.Popen(["sleep", "600"])
report = {{
    "argv0": sys.argv[0],
    "cwd": os.getcwd(),
    "child": child.pid,
    "pid": os.getpid(),
    "env": dict(os.environ),
}}
print(json.dumps(report), flush=True)
print("a line on standard error", file=sys.stderr, flush=True)
if os.environ.get("FAKE_APP_STAY"):
    signal.pause()
sys.exit(3)
"""


class HarnessSessionTest(E2ETestCase):
    def setUp(self):
        # Runs after every cleanup of the session: nothing that the session started is left.
        self.addCleanup(self._assert_all_ended)
        self.pids_to_end = []
        super().setUp()
        self.pids_to_end += [proc.pid for _, proc in self._started]

    def _assert_all_ended(self):
        left = [pid for pid in self.pids_to_end if process_exists(pid)]
        self.assertEqual(left, [], "processes of the session still exist (or were never reaped)")

    def fake_binary(self):
        path = self.root / "fake-binary"
        path.write_text(_FAKE_APP.format(python=sys.executable))
        path.chmod(0o755)
        return path

    def read_report(self):
        line = self.wait_until(lambda: self.app_output()[0].partition("\n")[0], message="the fake app's report")
        return json.loads(line)

    def test_each_test_has_its_own_network_where_the_service_answers(self):
        if self.private_network:
            self.assertNotIn(self.network_namespace, _seen_namespaces)
            self.assertNotEqual(self.network_namespace, ORIGINAL_NETWORK_NAMESPACE)
        _seen_namespaces[self.network_namespace] = open("/proc/self/ns/net")

        status, headers, body = self.service_get("/?p=mac&n=BrumeloCloud")
        self.assertEqual(status, 200)
        self.assertIn(b"<title>Brumelo Cloud demo service</title>", body)
        self.assertIn(b"<code>BrumeloCloud</code>", body)
        request = self.wait_request("/")[0]
        self.assertEqual(request["query"], "p=mac&n=BrumeloCloud")
        self.assertEqual(request["requestline"], "GET /?p=mac&n=BrumeloCloud HTTP/1.1")
        self.assertEqual(self.service_url("/dl/pdf/print.pdf"), "http://127.0.0.1:%d/dl/pdf/print.pdf" % self.service_port)

    def test_a_second_test_gets_a_fresh_network_and_service(self):
        # Same checks in another test: its setUp could bind the port again only because the
        # earlier test's service ended or lives in another namespace.
        self.test_each_test_has_its_own_network_where_the_service_answers()
        self.assertEqual(len(self.service_requests()), 1)

    def test_display_windows_screenshots_and_keys(self):
        info = self.x11("xdpyinfo").stdout
        self.assertIn("dimensions:    1920x1080 pixels", info)

        # An X client of known colour stands in for a window of the app.
        message = self.spawn(
            "xmessage",
            ["xmessage", "-xrm", "*background: #ff8000", "-buttons", "okay:7", "-default", "okay", "harness check"],
        )
        self.pids_to_end.append(message.pid)
        window = self.wait_window(name="^xmessage$")
        geometry = self.window_geometry(window)
        self.assertTrue(geometry.mapped)
        self.assertGreater(geometry.width, 20)
        self.assertGreater(geometry.height, 20)
        self.assertEqual(self.window_name(window), "xmessage")
        self.assertIn('"xmessage"', self.window_property(window, "WM_CLASS"))

        screen = self.screenshot(name="xmessage")
        self.assertEqual((screen.width, screen.height), (1920, 1080))
        inside = (geometry.x + geometry.width // 2, geometry.y + geometry.height - 3)
        self.assertEqual(screen.pixel(*inside), (0xFF, 0x80, 0x00))
        outside = (geometry.x + geometry.width + 40, geometry.y + geometry.height + 40)
        self.assertNotEqual(screen.pixel(*outside), (0xFF, 0x80, 0x00))
        self.assertEqual(self.screenshot(window).pixel(geometry.width // 2, geometry.height - 3), (0xFF, 0x80, 0x00))

        # Return presses the default button, which ends xmessage with that button's status.
        self.key(window, "Return")
        self.assertEqual(message.wait(10), 7)
        self.wait_no_window(name="^xmessage$")

    def test_fake_openers_record_each_call_exactly(self):
        self.assertEqual(self.env["PATH"].split(os.pathsep)[0], str(self.opener_dir))
        arguments = [
            "/tmp/Brumelo Cloud.app/Contents/Resources/StartUp/report.pdf",
            "https://api.whatsapp.com/send?phone=1&text=a%20b#frag",
            "quote\" single' dollar$HOME back`tick` backslash\\ end",
            "line\nbreak",
            "descarga-ñandú-東京.pdf",
            "",
            " leading and trailing blanks ",
        ]
        # The one in use, and the stand-in for a tree without it: both keep the same record.
        openers = {"in use": self.opener_dir, "placeholder": write_placeholder_opener(self.root / "placeholder")}
        for name, folder in openers.items():
            with self.subTest(name):
                record = self.root / ("record-" + name.replace(" ", "-"))
                env = dict(self.env, PATH=str(folder) + os.pathsep + self.env["PATH"], FAKE_OPENER_RECORD=str(record))
                for argument in arguments:
                    # The app hands each text to the shell as one quoted word, as here.
                    subprocess.run(["sh", "-c", 'xdg-open "$1"', "sh", argument], env=env, check=True, timeout=30)
                subprocess.run(["sh", "-c", "xdg-open one two"], env=env, check=True, timeout=30)
                subprocess.run(["sh", "-c", "xdg-open"], env=env, check=True, timeout=30)
                calls = parse_opener_record(record.read_bytes())
                self.assertEqual(calls, [[a.encode("utf-8")] for a in arguments] + [[b"one", b"two"], []])
        # The session's own record is the one that the helpers read.
        subprocess.run(["sh", "-c", 'xdg-open "$1"', "sh", "é x"], env=self.env, check=True, timeout=30)
        self.assertEqual(self.wait_opener_calls(1), [["é x"]])
        self.assertEqual(self.opener_calls_raw(), [["é x".encode("utf-8")]])

    def test_app_starts_from_a_bundle_with_the_session_environment(self):
        bundle = self.make_bundle(
            bundle="Brumelo.apps/Brumelo Cloud.app",
            binary=self.fake_binary(),
            startup_files={"welcome.txt": "hello", "sub/data.bin": b"\x00\x01"},
            macos_startup_files={"macos.txt": "mac"},
        )
        self.assertEqual(bundle.executable, self.root / "Applications/Brumelo.apps/Brumelo Cloud.app/Contents/MacOS/BrumeloCloud")
        self.assertFalse(bundle.executable.is_symlink())
        self.assertTrue(os.access(bundle.executable, os.X_OK))
        self.assertEqual((bundle.download_dir / "welcome.txt").read_text(), "hello")
        self.assertEqual((bundle.download_dir / "sub" / "data.bin").read_bytes(), b"\x00\x01")
        self.assertEqual((bundle.macos_startup_dir / "macos.txt").read_text(), "mac")
        self.assertEqual(bundle.download_dir, bundle.root / "Contents/Resources/StartUp")

        self.start_app(bundle)
        self.assertEqual(self.wait_app_exit(), 3)
        report = self.read_report()
        self.pids_to_end.append(report["child"])
        self.assertEqual(report["argv0"], str(bundle.executable))
        env = report["env"]
        expected = {
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "NO_AT_BRIDGE": "1",
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
            "LANG": "C.UTF-8",
            "DISPLAY": self.display,
            "FAKE_OPENER_RECORD": str(self.opener_record),
        }
        self.assertEqual({k: env.get(k) for k in expected}, expected)
        self.assertEqual(os.stat(env["XDG_RUNTIME_DIR"]).st_mode & 0o777, 0o700)
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
            self.assertTrue(Path(env[key]).is_dir(), key)
        self.assertFalse([k for k in env if k.lower().endswith("_proxy")])
        # The app chooses its display itself; no desktop of the machine's carries over.
        self.assertFalse({"GDK_BACKEND", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"} & set(env))
        self.assertEqual(self.app_output()[1], "a line on standard error\n")
        # The child that the app left behind is still running until the session ends it.
        self.assertTrue(process_exists(report["child"]))

    def test_a_running_app_is_ended_with_the_session(self):
        self.start_app(self.make_bundle(binary=self.fake_binary()), env={"FAKE_APP_STAY": "1"})
        report = self.read_report()
        self.pids_to_end += [report["pid"], report["child"]]
        self.assertEqual(report["pid"], self.app.pid)
        self.assertIsNone(self.app.poll())

    def test_an_app_ended_by_a_signal_reports_it(self):
        self.start_app(self.make_bundle(binary=self.fake_binary()), env={"FAKE_APP_STAY": "1"})
        report = self.read_report()
        self.pids_to_end.append(report["child"])
        os.kill(self.app.pid, signal.SIGKILL)
        self.assertEqual(self.wait_app_exit(), -signal.SIGKILL)

    def test_waits_are_bounded_and_say_what_they_waited_for(self):
        with self.assertRaisesRegex(AssertionError, r"waited 0.2 s for .*never.txt"):
            self.wait_file(self.root / "never.txt", timeout=0.2)
        with self.assertRaisesRegex(AssertionError, r"waited 0.2 s for 1 call\(s\) of the opener"):
            self.wait_opener_calls(1, timeout=0.2)
        with self.assertRaisesRegex(AssertionError, r"waited 0.2 s for 1 request\(s\) for /nothing"):
            self.wait_request("/nothing", timeout=0.2)
        path = self.root / "file.bin"
        path.write_bytes(b"old")
        with self.assertRaises(AssertionError):
            self.wait_file(path, content=b"new", timeout=0.2)
        path.write_bytes(b"new")
        self.assertEqual(self.wait_file(path, content=b"new"), b"new")


class HarnessWindowManagerTest(E2ETestCase):
    window_manager = True

    def test_openbox_manages_the_display(self):
        names = [name for name, _ in self._started]
        self.assertEqual(names, ["xvfb", "openbox", "service"])
        check = self.x11("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout
        self.assertIn("window id #", check)
        # A managed window gets a frame: its client area no longer starts at the screen's corner.
        self.spawn("xmessage", ["xmessage", "managed"])
        window = self.wait_window(name="^xmessage$")
        self.wait_until(lambda: self.window_property(window, "_NET_FRAME_EXTENTS"), message="a frame")


class HarnessWaylandTest(E2ETestCase):
    window_manager = True
    wayland = True

    def test_a_wayland_compositor_runs_beside_the_x_display(self):
        names = [name for name, _ in self._started]
        self.assertEqual(names, ["xvfb", "openbox", "weston", "service"])
        self.assertTrue(self.env["DISPLAY"])
        self.assertNotIn("GDK_BACKEND", self.env)
        runtime = Path(self.env["XDG_RUNTIME_DIR"])
        self.assertEqual(runtime.stat().st_mode & 0o777, 0o700)
        self.assertTrue((runtime / self.env["WAYLAND_DISPLAY"]).is_socket())
        # A client of the session reaches the compositor and sees a desktop shell's globals.
        info = subprocess.run(["weston-info"], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(info.returncode, 0, info.stderr)
        for interface in ("wl_compositor", "wl_shm", "xdg_wm_base"):
            self.assertIn("interface: '%s'" % interface, info.stdout)


class HarnessRealOpenerTest(E2ETestCase):
    real_opener = True

    def test_the_systems_opener_is_the_one_on_path(self):
        self.assertNotIn(str(self.opener_dir), self.env["PATH"].split(os.pathsep))
        found = subprocess.run(["sh", "-c", "command -v xdg-open"], env=self.env, capture_output=True, text=True)
        self.assertEqual(os.path.realpath(found.stdout.strip()), "/usr/bin/xdg-open")


class PngReadingTest(unittest.TestCase):
    """Screenshots are read by the harness's own PNG decoder: every row filter must undo right."""

    @staticmethod
    def encode(rows, width, channels, colour_type):
        def paeth(a, b, c):
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            return a if pa <= pb and pa <= pc else (b if pb <= pc else c)

        stride = width * channels
        raw, previous = b"", bytes(stride)
        for y, row in enumerate(rows):
            kind = y % 5
            out = bytearray()
            for i in range(stride):
                left = row[i - channels] if i >= channels else 0
                corner = previous[i - channels] if i >= channels else 0
                predictor = [0, left, previous[i], (left + previous[i]) // 2, paeth(left, previous[i], corner)][kind]
                out.append((row[i] - predictor) & 0xFF)
            raw += bytes([kind]) + bytes(out)
            previous = row

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", width, len(rows), 8, colour_type, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")

    def test_every_filter_and_colour_type_decodes_to_the_pixels(self):
        width, height = 7, 11
        rgb = [bytes((x * 37 + y * 11) & 0xFF if c == 0 else (x * y * 5 + c * 90) & 0xFF for x in range(width) for c in range(3))
               for y in range(height)]
        rgba = [bytes(b for x in range(width) for b in row[3 * x : 3 * x + 3] + bytes([200])) for row in rgb]
        grey = [bytes(row[0::3]) for row in rgb]
        grey_as_rgb = [bytes(g for g in row for _ in range(3)) for row in grey]
        for name, rows, channels, colour_type, expected in (
            ("RGB", rgb, 3, 2, rgb),
            ("RGBA", rgba, 4, 6, rgb),
            ("grey", grey, 1, 0, grey_as_rgb),
        ):
            with self.subTest(name):
                self.assertEqual(_read_png_rgb(self.encode(rows, width, channels, colour_type)), (width, height, expected))


@unittest.skipUnless(os.environ.get("BRUMELO_BINARY"), "BRUMELO_BINARY is not set")
class PageCommandTest(E2ETestCase):
    """The pages of the service, shown in the app, take the test's commands: a location change, a
    link click and an iframe, also after the page has been replaced by another."""

    def test_commands_are_run_by_whatever_service_page_is_shown(self):
        self.start_app()
        self.assertEqual(self.wait_request("/")[0]["query"], "p=mac&n=BrumeloCloud")
        steps = [
            (self.navigate, "/dl/html/first.html"),
            (self.click_link, "/dl/html/second.html"),
            (self.open_in_iframe, "/dl/html/framed.html"),
            (self.navigate, "/page/link?href=/dl/html/third.html"),
            (self.click_link, "/dl/html/fourth.html"),
        ]
        for command, target in steps:
            command(target)
            path = target.partition("?")[0]
            self.wait_request(path)
        referers = {r["path"]: r["referer"] for r in self.service_requests()}
        self.assertEqual(referers["/dl/html/framed.html"], self.service_url("/dl/html/second.html"))
        self.assertEqual(referers["/dl/html/fourth.html"], self.service_url("/page/link?href=/dl/html/third.html"))
        self.assertIsNone(self.app.poll())


class HarnessServiceArgumentsTest(E2ETestCase):
    service_arguments = ("--beacon",)

    def test_the_service_gets_the_class_arguments(self):
        self.assertIn(b"/bench/loaded", self.service_get("/?p=mac&n=BrumeloCloud")[2])


if __name__ == "__main__":
    unittest.main()
