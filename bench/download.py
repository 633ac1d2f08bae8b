#!/usr/bin/env python3
"""A large download through the app's browser extension beside `curl -o file`, and the app's memory.

Both fetch the service's /big/<bytes>/bench.bin over loopback into a file on the same disk: the
app into its bundle's download folder (through its temporary file), curl into the session folder
beside it. The app's time runs from the navigation command (the page sets its location to the
URL through the service's command channel) until bench.bin is complete at its final path; the
time until the app hands it to the (fake) opener is shown too, as the sign that the download was
dispatched. curl's time runs from its spawn to its exit. Both files are checked against what the
service sent (CRC-32), outside the times.

The app's memory is the PSS and the private dirty memory (see session.memory_kib) of its process
tree, sampled every 15 ms: "before" is the peak over --idle-ms with the start page shown, once
the memory has settled (its private dirty part stayed within 2 MiB for that long), and "during"
the peak from the navigation command until the opener call. It should stay flat, whatever the
file's size.

Every run has a session of its own (private network, Xvfb, HOME, service); which of the two goes
first alternates from run to run, and dirty pages are written out (sync) before each transfer so
that neither pays for the other's writes. A benchmark, not a test: it asserts nothing about the
numbers. The app: $BRUMELO_BINARY, else build/test/app/BrumeloCloud.
"""

import argparse
import os
import subprocess
import sys
import threading
import time
import zlib

import session
from session import DIRTY, PSS, BenchFailed, MemorySampler, median, mib, print_table, progress, ratio

NAME = "bench.bin"
POLL = 0.002  # seconds between two looks at the app's download folder
CHUNK = 1 << 20
STEADY_KIB = 2048  # memory that moves less than this over --idle-ms counts as settled
STEADY_TIMEOUT = 20.0


def expected_crc(size):
    return _crc_of(session.harness.testservice.big_chunks(size, CHUNK))


def file_crc(path):
    def chunks():
        with open(path, "rb") as f:
            while True:
                piece = f.read(CHUNK)
                if not piece:
                    return
                yield piece

    return _crc_of(chunks())


def _crc_of(chunks):
    crc = 0
    for piece in chunks:
        crc = zlib.crc32(piece, crc)
    return crc


def _size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return None


def wait_steady(sampler, window, timeout=STEADY_TIMEOUT):
    """Waits until the sampled private dirty memory has kept within STEADY_KIB for `window`
    seconds (a page that has just loaded goes on growing for a second or two); when that window
    began. After `timeout`, the last window all the same. Not the PSS: it moves with other
    processes on the machine too."""
    started = time.time()
    while True:
        time.sleep(window / 4)
        now = time.time()
        recent = [sample[DIRTY] for sample in sampler.samples if sample[0] >= now - window]
        if now - started >= window and max(recent) - min(recent) <= STEADY_KIB:
            return now - window
        if now - started > timeout:
            progress("the app's memory did not settle within %.0f s: measuring from there" % timeout)
            return now - window


def transfer_timeout(size):
    # Generous: a bound for a transfer that stalls, not a limit on a slow disk.
    return 60.0 + size / (20 << 20)


def time_curl(s, size):
    out = s.root / "curl" / NAME
    out.parent.mkdir()
    argv = ["curl", "-sS", "--fail", "--noproxy", "*", "-o", str(out), s.service_url("/big/%d/%s" % (size, NAME))]
    os.sync()
    started = time.time()
    process = s.spawn("curl", argv)
    try:
        status = process.wait(transfer_timeout(size))
    except subprocess.TimeoutExpired:
        raise BenchFailed("curl did not finish within %.0f s" % transfer_timeout(size))
    elapsed = time.time() - started
    if status != 0:
        raise BenchFailed("curl failed (%d): %s" % (status, s.log_text("curl")))
    return elapsed, out


def time_app(s, app, bundle, size, idle):
    """Seconds to the saved file and to the opener call, memory before and during (dicts of
    PSS and private dirty in KiB), and the file."""
    target = bundle.download_dir / NAME
    url = "/big/%d/%s" % (size, NAME)
    with MemorySampler(app.pid) as sampler:
        quiet_since = wait_steady(sampler, idle)
        quiet_until = time.time()
        failure = []

        def navigate():
            try:
                s.navigate(url)
            except BaseException as error:  # reported by the waiting loop below
                failure.append(error)

        os.sync()
        started = time.time()
        commander = threading.Thread(target=navigate)
        commander.start()
        deadline = started + transfer_timeout(size)

        def wait_for(what, done):
            # Polled closely, the times are not rounded up to the harness's polling interval.
            while not done():
                if failure:
                    raise failure[0]
                if app.poll() is not None:
                    raise BenchFailed("the app ended (status %s):\n%s" % (app.returncode, s.log_text("app")))
                if time.time() > deadline:
                    raise BenchFailed("no %s after %.0f s:\n%s" % (what, deadline - started, s.log_text("app")))
                time.sleep(POLL)
            return time.time()

        saved = wait_for("complete %s" % target, lambda: _size(target) == size)
        opened = wait_for("call of the opener", s.opener_calls_raw)
        calls = s.opener_calls()
        commander.join()
    if calls != [[str(target)]]:
        raise BenchFailed("the opener was called with %r, not once with %s" % (calls, target))
    before = {kind: sampler.peak_kib(kind, since=quiet_since, until=quiet_until) for kind in (PSS, DIRTY)}
    during = {kind: sampler.peak_kib(kind, since=started) for kind in (PSS, DIRTY)}
    return saved - started, opened - started, before, during, target


