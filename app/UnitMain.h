// The main window: the embedded browser that shows the service, and what the application adds
// to it (downloads, printing, link instructions, the hand-off to the desktop's opener).
#pragma once

#include "platform/Forms.h"
#include "platform/String.h"
#include "platform/WebBrowser.h"
#include "platform/WebBrowserExt.h"

using platform::String;

class TFormMain : public platform::TForm {
 public:
  explicit TFormMain(platform::TComponent* AOwner);

  // Published: the layout reaches these by name.
  platform::TWebBrowser* WebBrowser = nullptr;
  void FormCreate(platform::TObject* Sender);
  void WebBrowserDidFinishLoad(platform::TObject* ASender);

  // The download folder; set once by FormCreate, always ends with "/".
  String sPath;
  // The path of the last downloaded or fetched file.
  String sLastFileDownload;

  // Prints a PDF file with the shared print settings.
  void Print(String sFile);
  // Fetches `url` into the download folder under the text after its last "/".
  void DownloadFile(String url);
  // Hands a path or a link to the desktop's opener.
  void OpenShellFile(String url);

 protected:
  std::string LayoutName() const override { return "tformmain"; }
  void DeclarePublished(platform::TPublished& published) override;

  void WebBrowserExtDownloadStart(platform::TObject* Sender, const String& Uri,
                                  const String& FileExt, String& FileName);
  void WebBrowserExtDownloadStateChange(platform::TObject* Sender, const String& FileName,
                                        platform::TDownloadState State);

 private:
  platform::TWebBrowserExt* FWebBrowserExt = nullptr;
};

extern TFormMain* FormMain;

// The download folder of an executable path: its folder with ".app/Contents/MacOS/" replaced
// once by ".app/Contents/Resources/StartUp/"; always ends with "/".
String DownloadFolderOf(const String& executablePath);

// The bundle name: the path element that ends at the first ".app", its first blank removed.
String BundleNameOf(const String& executablePath);

// The service's start address for a bundle name, nothing percent-encoded.
String StartAddressFor(const String& bundleName);
