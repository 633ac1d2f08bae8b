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

// The UTF-8 bytes of `path` in `bytes` when they name exactly the file that `path` means; false
// for text that a file name cannot carry: a NUL would cut the name short, and an unpaired
// surrogate would turn into U+FFFD and so into another file's name.
bool ExactFileName(const String& path, std::string& bytes);

}  // namespace platform
