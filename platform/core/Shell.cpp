#include "platform/Shell.h"

#include <cstdlib>

namespace platform {

const char* OpenerCommandName() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

std::string QuoteShellWord(std::string_view bytes) {
  // Inside single quotes the shell takes every byte literally; a single quote itself is closed,
  // escaped and reopened.
  std::string word = "'";
  word.reserve(bytes.size() + 2);
  for (const char c : bytes) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

void RunOpener(std::string_view utf8) {
  // The command line is a C string: a NUL would cut the text short and hand the opener a
  // different path or link than the one asked for.
  if (utf8.find('\0') != std::string_view::npos) return;
  const std::string commandLine = std::string(OpenerCommandName()) + ' ' + QuoteShellWord(utf8);
  // Whether the opener managed is its own business; the status is deliberately not read.
  [[maybe_unused]] const int status = std::system(commandLine.c_str());
}

}  // namespace platform
