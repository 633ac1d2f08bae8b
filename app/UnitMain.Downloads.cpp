// What happens when the browser offers a download, and when one has ended.
#include "app/UnitMain.h"

#include <memory>

#include "app/DownloadDispatch.h"
#include "platform/Dialogs.h"
#include "platform/Exceptions.h"
#include "platform/Path.h"

using namespace platform;

// The local name is the URL's last segment without its extension, plus the extension of the
// response's type. A name ending in "download.pdf" lets the user choose where to save instead;
// an empty answer leaves the response to the browser.
void TFormMain::WebBrowserExtDownloadStart(TObject*, const String& Uri, const String& FileExt,
                                           String& FileName) {
  FileName = TPath::Combine(sPath, TPath::GetFileNameWithoutExtension(Uri) + FileExt, true);
  if (EndsWith(FileName, u"download.pdf")) {
    const auto dialog = std::make_unique<TSaveDialog>(nullptr);
    dialog->FileName = u"descarga" + FileExt;
    FileName = dialog->Execute() ? dialog->FileName : String();
  }
}

// A failed download is not acted on: nothing new was written at its path, so printing, following
// or opening what stands there would act on an older file. The user is told instead.
void TFormMain::WebBrowserExtDownloadStateChange(TObject*, const String& FileName,
                                                 TDownloadState State) {
  sLastFileDownload = FileName;
  if (State == TDownloadState::Failed) {
    throw EDownloadError(Format(u"Cannot download file \"%s\".", {FileName}));
  }
  DispatchDownload(FileName, sPath,
                   {[this](const String& sFile) { Print(sFile); },
                    [this](const String& url) { DownloadFile(url); },
                    [this](const String& url) { OpenShellFile(url); }});
}