def measure(binary, size, idle, curl_first, crc):
    def body(s):
        bundle = s.make_bundle(binary=binary)
        app = s.start_app(bundle)
        s.wait_beacon()
        if curl_first:
            curl_s, curl_file = time_curl(s, size)
        app_s, opener_s, before, during, app_file = time_app(s, app, bundle, size, idle)
        if not curl_first:
            curl_s, curl_file = time_curl(s, size)
        for who, path in (("the app", app_file), ("curl", curl_file)):
            if file_crc(path) != crc:
                raise BenchFailed("%s saved other bytes than the service sent (%s)" % (who, path))
            path.unlink()
        result = {"curl": curl_s, "app": app_s, "opener": opener_s}
        for kind, name in ((PSS, "pss"), (DIRTY, "dirty")):
            result[name + " before"] = before[kind]
            result[name + " during"] = during[kind]
            result[name + " growth"] = during[kind] - before[kind]
        return result

    return session.in_session(body)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bytes", type=int, default=1 << 30, help="size of the download (default 1 GiB)")
    parser.add_argument("--runs", type=int, default=3, help="measurements of each (default %(default)s)")
    parser.add_argument(
        "--idle-ms",
        type=int,
        default=1000,
        help="how long the app's memory must stay settled before the download; its peak then is "
        "the memory before (default %(default)s)",
    )
    args = parser.parse_args(argv)
    if args.runs < 1 or args.bytes < 1:
        parser.error("--runs and --bytes must be at least 1")
    if args.idle_ms < 100:
        parser.error("--idle-ms must be at least 100")
    binary = session.check_binary()
    crc = expected_crc(args.bytes)

    results = []
    for run in range(args.runs):
        try:
            r = measure(binary, args.bytes, args.idle_ms / 1000.0, run % 2 == 1, crc)
        except BenchFailed as failure:
            progress("run %d/%d: FAILED\n%s" % (run + 1, args.runs, failure))
            continue
        results.append(r)
        progress(
            "run %d/%d: curl %.3f s, app %.3f s (opener %.3f s); app PSS %.1f -> %.1f MiB, private dirty %.1f -> %.1f MiB"
            % (
                run + 1,
                args.runs,
                r["curl"],
                r["app"],
                r["opener"],
                mib(r["pss before"]),
                mib(r["pss during"]),
                mib(r["dirty before"]),
                mib(r["dirty during"]),
            )
        )
    if not results:
        print("\nEvery run failed.")
        return 1

    def med(key):
        return median([r[key] for r in results])

    size_mib = args.bytes / (1 << 20)
    print(
        "\nA download of %d bytes (%.1f MiB) over loopback into a file, median of %d run(s)"
        % (args.bytes, size_mib, len(results))
    )
    rows = []
    for label, key in (
        ("curl -o file", "curl"),
        ("app: navigation to the saved file", "app"),
        ("app: navigation to the opener call", "opener"),
    ):
        seconds = med(key)
        rows.append([label, "%.3f" % seconds, "%.0f" % (size_mib / seconds), ratio(seconds, med("curl"))])
    print_table(["", "median s", "MiB/s", "ratio to curl"], rows)

    print("\nThe app's memory (its process tree), median of %d run(s)" % len(results))

    def row(label, key, text="%.1f"):
        return [label] + [text % mib(med(kind + " " + key)) for kind in ("pss", "dirty")]

    largest = [max(r[kind + " growth"] for r in results) for kind in ("pss", "dirty")]
    print_table(
        ["", "PSS MiB", "private dirty MiB"],
        [
            row("before the download (peak while settled)", "before"),
            row("peak during the download", "during"),
            row("growth (median of the runs)", "growth", "%+.1f"),
            ["growth (largest of the runs)"] + ["%+.1f" % mib(kib) for kib in largest],
        ],
    )
    return 0 if len(results) == args.runs else 1


if __name__ == "__main__":
    sys.exit(main())
