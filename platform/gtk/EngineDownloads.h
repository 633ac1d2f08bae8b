// Downloads of the engine's own, which never write a file; private to the GTK back end.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace platform {

// Decides a response that is nobody's download: shown where the engine would show it, else
// ignored, so that the frame keeps what it showed. Never the engine's own download.
void UseOrIgnoreResponse(WebKitPolicyDecision* decision);

// From now on every download that the engine starts by itself in a view of `view`'s web context
// is stopped before it writes anything. Once per context, however often it is called.
void StopEngineDownloads(WebKitWebView* view);

// Takes over a download that the engine started by itself in a page of the view, given the final
// URL and the MIME type of its response; it runs on the main thread once the download has
// been stopped.
using TEngineDownloadTaker =
    std::function<void(const std::string& url, const std::string& mimeType)>;

// The taker for downloads from `view`; an empty function removes it.
void SetEngineDownloadTaker(WebKitWebView* view, TEngineDownloadTaker taker);

}  // namespace platform
