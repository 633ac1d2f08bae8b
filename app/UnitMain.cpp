/*
 * Sets up the main window. FormCreate hooks the browser extension's download events to this
 * window's methods, sizes the window, and derives the download folder and start address from the
 * executable path. The first finished page load then deletes the splash window.
 */
#include "app/UnitMain.h"

#include "app/UnitFormSplash.h"
#include "platform/System.h"

using namespace platform;

TFormMain* FormMain = nullptr;

namespace {
// Fixed at build time: nothing at run time changes which service the window opens.
constexpr char16_t kServiceOrigin[] = u"" BRUMELO_SERVICE_ORIGIN;
}  // namespace

String DownloadFolderOf(const String& executablePath) {
  // With no slash the folder starts empty and becomes just "/". For example,
  // "/A/B.app/Contents/MacOS/b" becomes "/A/B.app/Contents/Resources/StartUp/".
  const auto slash = executablePath.rfind(u'/');
  String folder = slash == String::npos ? String() : executablePath.substr(0, slash + 1);
  if (!EndsWith(folder, u"/")) folder += u'/';
  const String bundleExe = u".app/Contents/MacOS/";
  const auto at = folder.find(bundleExe);
  if (at != String::npos) folder.replace(at, bundleExe.size(), u".app/Contents/Resources/StartUp/");
  return folder;
}

String BundleNameOf(const String& executablePath) {
  const auto app = executablePath.find(u".app");
  // A path without ".app" gives an empty name, so the start address ends in "n=".
  if (app == String::npos) return {};
  // For example, "/Apps/My App.app/..." gives "My App", then "MyApp". Only the first blank is
  // removed, so "A B C" becomes "AB C".
  String name = AfterLastSlash(executablePath.substr(0, app));
  const auto blank = name.find(u' ');
  if (blank != String::npos) name.erase(blank, 1);
  return name;
}

String StartAddressFor(const String& bundleName) {
  return String(kServiceOrigin) + u"?p=mac&n=" + bundleName;
}

TFormMain::TFormMain(TComponent* AOwner) : TForm(AOwner) {}

void TFormMain::DeclarePublished(TPublished& published) {
  published.Field("WebBrowser", WebBrowser);
  published.Handler("FormCreate", [this](TObject* Sender) { FormCreate(Sender); });
  published.Handler("WebBrowserDidFinishLoad",
                    [this](TObject* ASender) { WebBrowserDidFinishLoad(ASender); });
}

void TFormMain::FormCreate(TObject*) {
  FWebBrowserExt = new TWebBrowserExt(WebBrowser);
  FWebBrowserExt->OnDownloadStart = [this](TObject* Sender, const String& Uri,
                                           const String& FileExt, String& FileName) {
    WebBrowserExtDownloadStart(Sender, Uri, FileExt, FileName);
  };
  FWebBrowserExt->OnDownloadStateChange = [this](TObject* Sender, const String& FileName,
                                                 TDownloadState State) {
    WebBrowserExtDownloadStateChange(Sender, FileName, State);
  };
  SetWidth(1280);
  SetHeight(720);
  const String executablePath = ParamStr(0);
  sPath = DownloadFolderOf(executablePath);
  WebBrowser->SetURL(StartAddressFor(BundleNameOf(executablePath)));
}

void TFormMain::WebBrowserDidFinishLoad(TObject*) {
  // The pointer is cleared after the first deletion, so later page loads stop here.
  if (!FormSplash) return;
  delete FormSplash;
  FormSplash = nullptr;
}
