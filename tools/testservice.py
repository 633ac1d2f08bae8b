#!/usr/bin/env python3
"""Brumelo Cloud demo and test service: a loopback-only HTTP server with download fixtures.

Run it for the demo:   python3 tools/testservice.py --port 18080
Tests import it as a module to build the same bytes that it serves (fixture_body, pdf_document,
big_chunks, ...) and to make the URLs of its fixtures (baction_path).

Only standard-library Python; it binds 127.0.0.1 and nothing else.

URL grammar (every body is deterministic, so a saved file can be compared byte for byte):

  /                       the start page; its query (?p=mac&n=...) is logged and shown
  /dl/<type>/<name...>    a fixture of <type> (see FIXTURE_TYPES); the URL's last segment is
                          free, so a test picks the local name the application forms from it,
                          e.g. /dl/pdf/print.pdf?copy=2 or /dl/PDF/Print.pdf
  /baction/<b64>/<name>   text/plain whose bytes are the base64url text <b64> (unpadded),
                          made by baction_path(); for link-instruction files
  /big/<bytes>/<name>     application/octet-stream, <bytes> bytes of a fixed pattern, streamed
  /big?bytes=N            the same, named "big?bytes=N"
  /page/link?href=U       a page whose whole surface is a link to U
  /page/go?to=U&after=MS  a page that sets its location to U after MS milliseconds
  /page/iframe?src=U      a page that shows U in an iframe
  /page/download?href=U&name=N
                          a page whose script, as it loads, clicks a link to U that carries the
                          download attribute (with the value N, default empty)
  /page/blob?type=T&name=N
                          the same for a blob: address of a few bytes of type T, made by the script
  /moved?to=U             302 to U (a redirect whose final URL ends unlike the first one;
                          percent-encode U's "/" so that the first URL's last segment is "moved?...")
  /bench/loaded           an empty answer; with --beacon the start page requests it (with
                          ?page=<its path and query>) from its load event, so the request log
                          tells when a browser finished the start page (for benchmarks)
  anything else           404, text/html

Modifiers, put before one of the above and chained freely, left to right:

  /from/<k>/...       the modifiers after it act only from the k-th GET of this exact target
                      (path and query) on; earlier GETs pass through to the rest of the path.
                      The browser's own GET of a download is the 1st, the extension's is the 2nd.
  /redirect/<n>/...   302 to /redirect/<n-1>/... and, at n = 1, to the rest of the path
                      (the query is kept)
  /delay/<ms>/...     wait before answering (at most MAX_WAIT_MS)
  /stall/<ms>/...     send the header and half of the body, wait, then send the rest
  /drop/...           declare the full Content-Length, send half of the body, close
  /status/<code>/...  answer with that status code and the fixture's own type and body
  /attachment/...     add "Content-Disposition: attachment" naming the URL's last segment
  /error/<code>[/...] answer with that status code and an HTML error page (the rest of the path
                      only names the URL)
  ?delay=MS           on any URL: the same as /delay/MS/

  e.g. /from/2/drop/dl/pdf/report.pdf: the browser's GET gets the PDF, the extension's refetch
  is cut off half way.

Holding a path (for a test that must look at the app while a page is still loading, e.g. the
start page "/", whose address the app fixes): POST /_control/hold {"path": P} makes every later
GET of path P (the query does not count) wait, after it has been logged, until POST
/_control/release {"path": P} (or at most MAX_WAIT_MS); the release also ends the hold.

Control channel (used by tests to drive the page, not written to the request log): every page
of the service long-polls GET /_control/next and runs the command it receives (after POSTing
/_control/ack/<id>). Tests queue commands with POST /_control/command {"action", "url"}, where
action is "navigate" (location change), "link" (a link is made and clicked) or "iframe" (an
iframe with that source is added), and read GET /_control/status/<id>. With "page" (a full URL)
only the page at that address takes the command, not one that is still being left.

Request log: one JSON object a line for every request (method, target, path, query, n = the
count of GETs of that target so far, the request line, a few headers), appended to the file
named by --log or $BRUMELO_SERVICE_LOG, written when the request arrives.
"""

import argparse
import base64
import binascii
import functools
import gzip
import html
import io
import itertools
import json
import os
import select
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
import zipfile
import zlib
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
DEFAULT_PORT = 18080
MAX_WAIT_MS = 120_000  # longer than the application's 60-second transfer limit, still bounded
LONG_POLL_S = 20.0
COMMAND_LEASE_S = 3.0  # a command taken by a page that went away before acknowledging it is offered again

