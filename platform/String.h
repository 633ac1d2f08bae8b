// Text as the application holds it: UTF-16, converted to UTF-8 only where it meets the system.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

using String = std::u16string;

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, so the result is always valid UTF-8.
std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16, lenient: each byte that does not start a valid sequence becomes U+FFFD.
// For text from the system (argv, paths, messages) that may not be clean.
String FromUtf8(std::string_view bytes);

// UTF-8 to UTF-16, strict: false on any invalid, overlong, surrogate or incomplete sequence.
bool TryFromUtf8Strict(std::string_view bytes, String& out);

// ASCII-only convenience for literals built at run time.
String FromAscii(std::string_view ascii);

bool StartsWith(std::u16string_view text, std::u16string_view prefix);
bool EndsWith(std::u16string_view text, std::u16string_view suffix);  // with case
bool Contains(std::u16string_view text, std::u16string_view part);    // code units, with case

// The part of `text` after its last '/', or all of it when it holds none.
String AfterLastSlash(std::u16string_view text);

// Fills a message such as "Cannot create file \"%s\". %s": each %s or %d takes the next
// argument in turn, "%%" is a percent sign. Missing arguments leave the directive as it is.
using FormatArg = std::variant<std::u16string_view, std::int64_t>;
String Format(std::u16string_view pattern, std::initializer_list<FormatArg> args);

}  // namespace platform
