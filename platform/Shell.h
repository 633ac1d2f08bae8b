// Handing a file or a link to the desktop's opener.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The desktop's opener: "xdg-open" on Linux ("open" on macOS).
const char* OpenerCommandName();

// `bytes` as one word for the POSIX shell, quoted so that the shell passes it unchanged.
// A NUL byte cannot be part of a shell command line; the caller must keep it out.
std::string QuoteShellWord(std::string_view bytes);

// Runs the opener through the shell (`system`) with `utf8` as its one argument and waits until
// it has ended. Its status and output are not looked at. A text holding a NUL byte can reach no
// program unchanged, so nothing is run for it.
void RunOpener(std::string_view utf8);

}  // namespace platform
