/*
 * Trims from both ends every UTF-16 unit at or below space, so both control characters and blanks
 * go.
 */
#include "platform/WebBrowser.h"

namespace platform {

String TrimControlAndBlank(const String& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] <= u' ') ++begin;
  while (end > begin && text[end - 1] <= u' ') --end;
  return text.substr(begin, end - begin);
}

}  // namespace platform
