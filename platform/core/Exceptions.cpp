/*
 * Builds exceptions and turns system errors and exceptions into text.
 */
#include "platform/Exceptions.h"

#include <cstring>

namespace platform {

// Not inlined, so the recorded return address is that of the code constructing the exception.
__attribute__((noinline)) Exception::Exception(String message)
    : message_(std::move(message)),
      what_(ToUtf8(message_)),
      address_(__builtin_extract_return_addr(__builtin_return_address(0))) {}

String SystemErrorMessage(int error) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return FromUtf8(text);
}

String MessageOf(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
  return FromUtf8(e.what());
}

// Adds a full stop only after a code unit above '.': "Failed" becomes "Failed.", while "Done." and
// "Wait!" stay as they are.
String MessageForDisplay(const String& message) {
  if (!message.empty() && message.back() > u'.') return message + u".";
  return message;
}

}  // namespace platform
