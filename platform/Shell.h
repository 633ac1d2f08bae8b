// Handing a file or a link to the desktop's opener.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The desktop's opener: "xdg-open" on Linux ("open" on macOS).
const char* OpenerCommandName();

// `bytes` as one word for the POSIX shell, quoted so that the shell passes it unchanged.
std::string QuoteShellWord(std::string_view bytes);

}  // namespace platform
