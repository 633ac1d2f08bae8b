/*
 * Path helpers on UTF-16 text with "/" as the only separator: making a path absolute against the
 * working directory, rejecting control characters, taking a file's stem, joining two paths and
 * checking that a name survives a round trip through UTF-8.
 */
#include "platform/Path.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/Exceptions.h"

namespace platform {

namespace {

void CheckPath(const String& path) {
  if (TPath::HasInvalidPathChars(path)) {
    throw EInOutArgumentException(u"Invalid characters in path\n[" + path + u"]");
  }
}

}  // namespace

String TPath::GetFullPath(const String& path) {
  if (StartsWith(path, u"/")) return path;
  char buffer[PATH_MAX];
  // When the working directory cannot be read, the relative path comes back unchanged.
  if (getcwd(buffer, sizeof buffer) == nullptr) return path;
  String folder = FromUtf8(buffer);
  if (!EndsWith(folder, u"/")) folder += u'/';
  return folder + path;
}

bool TPath::HasInvalidPathChars(const String& path) {
  return std::any_of(path.begin(), path.end(), [](char16_t c) { return c < 32; });
}

String TPath::GetFileNameWithoutExtension(const String& fileName) {
  if (fileName.empty()) return {};
  CheckPath(fileName);
  const String name = AfterLastSlash(fileName);
  const auto dot = name.rfind(u'.');
  // Only the last dot counts: "a.tar.gz" gives "a.tar" and ".bashrc" gives "".
  return dot == String::npos ? name : name.substr(0, dot);
}

bool ExactFileName(const String& path, std::string& bytes) {
  if (path.find(u'\0') != String::npos) return false;
  bytes = ToUtf8(path);
  String back;
  // True only when the text has no NUL and its UTF-8 bytes, left in `bytes`, decode strictly to
  // the same text.
  return TryFromUtf8Strict(bytes, back) && back == path;
}

String TPath::Combine(const String& path1, const String& path2, bool checkArgs) {
  if (path2.empty()) return path1;
  if (checkArgs) {
    CheckPath(path1);
    CheckPath(path2);
  }
  // An absolute second path replaces the first one entirely.
  if (path1.empty() || path2.front() == u'/') return path2;
  if (path1.back() == u'/') return path1 + path2;
  return path1 + u'/' + path2;
}

}  // namespace platform
