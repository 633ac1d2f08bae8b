// What happens when the browser offers a download, and when one has ended.
#include "app/UnitMain.h"

using namespace platform;

void TFormMain::WebBrowserExtDownloadStart(TObject*, const String&, const String&, String&) {}

void TFormMain::WebBrowserExtDownloadStateChange(TObject*, const String&, TDownloadState) {}
