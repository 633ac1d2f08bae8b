#include "platform/Printing.h"

namespace platform {

// A file URL keeps every character of the path (escaped, and given back unescaped), so its last
// path component is the path's last component that is not empty; the root is named "/".
String LastPathComponentOfFileURL(const String& path) {
  auto end = path.find_last_not_of(u'/');
  if (end == String::npos) return path.empty() ? String() : String(u"/");
  const auto slash = path.rfind(u'/', end);
  const auto begin = slash == String::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

}  // namespace platform
