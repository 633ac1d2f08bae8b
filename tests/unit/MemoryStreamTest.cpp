// The memory stream: what it writes to a file and how it fails.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "support/Files.h"

namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using platform::String;
using platform::TMemoryStream;

// Each test gets its own temporary folder from testsupport::TempFolder; SetUp copies its path into
// folder_, which PathOf builds on.
class MemoryStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = temp_.Path(); }

  std::string PathOf(const std::string& name) const { return (folder_ / name).string(); }

  // Writes in binary mode so the earlier content is exact; the temporary stream is flushed and
  // closed at the end of the statement.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Passing size() keeps any NUL inside the bytes, which a C-string write would cut off.
  static TMemoryStream StreamOf(const std::string& bytes) {
    TMemoryStream stream;
    stream.Write(bytes.data(), bytes.size());
    return stream;
  }

  testsupport::TempFolder temp_;
  fs::path folder_;
};

TEST_F(MemoryStreamTest, WritesAppendInOrder) {
  TMemoryStream stream;
  // Write returns the number of bytes taken. A zero-length write returns 0 and adds nothing, and
  // an embedded NUL is kept, so the buffer ends as the 5 bytes "abc\0d".
  EXPECT_EQ(stream.Write("ab", 2), 2u);
  EXPECT_EQ(stream.Write("", 0), 0u);
  EXPECT_EQ(stream.Write("c\0d", 3), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Size()),
            std::string("abc\0d", 5));
}

TEST_F(MemoryStreamTest, SaveCreatesOrEmptiesTheFileAndWritesTheWholeBuffer) {
  // 3 << 20 is 3 MiB. Filling it with i % 251 gives a pattern that repeats every 251 bytes, out of
  // step with power-of-two block sizes, so a block written twice or at the wrong offset would
  // change the content.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  struct Case {
    const char* name;
    const char* before;  // null: no file there
    std::string content;
  };
  // The cases cover a new file, an old file longer than the new content (it must be truncated, not
  // partly overwritten), an emptied file, a multi-megabyte buffer, and a name with blanks and '?'
  // used exactly as given.
  const Case cases[] = {
      {"new.bin", nullptr, "fresh"},
      {"longer-before.txt", "a much longer old content", "short"},
      {"emptied.txt", "old content", ""},
      {"big.bin", "x", big},
      {"name with blanks and a?query=1 ", nullptr, "odd name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf(c.name);
    if (c.before) WriteFile(path, c.before);
    StreamOf(c.content).SaveToFile(FromUtf8(path));
    // Comparing with == inside EXPECT_TRUE keeps a failure on the 3 MiB case from printing both
    // strings in full.
    EXPECT_TRUE(testsupport::ReadFile(path) == c.content);
  }
}

TEST_F(MemoryStreamTest, SaveWritesInPlaceRatherThanReplacing) {
  const std::string path = PathOf("kept.txt");
  const std::string link = PathOf("hard-link.txt");
  WriteFile(path, "old");
  // The hard link shares the file's data. If SaveToFile wrote a new file and renamed it over the
  // old one, the link would still read "old".
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  StreamOf("new").SaveToFile(FromUtf8(path));
  EXPECT_EQ(testsupport::ReadFile(link), "new");
}

TEST_F(MemoryStreamTest, SaveFailures) {
  fs::create_directory(folder_ / "sub");
  // Writes to /dev/full always fail with "No space left on device", which produces the EWriteError
  // case through the symlink.
  fs::create_symlink("/dev/full", folder_ / "full.bin");
  const std::string oldFolder = fs::current_path();
  // The working folder moves into the temporary folder so the relative name "missing/b.txt"
  // resolves inside it; it is restored after the loop.
  fs::current_path(folder_);
  struct Case {
    std::string fileName;
    std::string className;
    String message;
  };
  const std::string folder = folder_.string();
  // Open failures raise EFCreateError with "Cannot create file \"<name>\". <reason>". A relative
  // name is shown resolved to a full path, and a trailing slash is kept as given.
  const Case cases[] = {
      {folder + "/missing/a.txt", "EFCreateError",
       FromUtf8("Cannot create file \"" + folder + "/missing/a.txt\". No such file or directory")},
      {folder + "/sub", "EFCreateError",
       FromUtf8("Cannot create file \"" + folder + "/sub\". Is a directory")},
      {folder + "/", "EFCreateError",
       FromUtf8("Cannot create file \"" + folder + "/\". Is a directory")},
      // A relative name is shown in full.
      {"missing/b.txt", "EFCreateError",
       FromUtf8("Cannot create file \"" + folder + "/missing/b.txt\". No such file or directory")},
      {folder + "/full.bin", "EWriteError", u"Stream write error: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    try {
      StreamOf("content").SaveToFile(FromUtf8(c.fileName));
      ADD_FAILURE() << "no error";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.ClassName(), c.className);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  fs::current_path(oldFolder);
  // None of the failed saves may have created the missing folder along the way.
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

// Cut at the NUL, or with the surrogate mended into U+FFFD, each name would be that of a file
// already there, which must stay as it is.
TEST_F(MemoryStreamTest, SaveRefusesANameThatWouldMeanAnotherFile) {
  const std::string replacement = "a\xEF\xBF\xBD.pdf";  // "a", U+FFFD, ".pdf"
  WriteFile(PathOf("a.pdf"), "unrelated");
  WriteFile(PathOf(replacement), "also unrelated");
  const String folder = FromUtf8(folder_.string()) + u"/";
  const struct {
    const char* what;
    String fileName;
  } cases[] = {
      {"NUL inside the name", folder + String(u"a.pdf\0x", 7)},
      {"NUL at the end", folder + String(u"a.pdf\0", 6)},
      {"unpaired high surrogate", folder + u"a" + String(1, char16_t(0xD800)) + u".pdf"},
      {"unpaired low surrogate", folder + u"a" + String(1, char16_t(0xDC00)) + u".pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      StreamOf("content").SaveToFile(c.fileName);
      ADD_FAILURE() << "saved";
    } catch (const platform::EFCreateError& e) {
      EXPECT_EQ(e.Message(), u"Cannot create file \"" + c.fileName + u"\". Invalid argument");
    }
  }
  EXPECT_EQ(testsupport::ReadFile(PathOf("a.pdf")), "unrelated");
  EXPECT_EQ(testsupport::ReadFile(PathOf(replacement)), "also unrelated");
  // Exactly two entries means no refused name created a file of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

}  // namespace
