// The browser extension on WebKitGTK.
//
// It watches the view's response decisions. A response of a download type is offered to
// OnDownloadStart; for a path, the navigation is cancelled (the page keeps what it showed) and
// the URL is fetched again on a worker thread of the extension's own, streamed into a temporary
// file and then put at the path. The end is reported through the main thread's queue. Any other
// response is shown or ignored, and a download that the engine started by itself comes here too
// (EngineDownloads.cpp): only the extension downloads.
#include "platform/WebBrowserExt.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/Application.h"
#include "platform/HTTPTransfer.h"
#include "platform/Thread.h"
#include "platform/gtk/EngineDownloads.h"
#include "platform/gtk/WebBrowserNative.h"

namespace platform {

namespace {

// Shared with the workers: a download may end after the extension is gone.
struct Liveness {
  TWebBrowserExt* extension;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Gathers the body's pieces into writes of one chunk. The transfer hands the body over as it
// arrives, in pieces of at most one TLS record (16 KiB): written one by one, a 1 GiB body costs
// some 65000 write() calls, each paying the file system's own per-call work; gathered, about a
// thousand. Holds at most one chunk of the body.
class ChunkedWriter {
 public:
  static constexpr std::size_t kChunk = 1 << 20;

  explicit ChunkedWriter(int fd)
      : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kChunk)) {}

  bool Add(const char* data, std::size_t size) {
    if (used_ + size > kChunk && !Flush()) return false;
    if (size >= kChunk) return WriteAll(fd_, data, size);
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return true;
  }

  bool Flush() {
    const bool ok = WriteAll(fd_, buffer_.get(), used_);
    used_ = 0;
    return ok;
  }

 private:
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// The mode that any file the app creates gets: 0666 less the process's umask. umask() reads it
// only by setting it, which would race every other thread that creates a file meanwhile; Linux
// shows it in /proc/self/status. Where it cannot be read, the file keeps the private 0600 of
// its temporary file rather than be opened wider than the user may want.
mode_t CreatedFileMode() {
  unsigned mask = 0077;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, status))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(status);
  }
  return static_cast<mode_t>(0666 & ~mask);
}

// Copies all of `in` to the end of `out` inside the kernel. copy_file_range may even share the
// blocks, but most kernels refuse it between two file systems (EXDEV), which is the only case
// that copies at all; sendfile copies between any two files.
bool CopyFile(int in, int out) {
  struct stat st {};
  if (fstat(in, &st) != 0) return false;
  off_t offset = 0;
  bool useSendfile = false;
  while (offset < st.st_size) {
    const auto left = static_cast<std::size_t>(st.st_size - offset);
    off_t from = offset;
    const ssize_t n = useSendfile ? sendfile(out, in, &from, left)
                                  : copy_file_range(in, &from, out, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && !useSendfile && offset == 0 &&
        (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      useSendfile = true;
      continue;
    }
    if (n <= 0) return false;
    offset += n;
  }
  return true;
}

// Copies the received file into a new file beside `to`, gives it `mode` and renames it over
// `to`, so that `to` is never seen half written. For a temporary folder on another file system
// than the destination. No fsync: the rename on one file system (the usual way) has none either,
// and a download is worth less than flushing a whole file to the disk each time.
bool CopyInPlace(int in, const std::string& to, mode_t mode) {
  std::string partial = to + ".partial-XXXXXX";
  const int out = mkostemp(partial.data(), O_CLOEXEC);
  if (out < 0) return false;
  bool ok = CopyFile(in, out) && fchmod(out, mode) == 0;
  ok = close(out) == 0 && ok;
  if (ok) ok = rename(partial.c_str(), to.c_str()) == 0;
  if (!ok) unlink(partial.c_str());
  return ok;
}

// Puts the received file (`fd`, named `temporary`) at `target`, replacing a file there, with
// the mode of a file the app creates. A folder at `target` is never touched: the move fails and
// the received file stays where it is, private. The mode is given after the rename, so the file
// is never open to others in the shared temporary folder; should that fail, the file in place
// stays private, which is no reason to report the download failed.
bool MoveIntoPlace(int fd, const std::string& temporary, const std::string& target) {
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  const mode_t mode = CreatedFileMode();
  if (rename(temporary.c_str(), target.c_str()) == 0) {
    fchmod(fd, mode);
    return true;
  }
  if (errno != EXDEV) return false;
  if (!CopyInPlace(fd, target, mode)) return false;
  unlink(temporary.c_str());
  return true;
}

String FileUrlOf(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  String result = uri ? FromUtf8(uri) : FromUtf8("file://" + path);
  g_free(uri);
  return result;
}

// The worker: one GET of `url` into a temporary file, then the file into place. mkostemp makes
// the file 0600: nobody else reads a download in the shared temporary folder, also when its
// move fails and its address is handed on.
void Download(std::shared_ptr<Liveness> liveness, std::string url, String target,
              std::string userAgent) {
  std::string temporary = std::string(g_get_tmp_dir()) + "/brumelo-download-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  String fileName = target;
  TDownloadState state = TDownloadState::Failed;
  if (fd >= 0) {
    http::TransferSettings settings;
    // A large file may take long; only a stall ends it.
    settings.totalTimeoutMs = INT_MAX;
    settings.cookies = http::NewCookieStore();
    settings.userAgent = std::move(userAgent);
    // Fewer, larger reads where the connection has more waiting (plain HTTP); a TLS record
    // stays 16 KiB whatever this is.
    settings.receiveBufferSize = 256 * 1024;
    ChunkedWriter writer(fd);
    const http::Transfer transfer = http::PerformGet(
        url, settings,
        [&writer](const char* data, std::size_t size) { return writer.Add(data, size); });
    const bool received = transfer.outcome == http::Transfer::Outcome::Answered && writer.Flush();
    const bool moved = received && MoveIntoPlace(fd, temporary, ToUtf8(target));
    // Closed on every way out; a file system that reports a lost write only here (NFS) fails
    // the download, although a moved file is already in place by then.
    const bool closed = close(fd) == 0;
    if (received && closed) {
      state = TDownloadState::Completed;
      if (!moved) fileName = FileUrlOf(temporary);
    } else if (!moved) {
      unlink(temporary.c_str());
    }
  }
  TThread::Queue([liveness, fileName, state] {
    TWebBrowserExt* extension = liveness->extension;
    if (extension && extension->OnDownloadStateChange) {
      extension->OnDownloadStateChange(extension, fileName, state);
    }
  });
}

}  // namespace

