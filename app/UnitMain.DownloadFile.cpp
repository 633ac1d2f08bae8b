// Fetching a linked file into the download folder.
#include "app/UnitMain.h"

#include <memory>

#include "platform/Classes.h"
#include "platform/HTTPClient.h"

// The whole body is held in memory until the transfer has ended, so a failed fetch leaves no
// partial file. The name comes from `url` as given, never from where a redirect led.
void TFormMain::DownloadFile(String url) {
  auto stream = std::make_unique<platform::TMemoryStream>();
  {
    auto client = std::make_unique<platform::THTTPClient>();
    client->Get(url, stream.get(), {});  // the answer is released unread
  }  // the client and its connections and cookies end here, also when Get fails
  const String fileName = sPath + platform::AfterLastSlash(url);
  stream->SaveToFile(fileName);
  sLastFileDownload = fileName;
}
