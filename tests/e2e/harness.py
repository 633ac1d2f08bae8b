"""A session of its own for every end-to-end test: network, display, service, opener, app.

Each test (each test method) gets, in setUp:
- a private network namespace: the test process itself leaves its namespace with
  unshare(CLONE_NEWNET) and brings up its own loopback, so everything it starts afterwards
  (Xvfb, the window manager, the service, the app) shares one 127.0.0.1 of its own, and the
  service's fixed port 18080 never collides with another test running in parallel. The next
  test's setUp unshares again; a namespace ends with the last process in it. Where unshare is
  not permitted (not root), tests fall back to a machine-wide lock file (flock), so that tests
  needing the port run one at a time;
- a temporary folder with HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME and
  XDG_RUNTIME_DIR (0700) inside;
- Xvfb on a free display (and openbox when the class sets window_manager = True);
- when the class sets wayland = True, also a headless Wayland compositor (weston) beside Xvfb,
  with WAYLAND_DISPLAY naming it, as on a Wayland desktop that runs XWayland;
- the test service on the origin's port, waited for until it accepts;
- the fake opener first on PATH, recording into self.opener_record; when the class sets
  real_opener = True, the system's xdg-open instead (no desktop variables are ever set, so it
  takes its generic mode).

The test then builds a bundle and starts the app (start_app), and uses the bounded waits below.
Everything started is ended by PID in the cleanups, last started first. The test process makes
itself a child subreaper, so processes orphaned by what it started (WebKit's helpers, for one)
become its children and are ended and reaped too: PID 1 here reaps nothing.

Environment: BRUMELO_BINARY (the built application), BRUMELO_SERVICE_ORIGIN (the origin compiled
into it, default http://127.0.0.1:18080); BRUMELO_E2E_KEEP=1 keeps every test's folder (a failed
test's folder is always kept and its path printed).
"""

import ctypes
import errno
import fcntl
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zlib
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
if str(REPO / "tools") not in sys.path:
    sys.path.insert(0, str(REPO / "tools"))
import testservice  # noqa: E402,F401  (tests take the service's generators from here)

SERVICE_ORIGIN = os.environ.get("BRUMELO_SERVICE_ORIGIN") or "http://127.0.0.1:18080"
APP_CLASS = "BrumeloCloud"  # the WM_CLASS class of the app's windows
FAKE_OPENER_DIR = REPO / "tests" / "e2e" / "fake-opener"
DEFAULT_TIMEOUT = 20.0
POLL_INTERVAL = 0.05
GRACE = 5.0  # how long a process gets to end after SIGTERM before SIGKILL

_CLONE_NEWNET = 0x40000000
_PR_SET_CHILD_SUBREAPER = 36
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1

_PROXY_VARIABLES = ("http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy")
# What the desktop that runs the tests would pass on: its displays, its GDK choice, and the names
# by which xdg-open recognises a desktop. A session has its own display and no desktop.
_OUTER_DESKTOP_VARIABLES = (
    "DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "XDG_SESSION_TYPE", "DESKTOP_SESSION",
    "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
    "LXQT_SESSION_CONFIG", "DESKTOP", "BROWSER",
)
WAYLAND_SOCKET = "wayland-brumelo"


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _enter_private_network():
    """Moves this process into a new network namespace with its loopback up; False if refused."""
    if _libc().unshare(_CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        if err in (errno.EPERM, errno.EACCES, errno.EINVAL, errno.ENOSYS):
            return False
        raise OSError(err, os.strerror(err))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, _SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | _IFF_UP))
    return True


def _network_namespace_id():
    return os.stat("/proc/self/ns/net").st_ino


# The namespace that the test process was started in, before any test left it.
ORIGINAL_NETWORK_NAMESPACE = _network_namespace_id()


def _stat_after_name(pid):
    """The fields of /proc/PID/stat after the command name (state, parent, ...), or []."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return []


def _parent_of(pid):
    fields = _stat_after_name(pid)
    return int(fields[1]) if len(fields) > 1 else None


def process_state(pid):
    """The process's state letter ("R", "S", "Z": ended, not yet reaped, ...), or None when
    there is no such process."""
    fields = _stat_after_name(pid)
    return fields[0].decode() if fields else None


def children_of(pid):
    """The PIDs of the processes whose parent is `pid`."""
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and _parent_of(int(entry)) == pid:
            children.append(int(entry))
    return children


def command_line(pid):
    """The process's arguments as bytes ([] when it is gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def process_exists(pid):
    """True while `pid` is a process that has not been reaped (a zombie counts)."""
    return os.path.exists("/proc/%d" % pid)


