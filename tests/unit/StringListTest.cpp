// Loading a text file into lines: encodings by byte-order mark, line ends, and the failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/StringList.h"
#include "support/Files.h"

namespace {

namespace fs = std::filesystem;
using platform::String;
using platform::TStringList;

// `units` as UTF-16 bytes of the given order, surrogates and all, without a mark.
std::string Utf16(std::u16string_view units, bool bigEndian) {
  // Delegates to the shared test helper so the UTF-16 cases can be written as string literals.
  return testsupport::Utf16Bytes(units, bigEndian);
}

// The one message expected from every decoding failure, whatever the encoding.
constexpr char16_t kNoMapping[] =
    u"No mapping for the Unicode character exists in the target multi-byte code page";

class StringListTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = temp_.Path(); }

  // Writes `bytes` to a file in the folder and returns its path as the application holds it.
  String Write(const String& name, const std::string& bytes) {
    // The path is held as UTF-16 and converted to UTF-8 for the stream, so an accented name lands
    // on disk as UTF-8 bytes.
    const String path = platform::FromUtf8(folder_.string()) + u"/" + name;
    std::ofstream(platform::ToUtf8(path), std::ios::binary) << bytes;
    return path;
  }

  // Copies the lines by index from 0 to Count() - 1 so whole lists can be compared.
  static std::vector<String> Lines(const TStringList& list) {
    std::vector<String> lines;
    for (int i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
    return lines;
  }

  testsupport::TempFolder temp_;
  fs::path folder_;
};

TEST_F(StringListTest, DecodesAndSplitsTheWholeFile) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<String> lines;  // empty with `fails` set: the load must fail
    bool fails = false;
  };
  // Byte-order marks for UTF-16: little-endian first, then big-endian.
  const std::string utf16le = "\xFF\xFE";
  const std::string utf16be = "\xFE\xFF";
  // LF, CR LF and CR each end one line, and a final break adds no empty line. "a\r\r\nb\n\nc\n\r"
  // splits as a, "" (the CR LF), b, "" (the second LF), c, "" (the final CR). A mark picks the
  // encoding and is dropped, a mark alone gives no lines, and any bytes not valid in the chosen
  // encoding fail the whole load.
  const Case cases[] = {
      // Line ends.
      {"LF", "https://a/b\nsecond\n", {u"https://a/b", u"second"}},
      {"CR LF", "https://a/b\r\nsecond\r\n", {u"https://a/b", u"second"}},
      {"CR", "https://a/b\rsecond\r", {u"https://a/b", u"second"}},
      {"no line break", "https://a/b", {u"https://a/b"}},
      {"mixed, with empty lines", "a\r\r\nb\n\nc\n\r", {u"a", u"", u"b", u"", u"c", u""}},
      {"LF CR is two breaks", "a\n\rb", {u"a", u"", u"b"}},
      {"leading line break", "\nhttps://a/b", {u"", u"https://a/b"}},
      {"only a line break", "\r\n", {u""}},
      {"blanks and tabs kept", "  https://a/b c \t\n", {u"  https://a/b c \t"}},
      {"empty", "", {}},
      // Encodings.
      {"UTF-8 without mark", "Ñandú €😀\nx", {u"Ñandú €😀", u"x"}},
      {"UTF-8 mark", "\xEF\xBB\xBFÑ\nx", {u"Ñ", u"x"}},
      {"UTF-8 mark only", "\xEF\xBB\xBF", {}},
      {"UTF-8 mark, then a break", "\xEF\xBB\xBF\n", {u""}},
      {"UTF-16 LE", utf16le + Utf16(u"Ñ\r\nx😀", false), {u"Ñ", u"x😀"}},
      {"UTF-16 BE", utf16be + Utf16(u"Ñ\r\nx😀", true), {u"Ñ", u"x😀"}},
      {"UTF-16 LE mark only", utf16le, {}},
      {"UTF-16 BE mark only", utf16be, {}},
      // Bytes that are not text in the encoding chosen.
      {"Windows-1252 letter in a later line", "https://a/b\nCaf\xE9\n", {}, true},
      {"invalid byte in the first line", "\xE9https://a/b\n", {}, true},
      {"sequence cut off at the end", "https://a/b\n\xC3", {}, true},
      {"overlong sequence", "\xC0\xAF", {}, true},
      {"encoded surrogate", "\xED\xA0\x80", {}, true},
      {"incomplete UTF-8 mark", "\xEF\xBB", {}, true},
      {"UTF-8 mark, then an invalid byte", "\xEF\xBB\xBF\xFF", {}, true},
      {"UTF-16 odd byte count", utf16le + Utf16(u"AB", false).substr(0, 3), {}, true},
      {"UTF-16 LE high surrogate at the end", utf16le + Utf16(u"\xD83D", false), {}, true},
      {"UTF-16 LE high surrogate before a letter",
       utf16le + Utf16(u"\xD83D"
                       u"A",
                       false),
       {},
       true},
      {"UTF-16 BE lone low surrogate",
       utf16be + Utf16(u"\xDC00"
                       u"A",
                       true),
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    // Preloading two lines lets a failing case check that a refused file leaves the list exactly
    // as it was.
    list.LoadFromBytes("kept\nas it was");
    // Every case reuses the same file name; Write overwrites the file each time.
    const String path = Write(u"baction.txt", c.bytes);
    if (c.fails) {
      try {
        list.LoadFromFile(path);
        ADD_FAILURE() << "loaded";
      } catch (const platform::EEncodingError& e) {
        EXPECT_EQ(e.Message(), kNoMapping);
      }
      EXPECT_EQ(Lines(list), (std::vector<String>{u"kept", u"as it was"}));
    } else {
      list.LoadFromFile(path);
      EXPECT_EQ(Lines(list), c.lines);
    }
  }
}