# ---------------------------------------------------------------------------------------------
# PDF documents, written by hand: one font, one content stream a page, a correct xref table.

# Page sizes in points (1/72 inch), portrait unless named otherwise.
PDF_PAGE_SIZES = {
    "A4": (595, 842),
    "A4 landscape": (842, 595),
    "A3": (842, 1191),
    "A5": (420, 595),
}


def _pdf_text(text):
    """A PDF literal string of `text` (non-ASCII becomes "?"; the font has no other glyphs)."""
    data = text.encode("ascii", "replace").decode("ascii")
    data = data.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
    return "(" + data + ")"


def _pdf_page_content(width, height, lines):
    # A frame 36 pt inside the edge and a filled square in the top-left corner, so a rendering
    # shows the page's extent and which way up it is; then the text, top down.
    ops = [
        "q 4 w 0 0 0 RG 36 36 %d %d re S Q" % (width - 72, height - 72),
        "q 0 0 0 rg 48 %d 48 48 re f Q" % (height - 96),
    ]
    y = height - 140
    for i, line in enumerate(lines):
        size = (28 if width >= 595 else 18) if i == 0 else 14
        ops.append("BT /F1 %d Tf 60 %d Td %s Tj ET" % (size, y, _pdf_text(line)))
        y -= size + 14
    return ("\n".join(ops) + "\n").encode("ascii")


def pdf_document(pages):
    """A valid PDF of the given pages: a list of (width_pt, height_pt, [text lines])."""
    objects = [None, None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for width, height, lines in pages:
        content = _pdf_page_content(width, height, lines)
        page_number = len(objects) + 1
        kids.append("%d 0 R" % page_number)
        objects.append(
            (
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] "
                "/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>"
                % (width, height, page_number + 1)
            ).encode("ascii")
        )
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream")
    objects[0] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objects[1] = ("<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), len(kids))).encode(
        "ascii"
    )

    out = io.BytesIO()
    out.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n" % number + body + b"\nendobj\n")
    xref = out.tell()
    out.write(b"xref\n0 %d\n" % (len(objects) + 1))
    out.write(b"0000000000 65535 f \n")
    for offset in offsets:
        out.write(b"%010d 00000 n \n" % offset)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
    return out.getvalue()


def _pdf_page(size_name, label):
    width, height = PDF_PAGE_SIZES[size_name]
    return (width, height, ["Brumelo Cloud test document", "Page size: " + size_name, "Name: " + label])


# ---------------------------------------------------------------------------------------------
# Images and archives.


def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


