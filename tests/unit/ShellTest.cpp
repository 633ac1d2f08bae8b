// The hand-off to the opener through the real /bin/sh, with the end-to-end tests' fake opener
// first on PATH recording the exact bytes of each argument.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/Shell.h"
#include "platform/String.h"
#include "support/Files.h"

namespace {

namespace fs = std::filesystem;

using Call = std::vector<std::string>;  // the arguments of one run of the opener

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Runs each test in a fresh temporary working folder with the fake opener first on PATH; the
// folder must hold nothing but the opener's record afterwards, so a command that the shell ran
// besides the opener and that writes into the working folder shows up.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path opener = fs::path(__FILE__).parent_path().parent_path() / "e2e" / "fake-opener";
    ASSERT_TRUE(fs::exists(opener / platform::OpenerCommandName())) << opener;
    folder_ = temp_.Path();
    record_ = folder_ / "record";
    oldCwd_ = fs::current_path();
    fs::current_path(folder_);
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (opener.string() + ":" + oldPath_).c_str(), 1);
    setenv("FAKE_OPENER_RECORD", record_.c_str(), 1);
  }

  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("FAKE_OPENER_RECORD");
    if (!oldCwd_.empty()) fs::current_path(oldCwd_);
  }

  // The runs recorded since the last call, which starts a new record.
  std::vector<Call> TakeCalls() {
    std::vector<Call> calls;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      Call call;
      std::size_t blank = line.find(' ');
      const int count = std::stoi(line.substr(0, blank));
      while (blank != std::string::npos) {
        const std::size_t next = line.find(' ', blank + 1);
        call.push_back(FromHex(line.substr(blank + 1, next - blank - 1)));
        blank = next;
      }
      EXPECT_EQ(count, static_cast<int>(call.size())) << line;
      calls.push_back(call);
    }
    in.close();
    fs::remove(record_);
    return calls;
  }

  std::vector<fs::path> StrayFiles() const {
    std::vector<fs::path> stray;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path() != record_) stray.push_back(entry.path().filename());
    }
    return stray;
  }

  testsupport::TempFolder temp_;
  fs::path folder_, record_, oldCwd_;
  std::string oldPath_;
};

TEST_F(OpenerTest, HandsTheTextOverAsItsOneArgument) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"path with blanks", "/home/ana/My Documents/report 2024.pdf"},
      {"accented letters", platform::ToUtf8(u"/home/ana/Facturación/Ñandú ü €.pdf")},
      {"URL with query and fragment", "https://example.com/a/b.pdf?x=1&y=%20z&lang=es#page=2"},
      {"double quote", R"(/tmp/say "hi".pdf)"},
      {"single quote", "/tmp/it's ''here'.pdf"},
      {"dollar", "/tmp/$HOME ${PATH} $(echo x >> injected) $1.pdf"},
      {"backquote", "/tmp/`echo x >> injected`.pdf"},
      {"backslash", R"(/tmp/a\b\\c\n\'.pdf)"},
      {"line break", "/tmp/first\nsecond\n"},
      {"breaking out of the quotes", "'; echo x >> injected; echo '"},
      {"shell operators and globs", "a;b|c&d>injected<e *?[a] ~ #f\t!g"},
      {"leading dash", "-v"},
      {"empty text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RunOpener(c.text);
    EXPECT_EQ(TakeCalls(), std::vector<Call>{{c.text}});
    EXPECT_EQ(StrayFiles(), std::vector<fs::path>{});
  }
}

TEST_F(OpenerTest, AnyByteStringReachesTheOpenerUnchanged) {
  // Half the bytes from the characters that mean something to the shell, half from 1..255.
  const std::string special = "'\"\\$`!*?[]{}()<>|&;#~= \t\n\r%^";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> length(0, 40), anyByte(1, 255), coin(0, 1);
  std::uniform_int_distribution<std::size_t> pick(0, special.size() - 1);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) {
      text.push_back(coin(random) ? special[pick(random)] : static_cast<char>(anyByte(random)));
    }
    platform::RunOpener(text);
    ASSERT_EQ(TakeCalls(), std::vector<Call>{{text}}) << "text #" << i;
    ASSERT_EQ(StrayFiles(), std::vector<fs::path>{}) << "text #" << i;
  }
}

TEST_F(OpenerTest, TextWithNulRunsNothing) {
  // Cut at the NUL, the opener would get another path or link than the one asked for.
  platform::RunOpener(std::string("/tmp/a.pdf\0/etc/passwd", 22));
  platform::RunOpener(std::string("\0", 1));
  EXPECT_EQ(TakeCalls(), std::vector<Call>{});
}

}  // namespace
