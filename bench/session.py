"""What the benchmarks share: an end-to-end session for each measurement, the memory of a
process tree, medians and the printed table.

A session is the end-to-end harness's own (tests/e2e/harness.py): a private network namespace,
Xvfb, a temporary HOME, the test service on the origin's port and the fake opener. A benchmark
runs its body as the one test of a harness case, so setting up and ending everything it started
(and keeping the session folder when something fails) is the harness's work, as in the tests.
The service runs with --beacon: its start page requests /bench/loaded from its load event, so
every browser measured here signals a finished page the same way.
"""

import os
import statistics
import sys
import threading
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
if str(REPO / "tests" / "e2e") not in sys.path:
    sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

SAMPLE_INTERVAL = 0.015  # seconds between two memory samples
BEACON_PATH = "/bench/loaded"
PSS, DIRTY = 1, 2  # which figure of a memory sample


class BenchFailed(Exception):
    """A measurement could not be made; the text says why (with the app's diagnostics)."""


def default_binary():
    return Path(os.environ.get("BRUMELO_BINARY") or REPO / "build" / "test" / "app" / "BrumeloCloud")


def check_binary():
    binary = default_binary()
    if not binary.is_file():
        sys.exit("no application binary at %s: build it (tools/run-tests) or set BRUMELO_BINARY" % binary)
    return binary


class Session(harness.E2ETestCase):
    service_arguments = ("--beacon",)

    def start_url(self, bundle_name="BrumeloCloud"):
        """The address the app starts at, from a bundle named <bundle_name>.app."""
        return self.service_url("/?p=mac&n=" + bundle_name)

    def wait_beacon(self, timeout=60.0):
        """Waits for the start page's load signal; the time.time() at which it reached the service."""
        return self.wait_request(BEACON_PATH, timeout=timeout)[0]["time"]


def in_session(body):
    """Runs body(session) in a fresh session and returns what it returns; BenchFailed if it fails."""
    box = {}

    class Run(Session):
        def runTest(self):
            try:
                box["value"] = body(self)
            except KeyboardInterrupt as interrupt:
                # Returned normally, so that the session's cleanups still end what it started.
                box["interrupt"] = interrupt

    result = unittest.TestResult()
    Run().run(result)
    if "interrupt" in box:
        raise box["interrupt"]
    problems = result.errors + result.failures
    if problems:
        raise BenchFailed(problems[0][1])
    return box["value"]


# -- memory ------------------------------------------------------------------------------------


def children(pid):
    """The child processes of `pid`: each of its threads lists the ones it started."""
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found.extend(int(child) for child in f.read().split())
        except OSError:
            pass  # the thread or process ended meanwhile
    return found


def tree_pids(root):
    """`root` and every process below it."""
    found, pending = [], [root]
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(children(pid))
    return found


def memory_kib(pid):
    """(PSS, private dirty) of one process in KiB; (0, 0) once it has ended.

    PSS (proportional set size) shares each page among the processes that map it, so it moves
    with what else runs on the machine: another WebKit process that maps the same libraries
    lowers it, and raises it again when it ends (USS moves too: a library page that no other
    process maps counts as private). The private dirty pages, what the processes wrote
    themselves (heaps, stacks, their own data), move only with the processes measured: they are
    what would grow if a download were held in memory. Both are shown.
    """
    pss = dirty = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Private_Dirty:"):
                    dirty = int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return pss, dirty


def tree_memory_kib(root):
    """(PSS, private dirty) of `root` and every process below it, in KiB."""
    pss = dirty = 0
    for pid in tree_pids(root):
        p, d = memory_kib(pid)
        pss += p
        dirty += d
    return pss, dirty


class MemorySampler:
    """Samples the PSS of a process tree on a thread of its own until stopped.

    with MemorySampler(pid) as sampler: ...; then sampler.peak_kib() (PSS), peak_kib(DIRTY), or
    peak_kib(since=, until=) for the samples taken in a span of time.time().

    The tree also takes in the processes that it leaves behind: one that detaches itself (as
    Chromium's crash handlers do) is handed to this process, the session's subreaper, and is
    counted while it is a child here that is not in `before` (by default, the children here
    when the sampler is made; take them before starting the process instead when it may detach
    something at once).
    """

    def __init__(self, pid, before=None, interval=SAMPLE_INTERVAL):
        self.pid = pid
        self.interval = interval
        self.samples = []  # (time.time(), PSS KiB, private dirty KiB)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._before = set(children(os.getpid()) if before is None else before)

    def _sample(self):
        roots = [self.pid] + [c for c in children(os.getpid()) if c != self.pid and c not in self._before]
        pss = dirty = 0
        for root in roots:
            p, d = tree_memory_kib(root)
            pss += p
            dirty += d
        self.samples.append((time.time(), pss, dirty))

    def _run(self):
        while True:
            self._sample()
            if self._stop.wait(self.interval):
                self._sample()
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def peak_kib(self, kind=PSS, since=None, until=None):
        values = [
            sample[kind]
            for sample in self.samples
            if (since is None or sample[0] >= since) and (until is None or sample[0] <= until)
        ]
        if not values:
            raise BenchFailed("no memory sample in the span measured")
        return max(values)


# -- results -----------------------------------------------------------------------------------


def median(values):
    return statistics.median(values) if values else float("nan")


def mib(kib):
    return kib / 1024.0


def ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


def print_table(header, rows, out=sys.stdout):
    """Prints rows of cells (strings) in columns: the first left-aligned, the rest right-aligned."""
    table = [header] + rows
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for n, row in enumerate(table):
        cells = [row[0].ljust(widths[0])] + [cell.rjust(width) for cell, width in zip(row[1:], widths[1:])]
        out.write("  ".join(cells).rstrip() + "\n")
        if n == 0:
            out.write("  ".join("-" * width for width in widths) + "\n")
    out.flush()


def progress(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()
