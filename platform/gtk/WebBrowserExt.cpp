// The browser extension on WebKitGTK.
//
// It watches the view's response decisions. A response of a download type is offered to
// OnDownloadStart; for a path, the navigation is cancelled (the page keeps what it showed) and
// the URL is fetched again on a worker thread of the extension's own, streamed into a temporary
// file and then put at the path. The end is reported through the main thread's queue.
#include "platform/WebBrowserExt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <thread>

#include "platform/Application.h"
#include "platform/HTTPTransfer.h"
#include "platform/Thread.h"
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

// Copies `from` into a new file beside `to` and renames it over `to`, so that `to` is never
// seen half written. For a temporary folder on another file system than the destination.
bool CopyInPlace(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string partial = to + ".partial-XXXXXX";
  const int out = mkostemp(partial.data(), O_CLOEXEC);
  bool ok = out >= 0;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = WriteAll(out, buffer, static_cast<std::size_t>(n));
  }
  close(in);
  if (out >= 0) {
    ok = fchmod(out, 0644) == 0 && fsync(out) == 0 && ok;
    ok = close(out) == 0 && ok;
  }
  if (ok) ok = rename(partial.c_str(), to.c_str()) == 0;
  if (!ok && out >= 0) unlink(partial.c_str());
  return ok;
}

// Puts the received file at `target`, replacing a file there. A folder at `target` is never
// touched: the move fails and the received file stays where it is.
bool MoveIntoPlace(const std::string& temporary, const std::string& target) {
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  if (rename(temporary.c_str(), target.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  if (!CopyInPlace(temporary, target)) return false;
  unlink(temporary.c_str());
  return true;
}

String FileUrlOf(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  String result = uri ? FromUtf8(uri) : FromUtf8("file://" + path);
  g_free(uri);
  return result;
}

// The worker: one GET of `url` into a temporary file, then the file into place.
void Download(std::shared_ptr<Liveness> liveness, std::string url, String target) {
  std::string temporary = std::string(g_get_tmp_dir()) + "/brumelo-download-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  String fileName = target;
  TDownloadState state = TDownloadState::Failed;
  if (fd >= 0) {
    http::TransferSettings settings;
    // A large file may take long; only a stall ends it.
    settings.totalTimeoutMs = INT_MAX;
    settings.cookies = http::NewCookieStore();
    const http::Transfer transfer = http::PerformGet(
        url, settings,
        [fd](const char* data, std::size_t size) { return WriteAll(fd, data, size); });
    const bool written = fchmod(fd, 0644) == 0 && close(fd) == 0;
    if (transfer.outcome == http::Transfer::Outcome::Answered && written) {
      state = TDownloadState::Completed;
      if (!MoveIntoPlace(temporary, ToUtf8(target))) fileName = FileUrlOf(temporary);
    } else {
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

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* extension = static_cast<TWebBrowserExt*>(data);
  WebKitURIResponse* response =
      webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  bool isDownload = false;
  const char* mime = webkit_uri_response_get_mime_type(response);
  const String fileExt = FileExtForMimeType(FromUtf8(mime ? mime : ""), &isDownload);
  if (!isDownload || !extension->OnDownloadStart) return FALSE;

  const std::string url = webkit_uri_response_get_uri(response);
  String fileName;
  try {
    extension->OnDownloadStart(extension, FromUtf8(url), fileExt, fileName);
  } catch (const std::exception& e) {
    // Errors must not cross WebKit's C frames. The response is then neither shown nor
    // downloaded, and the user sees the error like any other.
    webkit_policy_decision_ignore(decision);
    Application->HandleException(e);
    return TRUE;
  }
  if (fileName.empty()) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  std::thread(Download, extension->NativeExt()->liveness, url, fileName).detach();
  return TRUE;
}

}  // namespace

TWebBrowserExt::TWebBrowserExt(TWebBrowser* owner)
    : TComponent(owner), native_(std::make_unique<Native>()) {
  native_->browser = owner;
  native_->liveness = std::make_shared<Liveness>(Liveness{this});
  native_->handler =
      g_signal_connect(WebViewOf(*owner), "decide-policy", G_CALLBACK(OnDecidePolicy), this);
}

TWebBrowserExt::~TWebBrowserExt() {
  native_->liveness->extension = nullptr;
  g_signal_handler_disconnect(WebViewOf(*native_->browser), native_->handler);
}

}  // namespace platform
