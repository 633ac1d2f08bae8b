#!/usr/bin/env python3
"""Start to the first finished page, and peak memory, of the app beside surf and Chromium --app.

Each browser opens the same page, the service's start page at <origin>/?p=mac&n=BrumeloCloud,
the address that the app opens from a bundle named BrumeloCloud.app. The page is finished when
its load event has sent GET /bench/loaded to the service, which logs the arrival time; the time
measured runs from just before the process is spawned to that arrival. Peak memory is the
largest sum of PSS over the process tree (the browser and every process below it), sampled
every 15 ms from the start until --settle-ms (3 s) after the page has finished; the largest sum
of private dirty memory is shown beside it (see session.memory_kib for why both).

Every measurement has a session of its own (private network, Xvfb, HOME, service); the peers take
turns within each run, the first one changing from run to run. Prints medians and the ratios
app/peer. A benchmark, not a test: it asserts nothing about the numbers.

The app: $BRUMELO_BINARY, else build/test/app/BrumeloCloud (tools/run-tests builds it), built for
the origin in $BRUMELO_SERVICE_ORIGIN (default http://127.0.0.1:18080).
"""

import argparse
import os
import shutil
import sys
import time

import session
from session import DIRTY, PSS, BenchFailed, MemorySampler, median, mib, print_table, progress, ratio

# Chromium on a closed network: nothing in the background that would try to reach out.
CHROMIUM_FLAGS = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
    "--no-default-browser-check",
    "--disable-gpu",
    "--password-store=basic",
]


def start_app(s, binary):
    return s.start_app(s.make_bundle(binary=binary))


def start_surf(s, binary):
    return s.spawn("surf", ["surf", s.start_url()])


def start_chromium(s, binary):
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []  # Chromium refuses root otherwise
    profile = s.root / "chromium-profile"
    argv = ["chromium", *sandbox, *CHROMIUM_FLAGS, "--user-data-dir=%s" % profile, "--app=%s" % s.start_url()]
    return s.spawn("chromium", argv)


# name: (what the table calls it, the program that must be installed, how to start it)
PEERS = {
    "app": ("app (BrumeloCloud)", None, start_app),
    "surf": ("surf", "surf", start_surf),
    "chromium": ("chromium --app", "chromium", start_chromium),
}


def measure(start, binary, settle):
    """(milliseconds to the finished page, peak PSS, peak private dirty in KiB) of one start in a fresh session."""

    def body(s):
        before = session.children(os.getpid())
        started = time.time()
        process = start(s, binary)
        with MemorySampler(process.pid, before) as sampler:
            loaded = s.wait_beacon()
            time.sleep(max(0.0, loaded + settle - time.time()))
        if process.poll() is not None:
            raise BenchFailed("the browser ended (status %s) while it was measured" % process.returncode)
        return (loaded - started) * 1000.0, sampler.peak_kib(PSS), sampler.peak_kib(DIRTY)

    return session.in_session(body)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7, help="measurements per peer (default %(default)s)")
    parser.add_argument(
        "--settle-ms",
        type=int,
        default=3000,
        help="how long memory is still sampled after the page has finished (default %(default)s): "
        "browsers go on growing, and some shrink again, for two or three seconds",
    )
    parser.add_argument(
        "--peers",
        default=",".join(PEERS),
        help="which to measure, comma-separated, from %s (default: all)" % ", ".join(PEERS),
    )
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    names = [name.strip() for name in args.peers.split(",") if name.strip()]
    unknown = [name for name in names if name not in PEERS]
    if unknown:
        parser.error("unknown peer(s): %s" % ", ".join(unknown))

    binary = session.check_binary() if "app" in names else None
    for name in list(names):
        program = PEERS[name][1]
        if program and not shutil.which(program):
            progress("%s is not installed (tools/setup.sh installs it): left out" % program)
            names.remove(name)
    if not names:
        sys.exit("nothing to measure")

    results = {name: [] for name in names}
    for run in range(args.runs):
        turn = run % len(names)
        for name in names[turn:] + names[:turn]:
            try:
                measured = measure(PEERS[name][2], binary, args.settle_ms / 1000.0)
            except BenchFailed as failure:
                progress("run %d/%d %s: FAILED\n%s" % (run + 1, args.runs, name, failure))
                continue
            results[name].append(measured)
            ms, pss, dirty = measured
            progress(
                "run %d/%d %-8s %7.0f ms  PSS %6.1f MiB  private dirty %6.1f MiB"
                % (run + 1, args.runs, name, ms, mib(pss), mib(dirty))
            )

    # Each column's median on its own: (ms, PSS, private dirty).
    medians = {name: [median(column) for column in zip(*values)] for name, values in results.items() if values}
    print(
        "\nStart to the first finished page, and peak memory of the process tree, "
        "median of %d run(s)" % args.runs
    )
    app = medians.get("app")
    rows = []
    for name in names:
        label = PEERS[name][0]
        if name not in medians:
            rows.append([label, "failed"] + [""] * 5 + ["0"])
            continue
        ms, pss, dirty = medians[name]
        rows.append(
            [label, "%.0f" % ms, "%.1f" % mib(pss), "%.1f" % mib(dirty)]
            + [ratio(a, b) if app else "-" for a, b in zip(app or (0, 0, 0), (ms, pss, dirty))]
            + ["%d" % len(results[name])]
        )
    header = ["peer", "median ms", "peak PSS MiB", "peak private dirty MiB", "app/peer time", "app/peer PSS", "app/peer dirty"]
    print_table(header + ["runs"], rows)
    return 0 if len(medians) == len(names) else 1


if __name__ == "__main__":
    sys.exit(main())
