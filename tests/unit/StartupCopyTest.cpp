// The start-up copy of the bundle's StartUp folders into the home folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Exceptions.h"
#include "platform/StartupCopy.h"
#include "platform/System.h"
#include "support/ChildProcess.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Builds a bundle tree and a home folder under a fresh mkdtemp folder, and points HOME at that
// home folder. TearDown puts HOME back and removes the whole tree.
class StartupCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's of this writable array in place and returns it.
    char pattern[] = "/tmp/startup-copy.XXXXXX";
    root_ = mkdtemp(pattern);
    bundle_ = root_ / "BrumeloCloud.app/Contents";
    home_ = root_ / "home";
    fs::create_directories(bundle_ / "MacOS");
    fs::create_directories(home_);
    const char* home = std::getenv("HOME");
    savedHome_ = home ? home : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", savedHome_.c_str(), 1);
    fs::remove_all(root_);
  }

  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The executable sits in Contents/MacOS, which lets the copy find both Resources/StartUp and
  // MacOS/StartUp relative to it.
  std::string Executable() const { return (bundle_ / "MacOS/BrumeloCloud").string(); }

  fs::path root_, bundle_, home_;
  std::string savedHome_;
};

TEST_F(StartupCopyTest, CopiesMissingFilesOfBothFoldersAndSubFoldersWithoutOverwriting) {
  Write(bundle_ / "Resources/StartUp/a.txt", "bundle a");
  Write(bundle_ / "Resources/StartUp/keep.txt", "bundle keep");
  Write(bundle_ / "Resources/StartUp/sub/deeper/b.txt", "bundle b");
  Write(bundle_ / "MacOS/StartUp/c.txt", "bundle c");
  Write(home_ / "keep.txt", "home keep");

  // Files from both StartUp folders, subfolders included, land directly in home, while the
  // existing keep.txt is left unchanged.
  RunStartupCopy(Executable());

  EXPECT_EQ(Read(home_ / "a.txt"), "bundle a");
  EXPECT_EQ(Read(home_ / "keep.txt"), "home keep");
  EXPECT_EQ(Read(home_ / "sub/deeper/b.txt"), "bundle b");
  EXPECT_EQ(Read(home_ / "c.txt"), "bundle c");

  // A file removed from home comes back at the next start; a changed one stays changed.
  fs::remove(home_ / "a.txt");
  Write(home_ / "sub/deeper/b.txt", "edited");
  // A second run copies only files missing in home: the removed a.txt comes back and the edited
  // b.txt is not overwritten.
  RunStartupCopy(Executable());
  EXPECT_EQ(Read(home_ / "a.txt"), "bundle a");
  EXPECT_EQ(Read(home_ / "sub/deeper/b.txt"), "edited");
}

TEST_F(StartupCopyTest, NoStartUpFolderCopiesNothing) {
  // With no StartUp folder the copy neither fails nor creates anything.
  RunStartupCopy(Executable());
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(StartupCopyTest, ALinkToAFolderCountsAsTheFolder) {
  Write(root_ / "elsewhere/linked.txt", "linked");
  fs::create_directories(bundle_ / "Resources");
  // The StartUp folder is a symlink, and its target's files are still copied.
  fs::create_directory_symlink(root_ / "elsewhere", bundle_ / "Resources/StartUp");
  RunStartupCopy(Executable());
  EXPECT_EQ(Read(home_ / "linked.txt"), "linked");
}

TEST_F(StartupCopyTest, EmptyHomeMeansTheAccountsHomeFolder) {
  // An empty HOME is treated like an unset one. The destination falls back to the account's home
  // folder, ends in '/', is not the root, exists, and is the same again once HOME is removed.
  setenv("HOME", "", 1);
  const std::string destination = StartupCopyDestination();
  EXPECT_FALSE(destination.empty());
  EXPECT_EQ(destination.back(), '/');
  EXPECT_NE(destination, "/");
  EXPECT_TRUE(fs::is_directory(destination));
  unsetenv("HOME");
  EXPECT_EQ(StartupCopyDestination(), destination);
}

TEST_F(StartupCopyTest, AFolderThatCannotBeMadeIsAnError) {
  Write(bundle_ / "Resources/StartUp/sub/b.txt", "b");
  // A plain file where a folder must go makes the copy throw EInOutError and leaves that file as
  // it was.
  Write(home_ / "sub", "a file where the folder must go");
  EXPECT_THROW(RunStartupCopy(Executable()), EInOutError);
  EXPECT_EQ(Read(home_ / "sub"), "a file where the folder must go");
}

// The failure during start-up ends the process with the run-time error line and status 217.
TEST_F(StartupCopyTest, FailureDuringStartUpEndsWithRuntimeError217) {
  Write(bundle_ / "Resources/StartUp/sub/b.txt", "b");
  Write(home_ / "sub", "blocking file");
  const testsupport::ChildEnd end =
      testsupport::RunInChild([&] { RunUnitStartup([&] { RunStartupCopy(Executable()); }); });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.status, 217);
  EXPECT_TRUE(
      ::testing::internal::RE::FullMatch(end.standardError, "Runtime error 217 at [0-9A-F]{16}\n"))
      << end.standardError;
}

}  // namespace