@functools.lru_cache(maxsize=None)
def png_image():
    """A 64 x 32 RGB PNG: left half red (255, 0, 0), right half blue (0, 0, 255)."""
    width, height = 64, 32
    row = b"\x00" + bytes([255, 0, 0] * (width // 2) + [0, 0, 255] * (width // 2))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + _png_chunk(b"IHDR", header)
        + _png_chunk(b"IDAT", zlib.compress(row * height, 9))
        + _png_chunk(b"IEND", b"")
    )


def _jpeg_segment(marker, payload):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload


@functools.lru_cache(maxsize=None)
def jpeg_image():
    """An 8 x 8 baseline greyscale JPEG of value 128 everywhere.

    One block whose DC and AC coefficients are all zero, so each Huffman table needs one code:
    "0" for DC category 0 and "0" for end-of-block; the scan is the two bits 00, padded with 1s.
    """
    quant = b"\x00" + bytes([1] * 64)
    frame = b"\x08" + struct.pack(">HH", 8, 8) + b"\x01" + b"\x01\x11\x00"
    huff_dc = b"\x00" + bytes([1] + [0] * 15) + b"\x00"
    huff_ac = b"\x10" + bytes([1] + [0] * 15) + b"\x00"
    scan = b"\x01" + b"\x01\x00" + b"\x00\x3f\x00"
    return (
        b"\xff\xd8"
        + _jpeg_segment(0xDB, quant)
        + _jpeg_segment(0xC0, frame)
        + _jpeg_segment(0xC4, huff_dc)
        + _jpeg_segment(0xC4, huff_ac)
        + _jpeg_segment(0xDA, scan)
        + b"\x3f"
        + b"\xff\xd9"
    )


def text_file(label):
    lines = ["Brumelo Cloud test file", "Name: " + label]
    lines += ["Line %02d of the fixed test text." % i for i in range(1, 21)]
    return ("\n".join(lines) + "\n").encode("utf-8")


def zip_archive(label):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        for name, data in (("readme.txt", text_file(label)), ("image.png", png_image())):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return out.getvalue()


# ---------------------------------------------------------------------------------------------
# Fixture types: the key in /dl/<type>/..., the Content-Type sent, and the body.

FIXTURE_TYPES = {
    # key: (Content-Type header, body from the label)
    "pdf": ("application/pdf", lambda label: pdf_document([_pdf_page("A4", label)])),
    "pdf-a4": ("application/pdf", lambda label: pdf_document([_pdf_page("A4", label)])),
    "pdf-a4l": ("application/pdf", lambda label: pdf_document([_pdf_page("A4 landscape", label)])),
    "pdf-a3": ("application/pdf", lambda label: pdf_document([_pdf_page("A3", label)])),
    "pdf-a5": ("application/pdf", lambda label: pdf_document([_pdf_page("A5", label)])),
    "pdf-sizes": (
        "application/pdf",
        lambda label: pdf_document([_pdf_page(size, label) for size in PDF_PAGE_SIZES]),
    ),
    "PDF": ("Application/PDF", lambda label: pdf_document([_pdf_page("A4", label)])),
    "notpdf": ("application/pdf", lambda label: b"This is not a PDF document.\nName: %s\n" % label.encode()),
    "png": ("image/png", lambda label: png_image()),
    "jpeg": ("image/jpeg", lambda label: jpeg_image()),
    "txt": ("text/plain", text_file),
    "txt-utf8": (
        "text/plain; charset=utf-8",
        lambda label: text_file(label) + "Año, café, 東京\n".encode("utf-8"),
    ),
    "csv": (
        "text/csv",
        lambda label: ("id,name,amount\n" + "".join("%d,%s,%d.%02d\n" % (i, label, i * 7, i) for i in range(1, 11))).encode(
            "utf-8"
        ),
    ),
    "zip": ("application/zip", zip_archive),
    "bin": ("application/octet-stream", lambda label: text_file(label) + bytes(range(256)) * 16),
    "gzip": ("application/gzip", lambda label: gzip.compress(text_file(label), mtime=0)),
    "html": ("text/html; charset=utf-8", None),  # a page: never a download (body made by the server)
    "unknown": ("application/x-brumelo-unknown", text_file),  # neither a page nor a download
}


def fixture_label(name, query=""):
    """The label that a fixture's body carries: its URL's name, and the query when there is one."""
    return name + ("?" + query if query else "")


def fixture_body(type_key, label):
    """The exact bytes that /dl/<type_key>/<name> serves; `label` is fixture_label(name, query)."""
    content_type, make = FIXTURE_TYPES[type_key]
    if make is None:
        return _html_page("Brumelo Cloud test page", "<p>An ordinary web page (%s).</p>" % html.escape(label))
    return make(label)


def fixture_content_type(type_key):
    return FIXTURE_TYPES[type_key][0]


# ---------------------------------------------------------------------------------------------
# Large bodies: a fixed pattern, made chunk by chunk so nothing holds the whole body.

_BIG_BLOCK_SIZE = 65521  # a prime, so the pattern does not line up with power-of-two offsets


@functools.lru_cache(maxsize=1)
def _big_block():
    state = 0x2545F491
    out = bytearray(_BIG_BLOCK_SIZE)
    for i in range(_BIG_BLOCK_SIZE):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = state >> 23
    return bytes(out)


def big_chunks(size, chunk=1 << 20):
    """The bytes of /big/<size>/..., in pieces of at most `chunk` bytes."""
    block = _big_block()
    offset = 0
    while offset < size:
        n = min(chunk, size - offset)
        start = offset % _BIG_BLOCK_SIZE
        piece = bytearray()
        while len(piece) < n:
            take = min(n - len(piece), _BIG_BLOCK_SIZE - start)
            piece += block[start : start + take]
            start = 0
        yield bytes(piece)
        offset += n


def big_body(size):
    return b"".join(big_chunks(size))


# ---------------------------------------------------------------------------------------------
# Link-instruction files.


def baction_path(content, name="baction.txt"):
    """The path of a /baction/ URL that serves `content` (bytes, or text as UTF-8) as text/plain.

    The content travels in the path, base64url without padding, so the URL holds no "." before
    the name and no "/" after the prefix: the local name comes out as `name` says.
    """
    if isinstance(content, str):
        content = content.encode("utf-8")
    encoded = base64.urlsafe_b64encode(content).decode("ascii").rstrip("=")
    return "/baction/%s/%s" % (encoded or "-", name)


def _baction_content(encoded):
    if encoded == "-":
        return b""
    return base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))


