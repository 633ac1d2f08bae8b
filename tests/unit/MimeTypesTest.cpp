// The download types and the extension that each brings.
#include <gtest/gtest.h>

#include "platform/WebBrowserExt.h"

using namespace platform;

// The rows show that matching ignores letter case and any parameters after ';', and that some
// download types bring an empty extension.
TEST(MimeTypesTest, DownloadTypesBringTheirExtension) {
  const struct {
    const char16_t* type;
    const char16_t* fileExt;
  } cases[] = {
      {u"application/pdf", u".pdf"},
      {u"Application/PDF", u".pdf"},
      {u"text/plain; charset=utf-8", u".txt"},
      {u"image/jpeg", u".jpeg"},
      {u"audio/mpeg", u".mpga"},
      {u"video/quicktime", u".qt"},
      {u"application/octet-stream", u".bin"},
      {u"application/vnd.openxmlformats-officedocument.wordprocessingml.document", u".docx"},
      {u"application/x-7z-compressed", u".7z"},
      // Download types that the table gives no extension.
      {u"application/gzip", u""},
      {u"application/x-disk-image", u""},
      {u"audio/flac", u""},
      {u"audio/wav", u""},
      {u"font/woff", u""},
      {u"font/woff2", u""},
  };
  for (const auto& c : cases) {
    bool isDownload = false;
    // isDownload starts false, so a passing row proves the function set it to true, including for
    // types with no extension.
    EXPECT_EQ(FileExtForMimeType(c.type, &isDownload), c.fileExt) << ToUtf8(c.type);
    EXPECT_TRUE(isDownload) << ToUtf8(c.type);
  }
}

// isDownload starts true, so the function must clear it. Near misses such as "application/pdfx"
// show that the whole type must match, not just a prefix.
TEST(MimeTypesTest, OtherTypesAreNoDownloads) {
  for (const char16_t* type : {u"text/html", u"application/json", u"image/svg+xml", u"",
                               u"application/pdfx", u"text/plain2", u"video/mp4x"}) {
    bool isDownload = true;
    EXPECT_EQ(FileExtForMimeType(type, &isDownload), u"") << ToUtf8(type);
    EXPECT_FALSE(isDownload) << ToUtf8(type);
  }
}
