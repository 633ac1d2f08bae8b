"""What the browser engine would save by itself, with no window and no message: an attachment of
a type that is no download, a type that it cannot show, a link with the download attribute, a
download that a script starts. Nothing of it is written anywhere; a link with the download
attribute to one of the download types takes the app's own way (its name, its dispatch).

The engine saves into the XDG download folder, or into HOME when there is none; the session
has one, inside HOME, and HOME is compared file by file before and after.
"""

import os
import unittest
import urllib.parse

from test_downloads import DownloadSession, expected_body

# Under HOME, what the engine and the toolkit keep for themselves, written when they please:
# WebKit's cache and data (named after the program), the registry of its media framework, the
# shader cache of the GL driver that it draws with, GTK's list of recent files.
OWN_FOLDERS = (
    ".cache/BrumeloCloud",
    ".local/share/BrumeloCloud",
    ".cache/gstreamer-1.0",
    ".cache/mesa_shader_cache",
)
OWN_FILES = (".local/share/recently-used.xbel",)


class EngineDownloadsTest(DownloadSession):
    def start_app(self, *args, **kwargs):
        self.xdg_downloads = self.home / "Descargas"
        self.xdg_downloads.mkdir()
        (self.home / ".config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Descargas"\n')
        return super().start_app(*args, **kwargs)

    def home_files(self):
        found = set()
        for folder, subfolders, files in os.walk(self.home):
            relative = os.path.relpath(folder, self.home)
            subfolders[:] = [d for d in subfolders if os.path.normpath(os.path.join(relative, d)) not in OWN_FOLDERS]
            found.update(os.path.normpath(os.path.join(relative, f)) for f in files)
        return found - set(OWN_FILES)

    def assert_nothing_else_written(self, home_before, downloaded, saved_in_cwd=()):
        self.assertEqual(self.home_files(), home_before)
        self.assertEqual(list(self.xdg_downloads.iterdir()), [])
        self.assertEqual(self.downloaded(), downloaded)
        self.assertEqual(sorted(p.name for p in self.cwd.iterdir()), list(saved_in_cwd))

    def test_responses_the_engine_would_download_write_nothing_and_downloads_go_on(self):
        self.assert_start_page_shown()  # loaded, and what it loads has been cached
        before = self.home_files()
        cases = [
            ("iframe", "/attachment/dl/html/framed.html"),
            ("iframe", "/dl/unknown/framed.dat"),
            ("navigate", "/dl/unknown/page.dat"),
            ("navigate", "/attachment/dl/html/page.html"),
        ]
        for how, url in cases:
            with self.subTest(url=url):
                self.trigger(how, url)
                self.wait_request(url)
        # A download afterwards goes on as ever; by its end the engine's would long be written.
        self.click_link("/dl/txt/after.txt")
        after = self.bundle.download_dir / "after.txt"
        self.assertEqual(self.wait_opener_calls(1), [[str(after)]])
        self.assertEqual(after.read_bytes(), expected_body("/dl/txt/after.txt"))
        self.assert_start_page_shown()
        self.assert_nothing_else_written(before, ["after.txt"])
        self.assertEqual(len(self.opener_calls()), 1)

    def test_a_download_link_of_a_download_type_takes_the_apps_way_and_a_scripts_blob_writes_nothing(self):
        self.assert_start_page_shown()
        before = self.home_files()
        # Of a download type, but in the page alone: the app cannot fetch them again.
        self.open_in_iframe("/page/blob?type=application/pdf&name=blob.pdf")
        self.open_in_iframe(
            "/page/download?name=data.pdf&href=" + urllib.parse.quote("data:application/pdf,%PDF-1.4", safe="")
        )
        # No download type: the engine's own download, which never writes.
        self.open_in_iframe("/page/download?href=/dl/html/linked.html&name=linked.html")
        self.wait_request("/page/blob")
        self.wait_request("/page/download", count=2)
        self.wait_request("/dl/html/linked.html")
        # Named by the app, not after the link's download attribute or the URL's own extension.
        url = "/dl/pdf/report?v=1.2"
        self.open_in_iframe("/page/download?href=" + urllib.parse.quote(url, safe="") + "&name=suggested.pdf")
        saved = self.bundle.download_dir / "report?v=1.pdf"
        self.assertEqual(self.wait_opener_calls(1), [[str(saved)]])
        self.assertEqual(saved.read_bytes(), expected_body(url))
        # The engine's request, then the app's own.
        self.assertEqual([r["n"] for r in self.service_requests() if r["target"] == url], [1, 2])

        # A name that asks where to save: the save dialog, as for any download.
        self.open_in_iframe("/page/download?href=/dl/pdf/download.pdf")
        chooser = self.chooser()
        self.key(chooser, "Return")
        self.wait_chooser_closed(chooser)
        proposed = self.cwd / "descarga.pdf"
        self.assertEqual(self.wait_opener_calls(2)[1], [str(proposed)])
        self.assertEqual(proposed.read_bytes(), expected_body("/dl/pdf/download.pdf"))

        self.assert_start_page_shown()
        self.assert_nothing_else_written(before, ["report?v=1.pdf"], ["descarga.pdf"])
        self.assertEqual(len(self.opener_calls()), 2)


if __name__ == "__main__":
    unittest.main()