# ---------------------------------------------------------------------------------------------
# Pages.

_PAGE_STYLE = """
body { font-family: sans-serif; margin: 0; background: #f4f6f9; color: #1d2733; }
header { background: #1f4e79; color: white; padding: 18px 32px; }
header h1 { margin: 0; font-size: 26px; }
header p { margin: 6px 0 0; opacity: .85; }
main { padding: 20px 32px; max-width: 980px; }
section { background: white; border-radius: 8px; padding: 12px 20px; margin-bottom: 14px;
          box-shadow: 0 1px 3px rgba(0,0,0,.12); }
section h2 { font-size: 17px; margin: 4px 0 8px; color: #1f4e79; }
ul { margin: 0; padding-left: 20px; columns: 2; }
li { margin: 4px 0; }
a { color: #0b62b8; text-decoration: none; } a:hover { text-decoration: underline; }
code { background: #eef1f5; padding: 1px 4px; border-radius: 3px; }
#frames iframe { width: 420px; height: 300px; border: 1px solid #aab; margin: 6px; background: white; }
"""

# Long-polls the control channel (top-level pages only) and runs each command once.
_CONTROL_SCRIPT = """
<script>
(function () {
  if (window.top !== window) return;
  function run(c) {
    if (c.action === "navigate") { location.assign(c.url); }
    else if (c.action === "link") {
      var a = document.createElement("a"); a.href = c.url; a.textContent = c.url;
      document.body.appendChild(a); a.click();
    } else if (c.action === "iframe") {
      var box = document.getElementById("frames");
      if (!box) { box = document.createElement("div"); box.id = "frames"; document.body.appendChild(box); }
      var f = document.createElement("iframe"); f.src = c.url; box.appendChild(f);
    }
  }
  async function poll() {
    for (;;) {
      try {
        var r = await fetch("/_control/next", {cache: "no-store"});
        if (r.status === 200) {
          var c = await r.json();
          await fetch("/_control/ack/" + c.id, {method: "POST", cache: "no-store"});
          run(c);
        }
      } catch (e) {
        await new Promise(function (done) { setTimeout(done, 500); });
      }
    }
  }
  poll();
})();
</script>
"""


def _html_page(title, body, extra_head=""):
    return (
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title>"
        "<style>%s</style>%s</head><body>%s%s</body></html>\n"
        % (html.escape(title), _PAGE_STYLE, extra_head, body, _CONTROL_SCRIPT)
    ).encode("utf-8")


_WHATSAPP_LINK = "https://api.whatsapp.com/send?phone=34600000000&text=Hola"

# (section, [(text, path)]) of the start page. Paths are relative to the service's origin;
# "{origin}" in a link instruction is replaced by the origin that served the page.
_START_ACTIONS = [
    (
        "Print",
        [
            ("Print a one-page A4 document", "/dl/pdf/print.pdf"),
            ("Print pages of four sizes (A4, A4 landscape, A3, A5)", "/dl/pdf-sizes/print.pdf"),
            ("Print a second copy (print.pdf?copy=2)", "/dl/pdf/print.pdf?copy=2"),
            ("Print a reprint (reprint.pdf)", "/dl/pdf/reprint.pdf"),
            ("Open, not print: Print.pdf with a capital P", "/dl/pdf/Print.pdf"),
            ("Print through three redirects", "/redirect/3/dl/pdf/print.pdf"),
        ],
    ),
    (
        "Save and open",
        [
            ("Save a PDF where you choose (download.pdf)", "/dl/pdf/download.pdf"),
            ("Open a PDF (report.pdf)", "/dl/pdf/report.pdf"),
            ("Open a PDF sent as Application/PDF", "/dl/PDF/invoice.pdf"),
            ("Open a PNG image", "/dl/png/picture.png"),
            ("Open a JPEG image (photo.jpg becomes photo.jpeg)", "/dl/jpeg/photo.jpg"),
            ("Open a text file", "/dl/txt/notes.txt"),
            ("Open a UTF-8 text file", "/dl/txt-utf8/notas.txt"),
            ("Open a CSV table", "/dl/csv/table.csv"),
            ("Open a ZIP archive", "/dl/zip/archive.zip"),
            ("Open a binary file (.bin)", "/dl/bin/data.bin"),
        ],
    ),
    (
        "Link instructions (baction.txt)",
        [
            ("Fetch report.pdf from this service and open it", "baction:{origin}/dl/pdf/report.pdf"),
            ("Hand a WhatsApp link to the browser", "baction:" + _WHATSAPP_LINK),
        ],
    ),
    (
        "Frames, pages and failures",
        [
            ("A PDF inside an iframe", "/page/iframe?src=/dl/pdf/framed.pdf"),
            ("A page that prints by changing its location", "/page/go?to=/dl/pdf/print.pdf&after=300"),
            ("An ordinary web page (never downloaded)", "/dl/html/page.html"),
            ("A slow download (3 s)", "/delay/3000/dl/pdf/slow.pdf"),
            ("A download cut off half way", "/from/2/drop/dl/pdf/broken.pdf"),
            ("A failing answer (500)", "/error/500/failed.pdf"),
            ("A missing file (404)", "/missing.pdf"),
        ],
    ),
]