struct TWebBrowserExt::Native {
  TWebBrowser* browser = nullptr;
  std::shared_ptr<Liveness> liveness;
  gulong handler = 0;
};

namespace {

// The extension's own fetch of `url` into `fileName`, on a worker thread.
void StartOwnDownload(TWebBrowserExt* extension, const std::string& url, const String& fileName) {
  // The engine's own User-Agent, read here on the main thread where the view lives: the service
  // sees one client for the page and its download (libcurl sends none, and some servers and
  // firewalls refuse such a request).
  const gchar* userAgent = webkit_settings_get_user_agent(
      webkit_web_view_get_settings(WebViewOf(*extension->NativeExt()->browser)));
  std::thread(Download, extension->NativeExt()->liveness, url, fileName,
              std::string(userAgent ? userAgent : ""))
      .detach();
}

// Asks OnDownloadStart for the path; false when it failed. Errors must not cross WebKit's C
// frames: the user sees the error like any other.
bool AskDownloadStart(TWebBrowserExt* extension, const std::string& url, const String& fileExt,
                      String& fileName) {
  try {
    extension->OnDownloadStart(extension, FromUtf8(url), fileExt, fileName);
    return true;
  } catch (const std::exception& e) {
    Application->HandleException(e);
    return false;
  }
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* extension = static_cast<TWebBrowserExt*>(data);
  WebKitURIResponse* response =
      webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  bool isDownload = false;
  const char* mime = webkit_uri_response_get_mime_type(response);
  const String fileExt = FileExtForMimeType(FromUtf8(mime ? mime : ""), &isDownload);
  if (!isDownload || !extension->OnDownloadStart) {
    UseOrIgnoreResponse(decision);
    return TRUE;
  }

  const std::string url = webkit_uri_response_get_uri(response);
  String fileName;
  if (!AskDownloadStart(extension, url, fileExt, fileName)) {
    // Neither shown nor downloaded.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (fileName.empty()) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  StartOwnDownload(extension, url, fileName);
  return TRUE;
}

// A download that the engine started by itself, which no response decision saw (a link with the
// download attribute, one that a script clicked): one of the download types is offered and
// fetched as its response would have been. There is no frame to hand it back to, so an empty
// answer ends it; a blob: or data: address lives in the page alone and cannot be fetched again.
void TakeOverEngineDownload(const std::shared_ptr<Liveness>& liveness, const std::string& url,
                            const std::string& mimeType) {
  TWebBrowserExt* extension = liveness->extension;
  bool isDownload = false;
  const String fileExt = FileExtForMimeType(FromUtf8(mimeType), &isDownload);
  const char* scheme = g_uri_peek_scheme(url.c_str());
  const bool fetchable = scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
  if (!extension || !isDownload || !fetchable || !extension->OnDownloadStart) return;
  String fileName;
  if (!AskDownloadStart(extension, url, fileExt, fileName)) return;
  // The save dialog may have outlived the extension.
  if (!fileName.empty() && liveness->extension) StartOwnDownload(extension, url, fileName);
}

}  // namespace

TWebBrowserExt::TWebBrowserExt(TWebBrowser* owner)
    : TComponent(owner), native_(std::make_unique<Native>()) {
  native_->browser = owner;
  native_->liveness = std::make_shared<Liveness>(Liveness{this});
  native_->handler =
      g_signal_connect(WebViewOf(*owner), "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  SetEngineDownloadTaker(
      WebViewOf(*owner),
      [liveness = native_->liveness](const std::string& url, const std::string& mimeType) {
        TakeOverEngineDownload(liveness, url, mimeType);
      });
}

TWebBrowserExt::~TWebBrowserExt() {
  native_->liveness->extension = nullptr;
  SetEngineDownloadTaker(WebViewOf(*native_->browser), {});
  g_signal_handler_disconnect(WebViewOf(*native_->browser), native_->handler);
}

}  // namespace platform
