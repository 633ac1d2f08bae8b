// The browser control on WebKitGTK.
//
// WebKitGTK reports a load as FINISHED after a failed or interrupted load too (and would then
// show an error page of its own). The control raises OnDidFinishLoad only for loads that
// finished without failing, and keeps the view empty on a failed start.
#include <webkit2/webkit2.h>

#include <set>

#include "platform/Application.h"
#include "platform/gtk/EngineDownloads.h"
#include "platform/gtk/Native.h"
#include "platform/gtk/WebBrowserNative.h"

namespace platform {

bool GlobalUseGPUCanvas = false;

namespace {

// Every live view, for ending their web processes when the process ends.
std::set<WebKitWebView*> liveViews;

struct LoadTracker {
  bool failed = false;
};

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* browser = static_cast<TWebBrowser*>(data);
  auto* tracker = static_cast<LoadTracker*>(
      g_object_get_data(G_OBJECT(browser->NativeControl()->widget), "brumelo-load"));
  if (event == WEBKIT_LOAD_STARTED) {
    tracker->failed = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (tracker->failed || !browser->OnDidFinishLoad) return;
    // Errors must not cross WebKit's C frames; they go where every other error goes.
    try {
      browser->OnDidFinishLoad(browser);
    } catch (const std::exception& e) {
      Application->HandleException(e);
    }
  }
}

gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer) {
  static_cast<LoadTracker*>(g_object_get_data(G_OBJECT(view), "brumelo-load"))->failed = true;
  return TRUE;  // handled: no error page of the engine's
}

}  // namespace

WebKitWebView* WebViewOf(TWebBrowser& browser) {
  return WEBKIT_WEB_VIEW(browser.NativeControl()->widget);
}

TWebBrowser::TWebBrowser(TComponent* owner) : TControl(owner) {
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_hardware_acceleration_policy(
      settings, GlobalUseGPUCanvas ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_set_data_full(G_OBJECT(view), "brumelo-load", new LoadTracker,
                         [](gpointer p) { delete static_cast<LoadTracker*>(p); });
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  StopEngineDownloads(WEBKIT_WEB_VIEW(view));
  liveViews.insert(WEBKIT_WEB_VIEW(view));
  SetNative(std::make_unique<Native>(view));
}

TWebBrowser::~TWebBrowser() {
  // Owned components (the extension) go first, while the view still exists.
  DestroyComponents();
  g_signal_handlers_disconnect_by_data(NativeControl()->widget, this);
  liveViews.erase(WebViewOf(*this));
}

void TWebBrowser::SetURL(const String& url) {
  url_ = TrimControlAndBlank(url);
  webkit_web_view_load_uri(WebViewOf(*this), ToUtf8(url_).c_str());
}

bool TWebBrowser::SetHandler(const std::string& event, TNotifyEvent handler) {
  if (event != "OnDidFinishLoad") return TControl::SetHandler(event, std::move(handler));
  OnDidFinishLoad = std::move(handler);
  return true;
}

}  // namespace platform

namespace platform::backend {
void EndHelperProcesses() {
  // No handler of ours calls into the application on the way: a load cut short here is a failed
  // one, which raises nothing.
  for (WebKitWebView* view : liveViews) {
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(OnLoadChanged), nullptr);
    webkit_web_view_terminate_web_process(view);
  }
}
}  // namespace platform::backend

namespace platform {
void SetGlobalUseGPUCanvas(bool use) { GlobalUseGPUCanvas = use; }
}  // namespace platform
