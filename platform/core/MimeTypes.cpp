// The browser extension's download types and the file extension that each one brings.
#include <algorithm>
#include <array>
#include <string_view>

#include "platform/WebBrowserExt.h"

namespace platform {

namespace {

struct DownloadType {
  std::u16string_view mimeType;
  std::u16string_view extension;  // empty: the table registers none for the type
};

// Lookup is a linear search for an exact match with the lower-cased type, so entries are only
// found if written in lower case without parameters.
constexpr std::array<DownloadType, 47> kDownloadTypes{{
    {u"application/gzip", u""},
    {u"application/java-archive", u"jar"},
    {u"application/msword", u"doc"},
    {u"application/octet-stream", u"bin"},
    {u"application/pdf", u"pdf"},
    {u"application/rtf", u"rtf"},
    {u"application/vnd.android.package-archive", u"apk"},
    {u"application/vnd.ms-excel", u"xls"},
    {u"application/vnd.ms-powerpoint", u"ppt"},
    {u"application/vnd.oasis.opendocument.spreadsheet", u"ods"},
    {u"application/vnd.oasis.opendocument.text", u"odt"},
    {u"application/vnd.openxmlformats-officedocument.presentationml.presentation", u"pptx"},
    {u"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", u"xlsx"},
    {u"application/vnd.openxmlformats-officedocument.wordprocessingml.document", u"docx"},
    {u"application/x-bzip2", u"bz2"},
    {u"application/x-csh", u"csh"},
    {u"application/x-disk-image", u""},
    {u"application/x-font-otf", u"otf"},
    {u"application/x-font-ttf", u"ttf"},
    {u"application/x-iso9660-image", u"iso"},
    {u"application/x-msdownload", u"exe"},
    {u"application/x-rar-compressed", u"rar"},
    {u"application/x-sh", u"sh"},
    {u"application/x-tar", u"tar"},
    {u"application/x-7z-compressed", u"7z"},
    {u"application/zip", u"zip"},
    {u"audio/flac", u""},
    {u"audio/mpeg", u"mpga"},
    {u"audio/ogg", u"oga"},
    {u"audio/wav", u""},
    {u"audio/x-aac", u"aac"},
    {u"font/woff", u""},
    {u"font/woff2", u""},
    {u"image/bmp", u"bmp"},
    {u"image/gif", u"gif"},
    {u"image/jpeg", u"jpeg"},
    {u"image/png", u"png"},
    {u"image/tiff", u"tiff"},
    {u"image/webp", u"webp"},
    {u"text/csv", u"csv"},
    {u"text/plain", u"txt"},
    {u"video/mp4", u"mp4"},
    {u"video/quicktime", u"qt"},
    {u"video/webm", u"webm"},
    {u"video/x-flv", u"flv"},
    {u"video/x-matroska", u"mkv"},
    {u"video/x-msvideo", u"avi"},
}};

// Only ASCII letters are lowered; every other character is kept as it is.
char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

// The type without parameters and surrounding blanks, in lower case.
String Essence(const String& mimeType) {
  std::u16string_view type = mimeType;
  // Without a ";" find gives npos and the whole text is kept. "Text/Plain; charset=utf-8" becomes
  // "text/plain".
  type = type.substr(0, type.find(u';'));
  while (!type.empty() && (type.front() == u' ' || type.front() == u'\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == u' ' || type.back() == u'\t')) type.remove_suffix(1);
  String lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(), LowerAscii);
  return lower;
}

}  // namespace

// isDownload may be null. It is set true for every listed type, even one with no extension:
// "audio/wav" gives true and "", "image/png" gives true and ".png", and an unlisted type gives
// false and "".
String FileExtForMimeType(const String& mimeType, bool* isDownload) {
  const String essence = Essence(mimeType);
  const auto it = std::find_if(kDownloadTypes.begin(), kDownloadTypes.end(),
                               [&](const DownloadType& t) { return t.mimeType == essence; });
  if (isDownload) *isDownload = it != kDownloadTypes.end();
  if (it == kDownloadTypes.end() || it->extension.empty()) return {};
  return u"." + String(it->extension);
}

}  // namespace platform
