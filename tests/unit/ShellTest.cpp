// The hand-off to the opener through the real /bin/sh, with the end-to-end tests' fake opener
// first on PATH recording the exact bytes of each argument.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Shell.h"
#include "platform/String.h"
#include "support/Files.h"

namespace {

namespace fs = std::filesystem;

using Call = std::vector<std::string>;  // the arguments of one run of the opener

// This process's children that have not been reaped, each with its state letter (Z: ended).
std::vector<std::pair<int, char>> Children() {
  std::vector<std::pair<int, char>> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (int pid; list >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      children.emplace_back(
          pid, close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?');
    }
  }
  return children;
}

// Waits (at most 20 s) until every child of this process has ended and been reaped: the shell of
// a hand-off has then run all that it was going to run, and nothing of it is left over.
bool NoChildLeft() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Children().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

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
    ASSERT_TRUE(NoChildLeft());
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
    ASSERT_TRUE(NoChildLeft()) << "text #" << i;
    ASSERT_EQ(TakeCalls(), std::vector<Call>{{text}}) << "text #" << i;
    ASSERT_EQ(StrayFiles(), std::vector<fs::path>{}) << "text #" << i;
  }
}

TEST_F(OpenerTest, TextWithNulRunsNothing) {
  // Cut at the NUL, the opener would get another path or link than the one asked for.
  platform::RunOpener(std::string("/tmp/a.pdf\0/etc/passwd", 22));
  platform::RunOpener(std::string("\0", 1));
  EXPECT_EQ(Children(), (std::vector<std::pair<int, char>>{}));
  EXPECT_EQ(TakeCalls(), std::vector<Call>{});
}

TEST_F(OpenerTest, AnOpenerThatRunsTheProgramInTheForegroundIsLeftRunningAndReapedWhenItEnds) {
  // As xdg-open does on a desktop that it does not recognise: it holds on until the program that
  // it started ends, here until the release file appears.
  const fs::path release = folder_ / "release";
  setenv("FAKE_OPENER_WAIT_FOR", release.c_str(), 1);
  setenv("FAKE_OPENER_WAIT_SECONDS", "60", 1);
  platform::RunOpener("/tmp/first.pdf");
  platform::RunOpener("/tmp/second.pdf");
  unsetenv("FAKE_OPENER_WAIT_FOR");
  unsetenv("FAKE_OPENER_WAIT_SECONDS");

  // Both hand-offs have returned with their openers still running, and were made in order.
  // (Each opener writes its record as it starts; the second may still be on its way.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::ranges::count(testsupport::ReadFile(record_), '\n') < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto running = Children();
  EXPECT_EQ(running.size(), 2u);
  for (const auto& [pid, state] : running) EXPECT_NE(state, 'Z') << pid;
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{"/tmp/first.pdf"}, {"/tmp/second.pdf"}}));

  // Once the program ends, so does its opener, and nothing is left behind unreaped.
  std::ofstream(release).close();
  EXPECT_TRUE(NoChildLeft()) << Children().size() << " child(ren) left";
  fs::remove(release);
}

}  // namespace
