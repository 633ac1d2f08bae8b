// Path functions with the platform's rules: "/" is the only separator, and a control character
// (code below 32) in a path is an error.
#pragma once

#include "platform/String.h"

namespace platform {

class TPath {
 public:
  // The text after the last "/", cut before its last "." (a leading "." gives an empty stem).
  // Raises EInOutArgumentException for a control character in `fileName`.
  static String GetFileNameWithoutExtension(const String& fileName);

  // `path1` and `path2` joined with one "/". An empty `path2` gives `path1` unchecked; with
  // `checkArgs`, a control character in `path1`, then in `path2`, raises
  // EInOutArgumentException naming the offending string.
  static String Combine(const String& path1, const String& path2, bool checkArgs = true);

  // `path` made absolute against the working folder when it is relative; nothing else is
  // normalised. Error messages name files this way.
  static String GetFullPath(const String& path);

  // True when `path` holds a character that a path may not hold (a code below 32).
  static bool HasInvalidPathChars(const String& path);
};

}  // namespace platform
