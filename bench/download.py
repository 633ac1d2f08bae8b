#!/usr/bin/env python3
"""A large download through the app's browser extension beside `curl -o file`, and the app's memory.

Both fetch the service's /big/<bytes>/bench.bin over loopback into a file on the same disk: the
app into its bundle's download folder (through its temporary file), curl into the session folder
beside it. The app's time runs from the navigation command (the page sets its location to the
URL through the service's command channel) until bench.bin is complete at its final path; the
time until the app hands it to the (fake) opener is shown too, as the sign that the download was
dispatched. curl's time runs from its spawn to its exit. Both files are checked against what the
service sent (CRC-32), outside the times.

With --tmpdir the app's temporary file lies in another folder; on another file system than the
download folder's (a tmpfs /tmp, as many desktops have) the app copies the file into place, and
the copy is part of its time.

With --server nginx the file comes over HTTPS from nginx on loopback instead of over plain HTTP
from the Python service: a self-signed certificate is made for the run, and this process enters a
mount namespace of its own in which the system's CA bundle (/etc/ssl/certs/ca-certificates.crt,
which WebKit's TLS, libcurl and curl all read) is replaced by a copy that trusts it too. Nothing
outside the benchmark sees it, and the app is the one that ships: it has no option for this.
nginx hands every other request on to the service, and the app is sent to the start page through
nginx before the download, so that the page and the file share a site (a navigation to another
site would make the engine start a new web process first, which the service's own downloads
never do).
nginx's log then gives where the app's time goes: from the engine's request to the app's own
request, and the app's request itself, beside curl's.

The app's memory is the PSS and the private dirty memory (see session.memory_kib) of its process
tree, sampled every 15 ms: "before" is the peak over --idle-ms with the start page shown, once
the memory has settled (its private dirty part stayed within 2 MiB for that long), and "during"
the peak from the navigation command until the opener call. It should stay flat, whatever the
file's size.

Every run has a session of its own (private network, Xvfb, HOME, service); which of the two goes
first alternates from run to run, and dirty pages are written out (sync) before each transfer so
that neither pays for the other's writes. Both transfers start once the app's processes are idle
(a page that has just loaded keeps the engine rendering for seconds). A benchmark, not a test: it asserts nothing about the
numbers. The app: $BRUMELO_BINARY, else build/test/app/BrumeloCloud.
"""

import argparse
import ctypes
import os
import shutil
import socket
import subprocess
import sys
import tempfile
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
IDLE_WINDOW = 0.5  # seconds
IDLE_CPU = 0.05  # of one processor: the app counts as idle below this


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


def cpu_seconds(root):
    """CPU time (user and system) used so far by `root` and every process below it."""
    total = 0
    for pid in session.tree_pids(root):
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass  # ended meanwhile
    return total / os.sysconf("SC_CLK_TCK")


