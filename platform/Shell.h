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

// Runs the opener through the shell (`/bin/sh -c`, as `system` does) with `utf8` as its one
// argument and waits until it has ended, but no longer than a short grace: an opener that runs the
// program in the foreground is left running then, and is reaped when it ends. Its status and
// output are not looked at. A text holding a NUL byte can reach no program unchanged, so nothing
// is run for it.
void RunOpener(std::string_view utf8);

}  // namespace platform
