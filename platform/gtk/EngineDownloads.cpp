// Downloads of the engine's own.
//
// WebKitGTK downloads by itself, with no window and no message, into the XDG download folder (or
// HOME when there is none): a response whose decision is left to its default and that carries
// "Content-Disposition: attachment" (of any type, also text/html), a link with the download
// attribute, a download that a script starts (a link with the attribute made and clicked, to an
// http, blob: or data: address), webkit_web_view_download_uri, and the context menu's download
// entries. Only the first passes through the view's response decision; the others reach the
// application only as the web context's "download-started", and their response only in the
// download's "decide-destination". Only the browser extension downloads here, so:
// - a response decision never chooses the engine's download (UseOrIgnoreResponse); a type that
//   the engine cannot show is ignored as 2.50's default does, whatever another version does;
// - every WebKitDownload is cancelled when it asks for its destination, before it has created
//   any file. Its response never reached a response decision, so the view's taker (the
//   extension) may then handle it as its own; one it cannot fetch again is simply not written.
#include "platform/gtk/EngineDownloads.h"

#include <string_view>
#include <utility>

namespace platform {

namespace {

constexpr char kTakerKey[] = "brumelo-engine-download-taker";
constexpr char kStoppedKey[] = "brumelo-engine-downloads-stopped";

// As the engine tells an attachment: the disposition type, before any ";" and without blanks.
bool IsAttachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* value =
      headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string_view type(value);
  type = type.substr(0, type.find(';'));
  const std::size_t first = type.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  type = type.substr(first, type.find_last_not_of(" \t\r\n") - first + 1);
  return type.size() == 10 && g_ascii_strncasecmp(type.data(), "attachment", 10) == 0;
}

gboolean OnDecideDestination(WebKitDownload* download, gchar*, gpointer) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  const char* mime = response ? webkit_uri_response_get_mime_type(response) : nullptr;
  const std::string url = uri ? uri : "";
  const std::string mimeType = mime ? mime : "";
  WebKitWebView* view = webkit_download_get_web_view(download);
  // No destination has been set: cancelled now, the download has written nothing.
  webkit_download_cancel(download);
  const auto* taker =
      view ? static_cast<TEngineDownloadTaker*>(g_object_get_data(G_OBJECT(view), kTakerKey))
           : nullptr;
  if (taker && *taker && !url.empty()) {
    // A copy: the taker may wait in a dialog, during which its owner may remove it.
    const TEngineDownloadTaker take = *taker;
    take(url, mimeType);
  }
  return TRUE;  // handled: the engine picks no destination of its own
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
}

}  // namespace

void UseOrIgnoreResponse(WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response) &&
      !IsAttachment(webkit_response_policy_decision_get_response(response))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
}

void StopEngineDownloads(WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  if (g_object_get_data(G_OBJECT(context), kStoppedKey)) return;
  g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
  g_object_set_data(G_OBJECT(context), kStoppedKey, GINT_TO_POINTER(1));
}

void SetEngineDownloadTaker(WebKitWebView* view, TEngineDownloadTaker taker) {
  if (!taker) {
    g_object_set_data(G_OBJECT(view), kTakerKey, nullptr);
    return;
  }
  g_object_set_data_full(G_OBJECT(view), kTakerKey, new TEngineDownloadTaker(std::move(taker)),
                         [](gpointer p) { delete static_cast<TEngineDownloadTaker*>(p); });
}

}  // namespace platform