@dataclass
class Bundle:
    """An application bundle made for one test."""

    root: Path  # .../BrumeloCloud.app
    executable: Path  # .../BrumeloCloud.app/Contents/MacOS/BrumeloCloud
    download_dir: Path  # .../Contents/Resources/StartUp (may not exist)
    macos_startup_dir: Path  # .../Contents/MacOS/StartUp (may not exist)


@dataclass
class Geometry:
    x: int
    y: int
    width: int
    height: int
    mapped: bool


class Screenshot:
    """An RGB picture of the screen or a window, read from the PNG that ImageMagick wrote."""

    def __init__(self, path):
        self.path = Path(path)
        self.width, self.height, self._rows = _read_png_rgb(self.path.read_bytes())

    def pixel(self, x, y):
        row = self._rows[y]
        return tuple(row[3 * x : 3 * x + 3])


def _read_png_rgb(data):
    """Decodes an 8-bit, non-interlaced PNG (RGB, RGBA or grey) into rows of RGB bytes."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        chunk = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("unsupported PNG: depth %d, colour type %d, interlace %d" % (depth, colour, interlace))
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride if kind else 0):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + predictor) & 0xFF
        previous = line
        if channels == 3:
            rows.append(bytes(line))
        elif channels == 4:
            rows.append(bytes(b for j in range(0, stride, 4) for b in line[j : j + 3]))
        else:
            rows.append(bytes(b for g in line for b in (g, g, g)))
    return width, height, rows


def parse_opener_record(data):
    """The calls in a fake-opener record: a list of argument lists, each argument as bytes.

    One line a call: the argument count, then a blank and the argument's bytes in hex for each.
    """
    calls = []
    for line in data.decode("ascii").split("\n"):
        if not line:
            continue
        count, *fields = line.split(" ")
        if int(count) != len(fields):
            raise ValueError("malformed opener record line: %r" % line)
        calls.append([bytes.fromhex(field) for field in fields])
    return calls


# The same contract as tests/e2e/fake-opener/xdg-open, for a tree that lacks it.
_PLACEHOLDER_OPENER = """#!{python}
import os, sys
record = os.environ.get("FAKE_OPENER_RECORD")
if record:
    args = [os.fsencode(a) for a in sys.argv[1:]]
    line = " ".join([str(len(args))] + [a.hex() for a in args]) + "\\n"
    fd = os.open(record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, line.encode("ascii"))
    os.close(fd)
