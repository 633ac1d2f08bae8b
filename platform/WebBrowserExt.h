// The browser extension: turns responses of its download types into downloads of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/WebBrowser.h"

namespace platform {

enum class TDownloadState : std::uint8_t { Completed, Failed, Paused, Pending, Running, Unknown };

// Asked on the main thread, inside the browser's decision on a response. `FileName` is empty on
// entry; an empty answer leaves the response to the browser.
using TDownloadStartEvent = std::function<void(TObject* Sender, const String& Uri,
                                               const String& FileExt, String& FileName)>;

// Delivered through the main thread's queue of pending calls when a download has ended.
using TDownloadStateChangeEvent =
    std::function<void(TObject* Sender, const String& FileName, TDownloadState State)>;

class TWebBrowserExt : public TComponent {
 public:
  // Attaches to `owner`, which owns the extension from then on.
  explicit TWebBrowserExt(TWebBrowser* owner);
  ~TWebBrowserExt() override;

  TDownloadStartEvent OnDownloadStart;
  TDownloadStateChangeEvent OnDownloadStateChange;

  struct Native;
  Native* NativeExt() const { return native_.get(); }

 private:
  std::unique_ptr<Native> native_;
};

// "." and the extension that the download types table gives for `mimeType` (compared without
// case, parameters ignored), or empty for a type without one. `isDownload` tells whether the
// type is a download type at all.
String FileExtForMimeType(const String& mimeType, bool* isDownload = nullptr);

}  // namespace platform