TEST_F(StringListTest, FileWithAccentedNameIsFound) {
  // An accented name with blanks must still open, which depends on the UTF-16 path reaching the
  // file system as the same UTF-8 bytes.
  const String path = Write(u"Facturación ñ baction.txt", "https://a/b\n");
  TStringList list;
  list.LoadFromFile(path);
  EXPECT_EQ(Lines(list), std::vector<String>{u"https://a/b"});
}

TEST_F(StringListTest, FileThatCannotBeOpenedNamesThePathAndTheReason) {
  const String folder = platform::FromUtf8(folder_.string());
  // A folder with a file-like name produces the "Is a directory" case.
  fs::create_directory(folder_ / "sub baction.txt");
  // Where an unpaired surrogate, mended into U+FFFD, would lead.
  Write(u"\xFFFD baction.txt", "https://other/\n");
  const String lone = String(1, char16_t(0xD800));
  struct Case {
    const char* name;
    String fileName;
    String message;
  };
  // Messages read "Cannot open file \"<name>\". <reason>". A relative name is shown resolved
  // against the working folder, and a NUL or a lone surrogate gives "Invalid argument" with the
  // name shown as given.
  const Case cases[] = {
      {"missing file", folder + u"/none baction.txt",
       u"Cannot open file \"" + folder + u"/none baction.txt\". No such file or directory"},
      {"missing folder", folder + u"/gone/baction.txt",
       u"Cannot open file \"" + folder + u"/gone/baction.txt\". No such file or directory"},
      {"a folder", folder + u"/sub baction.txt",
       u"Cannot open file \"" + folder + u"/sub baction.txt\". Is a directory"},
      {"relative name, given in full", u"none baction.txt",
       u"Cannot open file \"" + folder + u"/none baction.txt\". No such file or directory"},
      // Cut at the NUL the name would be the folder, which opens.
      {"NUL in the name", folder + String(u"\0/x", 3),
       u"Cannot open file \"" + folder + String(u"\0/x", 3) + u"\". Invalid argument"},
      {"unpaired surrogate in the name", folder + u"/" + lone + u" baction.txt",
       u"Cannot open file \"" + folder + u"/" + lone + u" baction.txt\". Invalid argument"},
  };
  const fs::path oldCwd = fs::current_path();
  // The working folder moves into the temporary folder so the relative case resolves there; it is
  // restored after the loop.
  fs::current_path(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    try {
      list.LoadFromFile(c.fileName);
      ADD_FAILURE() << "loaded";
    } catch (const platform::EFOpenError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  fs::current_path(oldCwd);
}

}  // namespace