"""


def write_placeholder_opener(folder):
    """Writes a fake xdg-open with the record format of tests/e2e/fake-opener into `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    script = folder / "xdg-open"
    script.write_text(_PLACEHOLDER_OPENER.format(python=sys.executable))
    script.chmod(0o755)
    return folder


class E2ETestCase(unittest.TestCase):
    """Base class: one private session per test method (see the module's docstring)."""

    window_manager = False  # True: run openbox (keep-above and title bars need one)
    wayland = False  # True: run a headless Wayland compositor beside the X display
    real_opener = False  # True: the system's xdg-open on PATH instead of the fake one
    service_arguments = ()  # more options for tools/testservice.py (the benchmarks add --beacon)
    screen = "1920x1080x24"

    # -- session -------------------------------------------------------------------------------

    def setUp(self):
        super().setUp()
        self._started = []  # (name, Popen), in start order
        self._logs = {}
        self.app = None
        _libc().prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.root = Path(tempfile.mkdtemp(prefix="brumelo-e2e-"))
        self.addCleanup(self._remove_root)
        # Registered before anything is started, so it runs after every process has been ended.
        self.addCleanup(self._end_orphans)

        origin = urllib.parse.urlsplit(SERVICE_ORIGIN)
        if origin.hostname != "127.0.0.1":
            self.fail("the service's origin must be on 127.0.0.1, not %r" % SERVICE_ORIGIN)
        self.service_port = origin.port or 80
        self.private_network = _enter_private_network()
        if not self.private_network:
            self._lock_port()
        self.network_namespace = _network_namespace_id()

        self.home = self.root / "home"
        self.env = self._session_environment()
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
            Path(self.env[key]).mkdir(parents=True, exist_ok=True)
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)

        self._start_display()
        if self.window_manager:
            self._start_window_manager()
        if self.wayland:
            self._start_wayland()
        self._start_service()

    def _session_environment(self):
        env = {k: v for k, v in os.environ.items() if k.lower() not in _PROXY_VARIABLES}
        env.pop("LANGUAGE", None)
        for key in _OUTER_DESKTOP_VARIABLES:
            env.pop(key, None)
        self.opener_record = self.root / "opener-record"
        self.opener_dir = FAKE_OPENER_DIR
        if not (FAKE_OPENER_DIR / "xdg-open").exists():
            self.opener_dir = write_placeholder_opener(self.root / "bin")
        path = os.environ.get("PATH", "/usr/bin:/bin")
        env.update(
            HOME=str(self.home),
            XDG_CONFIG_HOME=str(self.home / ".config"),
            XDG_CACHE_HOME=str(self.home / ".cache"),
            XDG_DATA_HOME=str(self.home / ".local" / "share"),
            XDG_RUNTIME_DIR=str(self.root / "runtime"),
            # Temporary files (a download whose move failed stays in one) end with the session.
            TMPDIR=str(self.root / "tmp"),
            NO_AT_BRIDGE="1",
            DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent",
            LANG="C.UTF-8",
            LC_ALL="C.UTF-8",
            PATH=path if self.real_opener else str(self.opener_dir) + os.pathsep + path,
            FAKE_OPENER_RECORD=str(self.opener_record),
        )
        return env

    def _lock_port(self):
        # No private network: one test at a time may own the service's port on this machine.
        lock = os.open("/tmp/brumelo-e2e-port-%d.lock" % self.service_port, os.O_RDONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, lock)
        self.wait_until(
            lambda: _try_flock(lock),
            timeout=240,
            message="the lock on port %d (another test holds it)" % self.service_port,
        )

    def _start_display(self):
        # Each test has a network of its own, where Xvfb's abstract socket never collides, so
        # -displayfd alone could pick a number that another session on this machine uses (its
        # lock and keymap files in /tmp are shared). Numbers are taken by Xvfb's own lock file,
        # which is atomic: on a collision Xvfb ends at once and the next number is tried.
        first = 200 + (os.getpid() * 7) % 3000
        for number in range(first, first + 200):
            if os.path.exists("/tmp/.X%d-lock" % number):
                continue
            if self._try_display(number):
                self.display = ":%d" % number
                self.env["DISPLAY"] = self.display
                return
        self.fail("no free display number for Xvfb")

    def _try_display(self, number):
        """Starts Xvfb on `number`; True once it accepts clients, False when the number is taken."""
        read_end, write_end = os.pipe()
        try:
            xvfb = self.spawn(
                "xvfb",
                [
                    # -noreset: the server must not reset when the app, its last client, ends,
                    # or the next app of the session may meet a display that is going away.
                    "Xvfb", ":%d" % number, "-noreset", "-displayfd", str(write_end),
                    "-screen", "0", self.screen, "-nolisten", "tcp",
                ],
                pass_fds=(write_end,),
            )
        finally:
            os.close(write_end)
        try:
            ready = b""
            deadline = time.monotonic() + DEFAULT_TIMEOUT
            while not ready.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0:
                    self.fail("Xvfb did not start:\n" + self.log_text("xvfb"))
                if select.select([read_end], [], [], min(left, 0.1))[0]:
                    piece = os.read(read_end, 16)
                    if not piece:
                        break
                    ready += piece
                elif xvfb.poll() is not None:
                    break
        finally:
            os.close(read_end)
        if ready.endswith(b"\n"):
            return True
        xvfb.wait(timeout=DEFAULT_TIMEOUT)
        return False

    def _start_window_manager(self):
        self.spawn("openbox", ["openbox", "--sm-disable"])
        self.wait_until(
            lambda: "window id #" in self.x11("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False).stdout,
            message="openbox to manage the display",
        )

    def _start_wayland(self):
        # The session's own runtime folder (0700) holds the compositor's socket.
        socket_path = Path(self.env["XDG_RUNTIME_DIR"]) / WAYLAND_SOCKET
        weston = self.spawn(
            "weston",
            ["weston", "--backend=headless-backend.so", "--socket=" + WAYLAND_SOCKET, "--idle-time=0", "--no-config"],
        )

        def accepts():
            if weston.poll() is not None:
                self.fail("weston ended (status %s):\n%s" % (weston.returncode, self.log_text("weston")))
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                    client.connect(str(socket_path))
                return True
            except OSError:
                return False

        self.wait_until(accepts, message="weston to accept clients")
        self.env["WAYLAND_DISPLAY"] = WAYLAND_SOCKET

    def _start_service(self):
        self.service_log = self.root / "service-requests.jsonl"
        self.service_log.touch()
        service = self.spawn(
            "service",
            [
                sys.executable,
                str(REPO / "tools" / "testservice.py"),
                "--port",
                str(self.service_port),
                "--log",
                str(self.service_log),
                *self.service_arguments,
            ],
        )

        def accepts():
            if service.poll() is not None:
                self.fail("the test service ended (status %s):\n%s" % (service.returncode, self.log_text("service")))
            try:
                socket.create_connection(("127.0.0.1", self.service_port), timeout=1).close()
                return True
            except OSError:
                return False

        self.wait_until(accepts, message="the test service to accept connections")

    # -- processes -----------------------------------------------------------------------------

    def spawn(self, name, argv, env=None, cwd=None, executable=None, **popen_args):
        """Starts a process in this session (its output goes to files); ended in the cleanups."""
        out = open(self.root / ("%s.out" % name), "wb")
        err = open(self.root / ("%s.err" % name), "wb")
        self._logs[name] = (Path(out.name), Path(err.name))
        try:
            proc = subprocess.Popen(
                argv,
                executable=executable,
                env=dict(self.env, **(env or {})),
                cwd=cwd or self.root,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                **popen_args,
            )
        finally:
            out.close()
            err.close()
        self._started.append((name, proc))
        self.addCleanup(self._end_process, proc)
        return proc

    def log_text(self, name, stream="err", tail=4000):
        """The tail of a started process's standard error ("err") or output ("out")."""
        out, err = self._logs[name]
        path = err if stream == "err" else out
        try:
            data = path.read_bytes()
            return (data[-tail:] if tail else data).decode("utf-8", "replace")
        except OSError:
            return ""

    def _end_process(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(GRACE)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(GRACE)

    def _end_orphans(self):
        # Whatever our processes left behind has been handed to us (we are a subreaper): end it
        # by PID and reap it, until no child is left; a child may leave children of its own.
        me = os.getpid()
        deadline = time.monotonic() + 4 * GRACE
        signalled = {}
        while True:
            children = children_of(me)
            if not children:
                return
            now = time.monotonic()
            if now > deadline:
                self.fail("processes left that would not end: %s" % children)
            for pid in children:
                try:
                    if os.waitpid(pid, os.WNOHANG)[0] == pid:
                        continue
                except ChildProcessError:
                    continue
                sent = signalled.get(pid)
                try:
                    if sent is None:
                        os.kill(pid, signal.SIGTERM)
                        signalled[pid] = now
                    elif now - sent > GRACE:
                        os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(POLL_INTERVAL)

    def _remove_root(self):
        if self._failed() or os.environ.get("BRUMELO_E2E_KEEP"):
            sys.stderr.write("\n[e2e] kept the session folder %s\n" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def _failed(self):
        # unittest has reported the test's failures to its result by the time cleanups run.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        reported = getattr(result, "failures", []) + getattr(result, "errors", [])
        return any(getattr(test, "test_case", test) is self for test, _ in reported)

    # -- the application -----------------------------------------------------------------------

    def make_bundle(
        self,
        bundle="BrumeloCloud.app",
        parent=None,
        executable="BrumeloCloud",
        startup_files=None,
        macos_startup_files=None,
        with_startup=True,
        binary=None,
    ):
        """Makes <parent>/<bundle>/Contents/MacOS/<executable>, a copy of the app's binary.

        `bundle` may hold folders ("Brumelo.apps/BrumeloCloud.app"). With `with_startup` the
        download folder Contents/Resources/StartUp/ exists; `startup_files` and
        `macos_startup_files` ({relative path: bytes or text}) fill it and Contents/MacOS/StartUp/.
        A copy, not a symlink: the app derives its paths from the path it was started by, and a
        symlink would point /proc/self/exe elsewhere.
        """
        binary = Path(binary or os.environ.get("BRUMELO_BINARY") or "")
        if not binary.is_file():
            self.fail("no application binary: set BRUMELO_BINARY (now %r)" % str(binary))
        root = Path(parent or self.root / "Applications") / bundle
        macos = root / "Contents" / "MacOS"
        macos.mkdir(parents=True, exist_ok=True)
        target = macos / executable
        shutil.copy2(binary, target)
        made = Bundle(
            root=root,
            executable=target,
            download_dir=root / "Contents" / "Resources" / "StartUp",
            macos_startup_dir=macos / "StartUp",
        )
        if with_startup or startup_files:
            made.download_dir.mkdir(parents=True, exist_ok=True)
        _write_files(made.download_dir, startup_files)
        _write_files(made.macos_startup_dir, macos_startup_files)
        return made

    def start_app(self, bundle=None, argv0=None, cwd=None, env=None):
        """Starts the app from `bundle` (a default one when None); argv[0] is the bundle path."""
        bundle = bundle or self.make_bundle()
        self.bundle = bundle
        self.app = self.spawn(
            "app",
            [argv0 or str(bundle.executable)],
            executable=str(bundle.executable),
            cwd=cwd,
            env=env,
        )
        return self.app

    def wait_app_exit(self, timeout=DEFAULT_TIMEOUT):
        """The app's exit status (negative: the signal that ended it)."""
        try:
            return self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the app did not end within %s s%s" % (timeout, self._diagnostics()))

    def app_output(self):
        """(standard output, standard error) of the app so far, as text."""
        return self.log_text("app", "out", tail=None), self.log_text("app", "err", tail=None)

    def _diagnostics(self):
        if "app" not in self._logs:
            return ""
        state = "running" if self.app.poll() is None else "ended with %s" % self.app.returncode
        return "\n--- the app (%s), standard error:\n%s" % (state, self.log_text("app"))

    # -- waiting -------------------------------------------------------------------------------

    def wait_until(self, predicate, timeout=DEFAULT_TIMEOUT, message="the condition"):
        """Polls `predicate` until it returns something true, which is returned; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            result = predicate()
            if result:
                return result
            if time.monotonic() > deadline:
                self.fail("waited %s s for %s%s" % (timeout, message, self._diagnostics()))
            time.sleep(POLL_INTERVAL)

    def wait_file(self, path, content=None, timeout=DEFAULT_TIMEOUT):
        """Waits until a file is at `path` (holding exactly `content` when given); its bytes."""
        path = Path(path)

        def ready():
            try:
                data = path.read_bytes()
            except (FileNotFoundError, IsADirectoryError):
                return None
            return (data,) if content is None or data == content else None

        what = "%s%s" % (path, "" if content is None else " with the expected %d bytes" % len(content))
        return self.wait_until(ready, timeout, what)[0]

    # -- the opener ----------------------------------------------------------------------------

    def opener_calls_raw(self):
        """Every call of the fake opener so far: a list of argument lists of bytes."""
        try:
            return parse_opener_record(self.opener_record.read_bytes())
        except FileNotFoundError:
            return []

    def opener_calls(self):
        """Every call of the fake opener so far, arguments decoded from UTF-8."""
        return [[os.fsdecode(arg) for arg in call] for call in self.opener_calls_raw()]

    def wait_opener_calls(self, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits until the opener has been called at least `count` times; all calls so far."""
        self.wait_until(lambda: len(self.opener_calls_raw()) >= count, timeout, "%d call(s) of the opener" % count)
        return self.opener_calls()

    # -- the service ---------------------------------------------------------------------------

    def service_url(self, path):
        return SERVICE_ORIGIN.rstrip("/") + path

    def service_requests(self):
        """Every request that reached the service so far (dicts; see tools/testservice.py)."""
        text = self.service_log.read_text(encoding="utf-8")
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def wait_request(self, path=None, predicate=None, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits until `count` requests for `path` (and matching `predicate`) arrived; those requests."""

        def matching():
            found = [
                r
                for r in self.service_requests()
                if (path is None or r["path"] == path) and (predicate is None or predicate(r))
            ]
            return found if len(found) >= count else None

        return self.wait_until(matching, timeout, "%d request(s) for %s" % (count, path or "the service"))

    def service_get(self, target, method="GET"):
        """(status, headers, body) of one request to the service, straight, without any proxy."""
        connection = http.client.HTTPConnection("127.0.0.1", self.service_port, timeout=DEFAULT_TIMEOUT)
        try:
            connection.request(method, target)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def _control_post(self, path, payload):
        connection = http.client.HTTPConnection("127.0.0.1", self.service_port, timeout=DEFAULT_TIMEOUT)
        try:
            connection.request("POST", path, json.dumps(payload), {"Content-Type": "application/json"})
            response = connection.getresponse()
            reply = response.read()
            if response.status not in (200, 204):
                self.fail("the service refused %s: %s" % (path, reply.decode("utf-8", "replace")))
            return reply
        finally:
            connection.close()

    def hold_path(self, path):
        """Every later GET of `path` (query aside) waits in the service until release_path(path)."""
        self._control_post("/_control/hold", {"path": path})

    def release_path(self, path):
        """Lets the held GETs of `path` be answered, and ends the hold."""
        self._control_post("/_control/release", {"path": path})

    def page_command(self, action, url, timeout=DEFAULT_TIMEOUT, page=None):
        """Has the page shown in the app run `action` ("navigate", "link", "iframe") on `url`;
        with `page` (relative URLs are the service's), only the page at that address, so that a
        page still being left cannot take it.

        Returns once the page has taken the command; what follows is for the test to wait for.
        """
        connection = http.client.HTTPConnection("127.0.0.1", self.service_port, timeout=DEFAULT_TIMEOUT)
        try:
            body = {"action": action, "url": url}
            if page:
                body["page"] = page if "://" in page else self.service_url(page)
            body = json.dumps(body)
            connection.request("POST", "/_control/command", body, {"Content-Type": "application/json"})
            response = connection.getresponse()
            reply = response.read()
            if response.status != 200:
                self.fail("the service refused the command: %s" % reply.decode("utf-8", "replace"))
            command_id = json.loads(reply)["id"]
        finally:
            connection.close()

        def taken():
            status, _, data = self.service_get("/_control/status/%d" % command_id)
            return status == 200 and json.loads(data)["state"] == "done"

        self.wait_until(taken, timeout, "the page to take the command %s %s" % (action, url))

    def navigate(self, url, timeout=DEFAULT_TIMEOUT):
        """The page sets its location to `url` (relative URLs are the service's)."""
        self.page_command("navigate", url, timeout)

    def click_link(self, url, timeout=DEFAULT_TIMEOUT, page=None):
        """The page (with `page`, the one at that address) makes a link to `url` and clicks it."""
        self.page_command("link", url, timeout, page)

    def open_in_iframe(self, url, timeout=DEFAULT_TIMEOUT):
        """The page adds an iframe that loads `url`."""
        self.page_command("iframe", url, timeout)

    # -- the display ---------------------------------------------------------------------------

    def x11(self, *argv, check=True, timeout=10):
        """Runs an X client (xdotool, xprop, xwininfo, ...) on this session's display."""
        try:
            result = subprocess.run(
                argv, env=self.env, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL
            )
        except subprocess.TimeoutExpired:
            self.fail("%s did not finish within %s s" % (" ".join(argv), timeout))
        if check and result.returncode != 0:
            self.fail("%s failed (%d): %s" % (" ".join(argv), result.returncode, result.stderr))
        return result

    def find_windows(self, name=None, class_=None, visible=True):
        """Ids of the windows whose title (regex `name`) and WM_CLASS class (regex `class_`) match."""
        if name is None and class_ is None:
            raise ValueError("give a name or a class")
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else [])
        argv += ["--name", name] if name is not None else ["--class", class_]
        found = [int(w) for w in self.x11(*argv, check=False).stdout.split()]
        if name is not None and class_ is not None:
            found = [w for w in found if re.search(class_, self.window_property(w, "WM_CLASS"))]
        return found

    def wait_window(self, name=None, class_=None, visible=True, timeout=DEFAULT_TIMEOUT):
        """Waits for a window (see find_windows) and returns its id."""
        what = "a%s window named %r class %r" % (" visible" if visible else "", name, class_)
        return self.wait_until(lambda: self.find_windows(name, class_, visible), timeout, what)[0]

    def chooser(self):
        """The app's save dialog, once it is on screen."""

        def find():
            return [
                w
                for w in self.find_windows(class_=APP_CLASS)
                if "GtkFileChooserDialog" in self.window_property(w, "WM_WINDOW_ROLE")
            ]

        return self.wait_until(find, message="the save dialog")[0]

    def wait_chooser_closed(self, chooser):
        self.wait_until(lambda: chooser not in self.find_windows(class_=APP_CLASS), message="the save dialog to close")

    def wait_no_window(self, name=None, class_=None, timeout=DEFAULT_TIMEOUT):
        """Waits until no visible window matches."""
        self.wait_until(
            lambda: not self.find_windows(name, class_), timeout, "no window named %r class %r" % (name, class_)
        )

    def window_geometry(self, window):
        """Where the window's own area lies on the screen, and whether it is mapped."""
        out = self.x11("xwininfo", "-id", str(window)).stdout
        fields = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            fields[key] = value.strip()
        return Geometry(
            x=int(fields["Absolute upper-left X"]),
            y=int(fields["Absolute upper-left Y"]),
            width=int(fields["Width"]),
            height=int(fields["Height"]),
            mapped=fields.get("Map State") == "IsViewable",
        )

    def window_name(self, window):
        return self.x11("xdotool", "getwindowname", str(window)).stdout.rstrip("\n")

    def window_property(self, window, name):
        """The text that xprop gives for one property of the window ("" when unset)."""
        result = self.x11("xprop", "-id", str(window), name, check=False)
        return result.stdout if result.returncode == 0 else ""

    def screenshot(self, window="root", name=None):
        """Takes a picture of the whole screen (or of one window) into the session folder."""
        shots = self.root / "screenshots"
        shots.mkdir(exist_ok=True)
        path = shots / ("%s.png" % (name or "shot-%d" % len(list(shots.iterdir()))))
        # Unfiltered rows: decoding them here takes no per-byte work.
        self.x11(
            "import", "-window", str(window), "-depth", "8", "-define", "png:compression-filter=0",
            "-quality", "10", "PNG24:%s" % path, timeout=30,
        )
        return Screenshot(path)

    def focus(self, window):
        # Without a window manager no window has focus until it is given one.
        self.x11("xdotool", "windowfocus", "--sync", str(window))

    def key(self, window, *keys):
        """Focuses the window and sends key strokes (xdotool names: "Return", "ctrl+a", ...)."""
        self.focus(window)
        self.x11("xdotool", "key", "--clearmodifiers", *keys)

    def type_text(self, window, text):
        """Focuses the window and types `text`."""
        self.focus(window)
        self.x11("xdotool", "type", "--clearmodifiers", "--delay", "15", text, timeout=60)

    def click(self, x, y, button=1):
        """Moves the pointer to screen point (x, y) and clicks there."""
        self.x11("xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button))

    def close_window(self, window):
        """Asks the window manager to close the window, as its close button does: a
        _NET_CLOSE_WINDOW message to the root window, which the manager turns into a
        WM_DELETE_WINDOW for the window. Needs window_manager = True. (xdotool windowclose
        destroys the window instead, which no user does.)"""
        _send_net_close_window(self.display, window)


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def _send_net_close_window(display_name, window):
    """Sends _NET_CLOSE_WINDOW for `window` to the root window of `display_name` (EWMH)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise OSError("cannot open display %s" % display_name)
    try:
        event = _XEvent()
        message = event.xclient
        message.type = 33  # ClientMessage
        message.send_event = 1
        message.window = window
        message.message_type = x11.XInternAtom(display, b"_NET_CLOSE_WINDOW", 0)
        message.format = 32
        message.data[0] = 0  # CurrentTime
        message.data[1] = 2  # from a pager or taskbar: the user's own request
        substructure = (1 << 19) | (1 << 20)  # SubstructureNotifyMask | SubstructureRedirectMask
        x11.XSendEvent(display, x11.XDefaultRootWindow(display), 0, substructure, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def _try_flock(lock):
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def _write_files(folder, files):
    for relative, content in (files or {}).items():
        path = folder / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
