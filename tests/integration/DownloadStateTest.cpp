// The main window's handling of a finished download, as the browser extension delivers it:
// through the queue of pending calls, with errors shown in the application's error box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/UnitMain.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Thread.h"
#include "support/Files.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

class TFormMainUnderTest : public TFormMain {
 public:
  using TFormMain::TFormMain;
  void Finished(const String& fileName, TDownloadState state) {
    WebBrowserExtDownloadStateChange(nullptr, fileName, state);
  }
};

class DownloadStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.Path();
    record_ = folder_ / "opener-record";
    // The fake opener first on PATH records each hand-off.
    savedPath_ = std::getenv("PATH");
    setenv("PATH", (std::string(BRUMELO_SOURCE_DIR "/tests/e2e/fake-opener:") + savedPath_).c_str(),
           1);
    setenv("FAKE_OPENER_RECORD", record_.c_str(), 1);
    form_.reset(TCustomForm::Create<TFormMainUnderTest>(nullptr));
    form_->sPath = FromUtf8(folder_.string() + "/");
    platform::testing::SetMessageDialogHook(
        [this](const String& message, TMsgDlgType) { shown_.push_back(message); });
  }
  void TearDown() override {
    platform::testing::SetMessageDialogHook(nullptr);
    setenv("PATH", savedPath_.c_str(), 1);
    unsetenv("FAKE_OPENER_RECORD");
  }

  // Delivers the end of a download as the extension does, and serves the queue until it ran.
  void Deliver(const String& fileName, TDownloadState state) {
    bool ran = false;
    TThread::Queue([&, fileName, state] {
      ran = true;
      form_->Finished(fileName, state);
    });
    WaitServingEvents([&] { return ran && !HasPendingCalls(); });
  }

  std::vector<std::string> Opened() const {
    std::vector<std::string> opened;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) opened.push_back(line);
    return opened;
  }

  static std::string Hex(const std::string& bytes) {
    std::string hex;
    char two[3];
    for (unsigned char c : bytes) {
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    return hex;
  }

  testsupport::TempFolder temp_;
  fs::path folder_, record_;
  std::string savedPath_;
  std::unique_ptr<TFormMainUnderTest> form_;
  std::vector<String> shown_;
};

}  // namespace

TEST_F(DownloadStateTest, AMissingLinkInstructionIsShownOnceAndTheNextDownloadIsHandledAsUsual) {
  const std::string missing = (folder_ / "baction.txt").string();
  Deliver(FromUtf8(missing), TDownloadState::Completed);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(ToUtf8(shown_[0]), "Cannot open file \"" + missing + "\". No such file or directory.");
  EXPECT_EQ(form_->sLastFileDownload, FromUtf8(missing));

  const std::string other = (folder_ / "report.xlsx").string();
  std::ofstream(other) << "sheet";
  Deliver(FromUtf8(other), TDownloadState::Completed);
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_EQ(Opened(), std::vector<std::string>{"1 " + Hex(other)});
  EXPECT_EQ(form_->sLastFileDownload, FromUtf8(other));
}

// A failed download is not acted on: nothing is printed, followed or opened, whatever older
// file stands at its path, and the user is told which file could not be downloaded.
TEST_F(DownloadStateTest, AFailedDownloadIsReportedAndNotActedOn) {
  std::ofstream(folder_ / "baction.txt") << "http://127.0.0.1:1/old-link.pdf\n";
  std::ofstream(folder_ / "photo.png") << "older photo";
  for (const char* name : {"print.pdf", "baction.txt", "photo.png"}) {
    const std::string path = (folder_ / name).string();
    shown_.clear();
    Deliver(FromUtf8(path), TDownloadState::Failed);
    EXPECT_EQ(shown_, std::vector<String>{FromUtf8("Cannot download file \"" + path + "\".")});
    EXPECT_EQ(form_->sLastFileDownload, FromUtf8(path));
  }
  EXPECT_TRUE(Opened().empty());
  EXPECT_FALSE(fs::exists(folder_ / "old-link.pdf"));
  std::ifstream photo(folder_ / "photo.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(photo), {}), "older photo");
}

// A completed download whose file could not be moved into place arrives as the temporary file's
// URL, and is handed over as it is.
TEST_F(DownloadStateTest, ATemporaryFileUrlIsHandedOverUnchanged) {
  const std::string url = "file:///tmp/brumelo-download-Ab12Cd";
  Deliver(FromUtf8(url), TDownloadState::Completed);
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(Opened(), std::vector<std::string>{"1 " + Hex(url)});
}
