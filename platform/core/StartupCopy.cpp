/*
 * Copies a "StartUp" folder shipped with the program into the user's home folder. RunStartupCopy
 * finds the resource folder, which is inside a bundle or else beside the executable, and gets the
 * destination from StartupCopyDestination. It passes each source folder that exists to
 * CopyStartupTree, which walks it recursively, recreating folders and copying only files that are
 * not yet present. Failing to list, create or copy throws EInOutError through Fail.
 */
#include "platform/StartupCopy.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/Exceptions.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

[[noreturn]] void Fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw EInOutError(FromUtf8(what + " \"" + path.string() + "\". " + ec.message()));
}

bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);  // follows links: a link to a folder counts
}

}  // namespace

std::string StartupCopyDestination() {
  const char* home = std::getenv("HOME");
  std::string folder = home ? home : "";
  // An empty HOME counts as unset and the password database is asked instead; if that lookup fails
  // as well, the result is just "/".
  if (folder.empty()) {
    if (const passwd* account = getpwuid(getuid())) folder = account->pw_dir;
  }
  return folder + "/";
}

void CopyStartupTree(const std::string& source, const std::string& destination) {
  std::error_code ec;
  fs::directory_iterator entries(source, ec);
  if (ec) Fail("Cannot list folder", source, ec);
  for (const fs::directory_entry& entry : entries) {
    const fs::path target = fs::path(destination) / entry.path().filename();
    // Folders are merged rather than replaced: create_directories succeeds on an existing folder,
    // and the recursion continues into it.
    if (IsFolder(entry.path())) {
      fs::create_directories(target, ec);
      if (ec) Fail("Cannot create folder", target, ec);
      CopyStartupTree(entry.path().string(), target.string());
    } else if (!fs::exists(fs::symlink_status(target, ec))) {
      fs::copy_file(entry.path(), target, fs::copy_options::none, ec);
      if (ec) Fail("Cannot copy file", entry.path(), ec);
    }
  }
}

void RunStartupCopy(const std::string& executablePath) {
  const fs::path exeFolder = fs::path(executablePath).parent_path();
  // The bundle's resource folder sits beside Contents/MacOS; outside a bundle it is the
  // executable's own folder.
  fs::path resources = exeFolder;
  // For example, /X.app/Contents/MacOS/prog gives /X.app/Contents/Resources.
  if (exeFolder.filename() == "MacOS" && exeFolder.parent_path().filename() == "Contents") {
    resources = exeFolder.parent_path() / "Resources";
  }
  const std::string destination = StartupCopyDestination();
  // Resources is copied first; outside a bundle both paths are the same folder, and the second
  // pass copies nothing because every file is already present.
  for (const fs::path& source : {resources / "StartUp", exeFolder / "StartUp"}) {
    if (IsFolder(source)) CopyStartupTree(source.string(), destination);
  }
}

}  // namespace platform
