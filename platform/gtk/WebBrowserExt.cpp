// The browser extension on WebKitGTK.
#include "platform/WebBrowserExt.h"

#include "platform/gtk/WebBrowserNative.h"

namespace platform {

struct TWebBrowserExt::Native {
  TWebBrowser* browser;
};

TWebBrowserExt::TWebBrowserExt(TWebBrowser* owner)
    : TComponent(owner), native_(std::make_unique<Native>(Native{owner})) {}

TWebBrowserExt::~TWebBrowserExt() = default;

}  // namespace platform