# Sent from the start page's load event when the service runs with --beacon.
_BEACON_SCRIPT = """
<script>
addEventListener("load", function () {
  fetch("/bench/loaded?page=" + encodeURIComponent(location.pathname + location.search), {cache: "no-store"});
});
</script>
"""


def start_page(query, origin, beacon=False):
    params = urllib.parse.parse_qs(query, keep_blank_values=True)
    p = params.get("p", [""])[0]
    n = params.get("n", [""])[0]
    sections = []
    for title, actions in _START_ACTIONS:
        items = []
        for text, path in actions:
            if path.startswith("baction:"):
                path = baction_path(path[len("baction:") :].replace("{origin}", origin) + "\n")
            items.append('<li><a href="%s">%s</a></li>' % (html.escape(path), html.escape(text)))
        sections.append("<section><h2>%s</h2><ul>%s</ul></section>" % (html.escape(title), "".join(items)))
    opened_by = (
        '<p id="client">Opened by platform <code>%s</code>, bundle <code>%s</code>.</p>'
        % (html.escape(p), html.escape(n))
        if query
        else '<p id="client">Opened without a query.</p>'
    )
    body = (
        "<header><h1>Brumelo Cloud demo service</h1>"
        "<p>A local stand-in for the hosted service: each link below sends the desktop "
        "application a file to save, print, follow or open.</p></header><main>%s%s"
        '<div id="frames"></div></main>' % (opened_by, "".join(sections))
    )
    return _html_page("Brumelo Cloud demo service", body, _BEACON_SCRIPT if beacon else "")


def _query_value(query, key, default=""):
    return urllib.parse.parse_qs(query, keep_blank_values=True).get(key, [default])[0]


def link_page(query):
    href = _query_value(query, "href")
    body = (
        '<a id="link" href="%s" style="position:fixed;inset:0;display:flex;align-items:center;'
        'justify-content:center;font-size:28px;background:#dfe8f3">%s</a>'
        % (html.escape(href), html.escape(href))
    )
    return _html_page("Link", body)


def go_page(query):
    to = _query_value(query, "to")
    after = _bounded_ms(_query_value(query, "after", "0"))
    script = "<script>setTimeout(function () { location.assign(%s); }, %d);</script>" % (
        json.dumps(to).replace("<", "\\u003c"),
        after,
    )
    return _html_page("Going on", "<main><p>Going to <code>%s</code>.</p></main>%s" % (html.escape(to), script))


def iframe_page(query):
    src = _query_value(query, "src")
    body = (
        '<main><p>A frame showing <code>%s</code>:</p><div id="frames"><iframe src="%s"></iframe></div></main>'
        % (html.escape(src), html.escape(src))
    )
    return _html_page("Frame", body)


def _click_download(href_expression, name):
    # A link with the download attribute, made and clicked by the page's script as it loads.
    script = (
        "<script>var a = document.createElement('a'); a.href = %s; a.setAttribute('download', %s);"
        " a.textContent = 'download'; document.body.appendChild(a); a.click();</script>"
        % (href_expression, _script_string(name))
    )
    return _html_page("Download", "<main><p>A download started by the page.</p></main>" + script)


def _script_string(text):
    return json.dumps(text).replace("<", "\\u003c")


def download_page(query):
    return _click_download(_script_string(_query_value(query, "href")), _query_value(query, "name"))


