// The start-up copy: every file of the bundle's "StartUp" folders that is missing in the user's
// home folder is copied there, sub-folders included; an existing file is never overwritten.
#pragma once

#include <string>

namespace platform {

// The user's home folder with a trailing "/": HOME, or the account's home when HOME is empty.
std::string StartupCopyDestination();

// Copies the tree at `source` (when it is a folder, or a link to one) into `destination`,
// creating folders as needed and skipping files that exist there. Raises EInOutError when an
// entry cannot be copied or a folder cannot be made.
void CopyStartupTree(const std::string& source, const std::string& destination);

// Both sources of the running program into the destination: the bundle's resource folder's
// "StartUp" (Contents/Resources/StartUp/) and the executable's folder's "StartUp".
void RunStartupCopy(const std::string& executablePath);

}  // namespace platform
