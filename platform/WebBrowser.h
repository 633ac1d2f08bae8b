// The embedded browser control.
#pragma once

#include "platform/Forms.h"

namespace platform {

using TWebBrowserDidFinishLoad = std::function<void(TObject* ASender)>;

class TWebBrowser : public TControl {
 public:
  explicit TWebBrowser(TComponent* owner);
  ~TWebBrowser() override;

  // Setting the address removes every character up to U+0020 from both of its ends, stores it
  // and starts the navigation at once.
  const String& URL() const { return url_; }
  void SetURL(const String& url);

  // Raised on the main thread when a navigation of the page finishes without failing. A load
  // that fails or is interrupted raises nothing, and leaves no error page of the engine's.
  TWebBrowserDidFinishLoad OnDidFinishLoad;

  bool SetHandler(const std::string& event, TNotifyEvent handler) override;

 private:
  String url_;
};

// The characters up to U+0020 removed from both ends, as the browser's address setter does.
String TrimControlAndBlank(const String& text);

}  // namespace platform