def blob_page(query):
    blob = "URL.createObjectURL(new Blob([%s], {type: %s}))" % (
        _script_string("Brumelo Cloud blob\n"),
        _script_string(_query_value(query, "type")),
    )
    return _click_download(blob, _query_value(query, "name"))


def error_page(code):
    try:
        phrase = HTTPStatus(code).phrase
    except ValueError:
        phrase = "Error"
    return (
        "<!DOCTYPE html>\n<html><head><title>%d %s</title></head><body><h1>%d %s</h1></body></html>\n"
        % (code, phrase, code, phrase)
    ).encode("ascii")


def _bounded_ms(text):
    ms = int(text)
    if not 0 <= ms <= MAX_WAIT_MS:
        raise ValueError("a wait must lie between 0 and %d ms" % MAX_WAIT_MS)
    return ms


# ---------------------------------------------------------------------------------------------
# Control channel: commands that tests queue and the service's pages run.


class _Commands:
    def __init__(self, lease=COMMAND_LEASE_S):
        self.lease = lease
        self._lock = threading.Condition()
        self._items = []  # dicts: id, action, url, state ("queued", "taken", "done"), lease
        self._ids = itertools.count(1)

    def add(self, action, url, page=""):
        if action not in ("navigate", "link", "iframe"):
            raise ValueError("unknown action %r" % action)
        with self._lock:
            item = {"id": next(self._ids), "action": action, "url": url, "page": page, "state": "queued", "lease": 0.0}
            self._items.append(item)
            self._lock.notify_all()
            return item["id"]

    def _offer(self, now, page):
        for item in self._items:
            if item["page"] and item["page"] != page:
                continue
            if item["state"] == "queued" or (item["state"] == "taken" and item["lease"] <= now):
                return item
        return None

    def next(self, timeout, waiting=lambda: True, page=""):
        """The next command for the page at `page`, or None after `timeout` or once `waiting()`
        turns false (the page went away: a command taken by it would only come back after its
        lease)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                now = time.monotonic()
                if not waiting():
                    return None
                item = self._offer(now, page)
                if item is not None:
                    item["state"] = "taken"
                    item["lease"] = now + self.lease
                    return {k: item[k] for k in ("id", "action", "url")}
                if now >= deadline:
                    return None
                # Also wake to see whether a lease ran out or the page left.
                self._lock.wait(min(deadline - now, self.lease / 2, 0.2))

    def ack(self, command_id):
        with self._lock:
            for item in self._items:
                if item["id"] == command_id:
                    item["state"] = "done"
                    return True
            return False

    def state(self, command_id):
        with self._lock:
            for item in self._items:
                if item["id"] == command_id:
                    return item["state"]
            return None


class _Holds:
    """Paths whose GETs wait until the test releases them."""

    def __init__(self):
        self._lock = threading.Condition()
        self._held = set()

    def hold(self, path):
        with self._lock:
            self._held.add(path)

    def release(self, path):
        with self._lock:
            self._held.discard(path)
            self._lock.notify_all()

    def wait(self, path, timeout):
        with self._lock:
            self._lock.wait_for(lambda: path not in self._held, timeout)


# ---------------------------------------------------------------------------------------------
# The server.


class _Answer(Exception):
    """Raised to answer at once with a status and an HTML page."""

    def __init__(self, code, location=None):
        super().__init__(code)
        self.code = code
        self.location = location


class ServiceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "BrumeloTestService/1"

    # -- entry points ------------------------------------------------------------------------

    def do_GET(self):
        self._handle(send_body=True)

    def do_HEAD(self):
        self._handle(send_body=False)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        path, _, _ = self.path.partition("?")
        if path == "/_control/command":
            try:
                request = json.loads(data or b"{}")
                command_id = self.server.commands.add(
                    request.get("action"), str(request.get("url", "")), str(request.get("page") or "")
                )
            except (ValueError, AttributeError) as error:
                self._send(400, "text/plain; charset=utf-8", str(error).encode(), True)
                return
            self._send(200, "application/json", json.dumps({"id": command_id}).encode(), True)
        elif path in ("/_control/hold", "/_control/release"):
            try:
                held = json.loads(data or b"{}")["path"]
                if not isinstance(held, str) or not held.startswith("/"):
                    raise ValueError("a path that starts with /")
            except (ValueError, KeyError, TypeError) as error:
                self._send(400, "text/plain; charset=utf-8", str(error).encode(), True)
                return
            if path == "/_control/hold":
                self.server.holds.hold(held)
            else:
                self.server.holds.release(held)
            self._send(204, None, b"", True)
        elif path.startswith("/_control/ack/"):
            ok = self.server.commands.ack(_int_or_none(path[len("/_control/ack/") :]))
            self._send(204 if ok else 404, None, b"", True)
        else:
            self._log_request()
            self._send(405, "text/html; charset=utf-8", error_page(405), True)

    # -- GET and HEAD ------------------------------------------------------------------------

    def _handle(self, send_body):
        path, _, query = self.path.partition("?")
        try:
            if path.startswith("/_control/"):
                self._control(path, query, send_body)
                return
            count = self._log_request()
            if self.command == "GET":
                self.server.holds.wait(path, MAX_WAIT_MS / 1000)
            if "delay" in urllib.parse.parse_qs(query):
                time.sleep(_bounded_ms(_query_value(query, "delay")) / 1000)
            self._route(path, query, count, send_body)
        except _Answer as answer:
            headers = {"Location": answer.location} if answer.location else {}
            self._send(answer.code, "text/html; charset=utf-8", error_page(answer.code), send_body, headers)
        except (ValueError, KeyError, IndexError, binascii.Error):
            self._send(400, "text/html; charset=utf-8", error_page(400), send_body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _route(self, path, query, count, send_body):
        segments = path.split("/")[1:]
        active = True
        delay = stall = 0
        drop = False
        status = 200
        headers = {}
        i = 0
        while i < len(segments):
            word = segments[i]
            if word == "from":
                active = count >= int(segments[i + 1])
                i += 2
            elif word == "redirect":
                n = int(segments[i + 1])
                rest = segments[i + 2 :]
                if active and n >= 1:
                    target = "/" + ("redirect/%d/" % (n - 1) if n > 1 else "") + "/".join(rest)
                    raise _Answer(302, target + ("?" + query if query else ""))
                i += 2
            elif word == "delay":
                ms = _bounded_ms(segments[i + 1])
                if active:
                    delay += ms
                i += 2
            elif word == "stall":
                ms = _bounded_ms(segments[i + 1])
                if active:
                    stall = ms
                i += 2
            elif word == "drop":
                drop = drop or active
                i += 1
            elif word == "attachment":
                if active:
                    headers["Content-Disposition"] = 'attachment; filename="%s"' % segments[-1].replace('"', "")
                i += 1
            elif word == "status":
                code = _status_code(segments[i + 1])
                if active:
                    status = code
                i += 2
            elif word == "error":
                code = _status_code(segments[i + 1])
                if active:
                    time.sleep(delay / 1000)
                    raise _Answer(code)
                i += 2
            else:
                break
        rest = segments[i:]
        content_type, body, chunks = self._terminal(rest, query)
        time.sleep(delay / 1000)
        self._send(status, content_type, body, send_body, headers, chunks=chunks, stall_ms=stall, drop=drop)

    def _terminal(self, rest, query):
        """(Content-Type, body bytes or None, (length, chunk iterator) or None) for `rest`."""
        head = rest[0] if rest else ""
        if not rest or rest == [""]:
            origin = "http://" + (self.headers.get("Host") or "%s:%d" % self.server.server_address[:2])
            return "text/html; charset=utf-8", start_page(query, origin, self.server.beacon), None
        if head == "dl" and len(rest) >= 3:
            type_key = urllib.parse.unquote(rest[1])
            if type_key not in FIXTURE_TYPES:
                raise _Answer(404)
            label = fixture_label(rest[-1], query)
            return fixture_content_type(type_key), fixture_body(type_key, label), None
        if head == "baction" and len(rest) >= 3:
            return "text/plain", _baction_content(rest[1]), None
        if head == "big":
            size = int(rest[1]) if len(rest) >= 3 else int(_query_value(query, "bytes"))
            if size < 0:
                raise ValueError("negative size")
            return "application/octet-stream", None, (size, big_chunks(size, 1 << 16))
        if rest == ["bench", "loaded"]:
            return "text/plain", b"", None
        if rest == ["moved"]:
            to = _query_value(query, "to")
            if not to:
                raise ValueError("/moved needs ?to=")
            raise _Answer(302, to)
        if head == "page" and len(rest) == 2:
            pages = {
                "link": link_page,
                "go": go_page,
                "iframe": iframe_page,
                "download": download_page,
                "blob": blob_page,
            }
            if rest[1] in pages:
                return "text/html; charset=utf-8", pages[rest[1]](query), None
        raise _Answer(404)

    # -- control channel ---------------------------------------------------------------------

    def _control(self, path, query, send_body):
        commands = self.server.commands
        if path == "/_control/next":
            # A page's fetch carries its own address as the referrer.
            command = commands.next(self.server.long_poll, self._peer_open, self.headers.get("Referer", ""))
            if command is None:
                self._send(204, None, b"", send_body)
            else:
                self._send(200, "application/json", json.dumps(command).encode(), send_body)
        elif path.startswith("/_control/status/"):
            state = commands.state(_int_or_none(path[len("/_control/status/") :]))
            if state is None:
                self._send(404, "application/json", b"{}", send_body)
            else:
                self._send(200, "application/json", json.dumps({"state": state}).encode(), send_body)
        else:
            self._send(404, "text/html; charset=utf-8", error_page(404), send_body)

    def _peer_open(self):
        # A page that navigates away aborts its poll, which closes the connection.
        try:
            if not select.select([self.connection], [], [], 0)[0]:
                return True
            return self.connection.recv(1, socket.MSG_PEEK) != b""
        except OSError:
            return False

    # -- writing -----------------------------------------------------------------------------

    def _send(self, status, content_type, body, send_body, headers=None, chunks=None, stall_ms=0, drop=False):
        length = chunks[0] if chunks else len(body)
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        self.send_header("Cache-Control", "no-store")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        if drop:
            self.send_header("Connection", "close")
        self.end_headers()
        if not send_body:
            return
        half = length // 2
        source = chunks[1] if chunks else iter([body])
        sent = 0
        for piece in source:
            if (drop or stall_ms) and sent <= half < sent + len(piece):
                cut = half - sent
                self.wfile.write(piece[:cut])
                self.wfile.flush()
                if drop:
                    self._cut_off()
                    return
                time.sleep(stall_ms / 1000)
                piece = piece[cut:]
                sent += cut
                stall_ms = 0
            self.wfile.write(piece)
            sent += len(piece)
        self.wfile.flush()

    def _cut_off(self):
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    # -- logging -----------------------------------------------------------------------------

    def _log_request(self):
        """Writes the request to the log at once; answers the count of GETs of this target."""
        path, _, query = self.path.partition("?")
        server = self.server
        with server.log_lock:
            if self.command == "GET":
                server.counts[self.path] = server.counts.get(self.path, 0) + 1
            count = server.counts.get(self.path, 0)
            entry = {
                "time": time.time(),
                "method": self.command,
                "target": self.path,
                "path": path,
                "query": query,
                "n": count,
                "requestline": self.requestline,
                "user_agent": self.headers.get("User-Agent", ""),
                "referer": self.headers.get("Referer", ""),
            }
            if server.log_file:
                server.log_file.write(json.dumps(entry) + "\n")
                server.log_file.flush()
        return count

    def log_message(self, format, *args):
        if not self.server.quiet and not self.path.startswith("/_control/"):
            sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), format % args))


def _status_code(text):
    code = int(text)
    if not 200 <= code <= 599:
        raise ValueError("a status code from 200 to 599")
    return code


def _int_or_none(text):
    try:
        return int(text)
    except ValueError:
        return None


class TestService(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, log_path=None, quiet=False, beacon=False):
        super().__init__((HOST, port), ServiceHandler)
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None
        self.counts = {}
        self.commands = _Commands()
        self.holds = _Holds()
        self.quiet = quiet
        self.beacon = beacon
        self.long_poll = LONG_POLL_S

    def server_close(self):
        super().server_close()
        if self.log_file:
            self.log_file.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Brumelo Cloud demo and test service (loopback only). Open http://127.0.0.1:PORT/ "
        "for the list of fixtures; the module's docstring gives the full URL grammar.",
    )
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="port on 127.0.0.1 (default %(default)s; 0 picks a free one)")
    parser.add_argument(
        "--log",
        default=os.environ.get("BRUMELO_SERVICE_LOG"),
        help="append one JSON line per request to this file (default: $BRUMELO_SERVICE_LOG, else none)",
    )
    parser.add_argument("--quiet", action="store_true", help="print no access lines on standard error")
    parser.add_argument(
        "--beacon",
        action="store_true",
        help="the start page requests /bench/loaded from its load event (for benchmarks)",
    )
    args = parser.parse_args(argv)

    server = TestService(args.port, args.log, args.quiet, args.beacon)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    print("Brumelo Cloud demo service on http://%s:%d/" % server.server_address[:2], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
