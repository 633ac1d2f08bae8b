// A list of text lines loaded from a file.
#pragma once

#include <string_view>
#include <vector>

#include "platform/String.h"

namespace platform {

class TStringList {
 public:
  // Reads the whole file and splits it into lines. The encoding is taken from a byte-order mark
  // (UTF-8, UTF-16 LE, UTF-16 BE), else strict UTF-8. Lines end at CR, LF or CR LF; a break at
  // the very end adds no empty line. EFOpenError "Cannot open file "%s". %s" when the file
  // cannot be opened; EEncodingError "No mapping for the Unicode character exists in the target
  // multi-byte code page" on a byte that cannot be decoded.
  void LoadFromFile(const String& fileName);

  // The same from bytes already in memory.
  void LoadFromBytes(std::string_view bytes);

  int Count() const { return static_cast<int>(lines_.size()); }
  const String& Strings(int index) const { return lines_.at(static_cast<std::size_t>(index)); }

 private:
  std::vector<String> lines_;
};

}  // namespace platform