def wait_idle(pid, timeout=STEADY_TIMEOUT):
    """Waits until the app's processes use less than IDLE_CPU of a processor over IDLE_WINDOW: a
    page that has just loaded goes on rendering for seconds (in software, under Xvfb), and a
    transfer measured meanwhile shares the processors with it."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        before = cpu_seconds(pid)
        time.sleep(IDLE_WINDOW)
        if cpu_seconds(pid) - before < IDLE_CPU * IDLE_WINDOW:
            return
    progress("the app was still busy after %.0f s: measuring from there" % timeout)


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


# -- HTTPS from nginx -----------------------------------------------------------------------

SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 0x40000
_MS_BIND = 0x1000
_MNT_DETACH = 2
# nginx's log line: when it ended (s), its duration (s), status, bytes sent, the request.
LOG_FORMAT = "$msec $request_time $status $body_bytes_sent $request_uri $http_user_agent"


def _mount_call(name, *args):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*args) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (name, os.strerror(err)))


class NginxTls:
    """nginx serving the file over HTTPS on loopback, with a certificate that only this
    benchmark's processes trust. Made once for every run; each session starts its own nginx."""

    def __init__(self, size):
        for tool in ("nginx", "openssl"):
            if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
                sys.exit("--server nginx needs %s (tools/setup.sh installs it)" % tool)
        self.size = size
        self.folder = tempfile.mkdtemp(prefix="brumelo-bench-tls-")
        self.mounted = None
        try:
            self._make_certificate()
            self._make_file()
            self._trust()
        except BaseException:
            self.close()
            raise

    def _make_certificate(self):
        self.key = os.path.join(self.folder, "key.pem")
        self.certificate = os.path.join(self.folder, "cert.pem")
        subprocess.run(
            [
                "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                "-keyout", self.key, "-out", self.certificate,
            ],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )

    def _make_file(self):
        self.www = os.path.join(self.folder, "www")
        path = os.path.join(self.www, "big", str(self.size), NAME)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            for piece in session.harness.testservice.big_chunks(self.size, CHUNK):
                f.write(piece)

    def _trust(self):
        # The system bundle plus our certificate, bind-mounted over the system bundle in a mount
        # namespace of this process's own: everything it starts from now on inherits it.
        bundle = os.path.join(self.folder, "ca-certificates.crt")
        with open(SYSTEM_CA_BUNDLE, "rb") as system, open(self.certificate, "rb") as ours, open(bundle, "wb") as out:
            out.write(system.read().rstrip(b"\n") + b"\n" + ours.read())
        try:
            _mount_call("unshare", _CLONE_NEWNS)
            _mount_call("mount", b"none", b"/", None, _MS_REC | _MS_PRIVATE, None)
            _mount_call("mount", bundle.encode(), SYSTEM_CA_BUNDLE.encode(), None, _MS_BIND, None)
        except OSError as error:
            sys.exit("--server nginx needs a mount namespace of its own (run as root): %s" % error)
        self.mounted = SYSTEM_CA_BUNDLE

    def close(self):
        if self.mounted:
            _mount_call("umount2", self.mounted.encode(), _MNT_DETACH)
            self.mounted = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, s):
        """Starts nginx in session `s`; its origin."""
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        prefix = s.root / "nginx"
        prefix.mkdir()
        s.nginx_log = prefix / "access.log"
        config = prefix / "nginx.conf"
        temp = " ".join(
            "%s_temp_path %s;" % (kind, prefix / kind) for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
        )
        config.write_text(
            "daemon off; user root; worker_processes 1; pid %(prefix)s/nginx.pid;\n"
            "error_log %(prefix)s/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  %(temp)s\n"
            "  default_type application/octet-stream; sendfile on;\n"
            "  log_format bench '%(format)s';\n"
            "  access_log %(log)s bench;\n"
            "  server {\n"
            "    listen 127.0.0.1:%(port)d ssl;\n"
            "    ssl_certificate %(certificate)s; ssl_certificate_key %(key)s;\n"
            "    location /big/ { root %(www)s; }\n"
            "    location / {\n"
            "      proxy_pass %(service)s; proxy_buffering off; proxy_read_timeout 300s;\n"
            "    }\n"
            "  }\n"
            "}\n"
            % dict(
                prefix=prefix, temp=temp, format=LOG_FORMAT, log=s.nginx_log, port=port,
                certificate=self.certificate, key=self.key, www=self.www,
                service=s.service_url("").rstrip("/"),
            )
        )
        nginx = s.spawn("nginx", ["nginx", "-p", str(prefix), "-e", str(prefix / "error.log"), "-c", str(config)])

        def accepts():
            if nginx.poll() is not None:
                raise BenchFailed("nginx ended (status %s):\n%s" % (nginx.returncode, s.log_text("nginx")))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False

        s.wait_until(accepts, message="nginx to accept connections")
        return "https://127.0.0.1:%d" % port


def nginx_requests(s, path):
    """nginx's log lines for `path`: dicts with start and end (time.time()), status, bytes and
    user agent, in the order they started."""
    found = []
    for line in s.nginx_log.read_text(encoding="utf-8", errors="replace").splitlines():
        fields = line.split(" ", 5)
        if len(fields) < 5 or fields[4] != path:
            continue
        end, duration = float(fields[0]), float(fields[1])
        found.append(
            dict(start=end - duration, end=end, status=int(fields[2]), bytes=int(fields[3]),
                 agent=fields[5] if len(fields) > 5 else "")
        )
    return sorted(found, key=lambda r: r["start"])


def time_curl(s, size):
    out = s.root / "curl" / NAME
    out.parent.mkdir()
    argv = ["curl", "-sS", "--fail", "--noproxy", "*", "-o", str(out), s.file_url("/big/%d/%s" % (size, NAME))]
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
    url = s.file_url("/big/%d/%s" % (size, NAME))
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
    return started, saved - started, opened - started, before, during, target


def nginx_breakdown(s, size, opened):
    """From nginx's log: the engine's request, the app's own and curl's, as spans (seconds)."""
    path = "/big/%d/%s" % (size, NAME)
    requests = nginx_requests(s, path)
    curl = [r for r in requests if r["agent"].startswith("curl/")]
    app = [r for r in requests if not r["agent"].startswith("curl/")]
    if len(curl) != 1 or len(app) != 2 or app[1]["bytes"] != size:
        raise BenchFailed("nginx saw other requests than expected for %s:\n%s" % (path, s.nginx_log.read_text()))
    engine, own = app
    return {
        "engine to own request": own["start"] - engine["start"],
        "own request": own["end"] - own["start"],
        "curl request": curl[0]["end"] - curl[0]["start"],
        "engine to opener": opened - engine["start"],
        "own agent": own["agent"],
        "engine agent": engine["agent"],
    }


