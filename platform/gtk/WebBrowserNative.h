// The WebKitGTK view behind the browser control; private to the GTK back end.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/WebBrowser.h"

namespace platform {

// The web view of a browser control that the layout made.
WebKitWebView* WebViewOf(TWebBrowser& browser);

// The drawing switch that start-up sets before the first window: GPU compositing for web views.
extern bool GlobalUseGPUCanvas;

}  // namespace platform