def measure(binary, size, idle, curl_first, crc, nginx, tmpdir):
    def body(s):
        s.file_url = s.service_url
        if nginx:
            origin = nginx.start(s)
            s.file_url = lambda path: origin + path
        bundle = s.make_bundle(binary=binary)
        env = None
        if tmpdir:
            folder = tempfile.mkdtemp(prefix="brumelo-bench-", dir=tmpdir)
            s.addCleanup(shutil.rmtree, folder, True)
            env = {"TMPDIR": folder}
        app = s.start_app(bundle, env=env)
        s.wait_beacon()
        if nginx:
            # The start page again, from nginx (which hands everything but the file on to the
            # service): the page and the file are then of one site, as the service's are, and
            # the engine loads the file in the page's own web process, as it would there.
            s.navigate(s.file_url("/?p=mac&n=BrumeloCloud"))
            s.wait_request(session.BEACON_PATH, count=2, timeout=60)
        wait_idle(app.pid)
        if curl_first:
            curl_s, curl_file = time_curl(s, size)
        started, app_s, opener_s, before, during, app_file = time_app(s, app, bundle, size, idle)
        if not curl_first:
            wait_idle(app.pid)
            curl_s, curl_file = time_curl(s, size)
        for who, path in (("the app", app_file), ("curl", curl_file)):
            if file_crc(path) != crc:
                raise BenchFailed("%s saved other bytes than the service sent (%s)" % (who, path))
            path.unlink()
        result = {"curl": curl_s, "app": app_s, "opener": opener_s}
        if nginx:
            result.update(nginx_breakdown(s, size, started + opener_s))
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
    parser.add_argument(
        "--server",
        choices=("service", "nginx"),
        default="service",
        help="where the file comes from: the test service over HTTP (default), or nginx over HTTPS "
        "with a certificate made for the run",
    )
    parser.add_argument(
        "--tmpdir",
        help="the app's temporary folder, in which the download arrives (default: the session's, on "
        "the download folder's file system); one on another file system (/dev/shm, or a /tmp on "
        "tmpfs as many desktops have) makes the app copy the file into place",
    )
    args = parser.parse_args(argv)
    if args.runs < 1 or args.bytes < 1:
        parser.error("--runs and --bytes must be at least 1")
    if args.idle_ms < 100:
        parser.error("--idle-ms must be at least 100")
    binary = session.check_binary()
    crc = expected_crc(args.bytes)
    nginx = NginxTls(args.bytes) if args.server == "nginx" else None
    try:
        return report(args, binary, crc, nginx)
    finally:
        if nginx:
            nginx.close()


def report(args, binary, crc, nginx):
    results = []
    for run in range(args.runs):
        try:
            r = measure(binary, args.bytes, args.idle_ms / 1000.0, run % 2 == 1, crc, nginx, args.tmpdir)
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
        if nginx:
            progress(
                "  nginx: engine's request to the app's own %.3f s, the app's request %.3f s, curl's %.3f s, "
                "engine's request to the opener call %.3f s"
                % (r["engine to own request"], r["own request"], r["curl request"], r["engine to opener"])
            )
    if not results:
        print("\nEvery run failed.")
        return 1

    def med(key):
        return median([r[key] for r in results])

    size_mib = args.bytes / (1 << 20)
    print(
        "\nA download of %d bytes (%.1f MiB) over loopback (%s) into a file, median of %d run(s)"
        % (args.bytes, size_mib, "HTTPS from nginx" if nginx else "HTTP from the test service", len(results))
    )
    if args.tmpdir:
        print("The app's temporary file in %s" % args.tmpdir)
    rows = []
    for label, key in (
        ("curl -o file", "curl"),
        ("app: navigation to the saved file", "app"),
        ("app: navigation to the opener call", "opener"),
    ):
        seconds = med(key)
        rows.append([label, "%.3f" % seconds, "%.0f" % (size_mib / seconds), ratio(seconds, med("curl"))])
    print_table(["", "median s", "MiB/s", "ratio to curl"], rows)
    if nginx:
        print("\nAs nginx saw it (its log), median of %d run(s)" % len(results))
        rows = []
        for label, key in (
            ("curl's request", "curl request"),
            ("the app's own request", "own request"),
            ("engine's request to the app's own request", "engine to own request"),
            ("engine's request to the opener call", "engine to opener"),
        ):
            rows.append([label, "%.3f" % med(key), ratio(med(key), med("curl request"))])
        print_table(["", "median s", "ratio to curl's request"], rows)
        print("User-Agent of the engine's request: %s" % results[-1]["engine agent"])
        print("User-Agent of the app's own request: %s" % results[-1]["own agent"])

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
