// Fetching a linked file into the download folder: where it is stored, what is stored, what a
// failure leaves behind, and fetches nested in the wait of another.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/UnitMain.h"
#include "platform/Exceptions.h"
#include "platform/Thread.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"

namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using platform::ToUtf8;
using testsupport::Body;
using testsupport::HttpAnswer;
using testsupport::LoopbackHttpServer;

class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.Path();
    // DownloadFile needs nothing of the window but its download folder.
    form_ = std::make_unique<TFormMain>(nullptr);
    // The trailing slash matters: a stored file's path is expected as sPath followed directly by
    // the name, so PathOf builds the same text and an empty name leaves the folder path itself,
    // slash included.
    form_->sPath = FromUtf8(folder_.string() + "/");
    // A marker that only a successful fetch overwrites; the failure cases check that it still
    // reads "previous".
    form_->sLastFileDownload = u"previous";
  }
  void TearDown() override { form_.reset(); }

  std::string PathOf(const std::string& name) const { return folder_.string() + "/" + name; }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps the bytes unchanged, and the temporary stream flushes and closes at the
    // end of the statement, before the download runs.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The folder's files and their contents (a link as its target).
  std::map<std::string, std::string> Snapshot() const {
    // The symlink test comes first because is_directory follows links; the /dev/full link is thus
    // shown as "-> /dev/full" and never read.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder_))
      files[entry.path().filename().string()] =
          entry.is_symlink()     ? "-> " + fs::read_symlink(entry.path()).string()
          : entry.is_directory() ? "folder"
                                 : testsupport::ReadFile(entry.path().string());
    return files;
  }

  testsupport::TempFolder temp_;
  fs::path folder_;
  std::unique_ptr<TFormMain> form_;
  LoopbackHttpServer server_;
};

TEST_F(DownloadFileTest, StoresTheBodyUnderTheTextAfterTheLinksLastSlash) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.Port());
  server_.Route("/docs/report.pdf", Body("%PDF report"));
  server_.Route("/get.php?id=7", Body("seven"));
  server_.Route("/dl?file=docs/a.pdf", Body("from the query"));
  server_.Route("/docs/a%20b.pdf", Body("escaped"));
  server_.Route("/", Body("host only"));
  // A 404 still counts as a fetch: its body is stored like any other.
  server_.Route("/missing.pdf", Body("<html>Not Found</html>", 404));
  server_.Route("/empty.txt", Body(""));
  // start.txt is followed by hop1 through hop5, five redirects in all, which is still accepted;
  // the name comes from the link given, not from the final URL.
  server_.Route("/chain/start.txt", HttpAnswer::Redirect(301, "/hop1"));
  for (int i = 1; i < 5; ++i)
    server_.Route("/hop" + std::to_string(i),
                  HttpAnswer::Redirect(302, "/hop" + std::to_string(i + 1)));
  server_.Route("/hop5", Body("after five redirects"));
  // The older content is there to show that an empty body leaves an empty file rather than the old
  // bytes.
  WriteFile(PathOf("empty.txt"), "older content");

  struct Case {
    std::string link;  // what DownloadFile is given
    std::string name;  // the stored file's name
    std::string content;
  };
  const std::string origin = server_.Origin();
  const Case cases[] = {
      {origin + "/docs/report.pdf", "report.pdf", "%PDF report"},
      {origin + "/get.php?id=7", "get.php?id=7", "seven"},
      {origin + "/dl?file=docs/a.pdf", "a.pdf", "from the query"},
      {origin + "/docs/a%20b.pdf#page=2", "a%20b.pdf#page=2", "escaped"},
      {origin, host, "host only"},
      // Requested without the blanks; the trailing ones stay in the name.
      {" \t" + origin + "/docs/report.pdf \t", "report.pdf \t", "%PDF report"},
      {origin + "/missing.pdf", "missing.pdf", "<html>Not Found</html>"},
      {origin + "/empty.txt", "empty.txt", ""},
      {origin + "/chain/start.txt", "start.txt", "after five redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto before = Snapshot();
    form_->DownloadFile(FromUtf8(c.link));
    EXPECT_EQ(testsupport::ReadFile(PathOf(c.name)), c.content);
    EXPECT_EQ(form_->sLastFileDownload, FromUtf8(PathOf(c.name)));
    // Only the entry of this case's name may differ from the folder before the fetch.
    auto expected = before;
    expected[c.name] = c.content;
    EXPECT_EQ(Snapshot(), expected) << "nothing else is written";
  }
}

// A cookie set by a redirect is sent on the follow-up within the same fetch, but not on the next
// DownloadFile call.
TEST_F(DownloadFileTest, SendsNoCookieOrCredentialAndKeepsNoneForTheNextFetch) {
  HttpAnswer login = HttpAnswer::Redirect(302, "/check.txt");
  login.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  server_.Route("/login.txt", login);
  server_.Route("/check.txt", Body("ok"));

  form_->DownloadFile(FromUtf8(server_.Url("/login.txt")));
  form_->DownloadFile(FromUtf8(server_.Url("/check.txt")));
  const auto requests = server_.Requests();
  // The three requests are /login.txt, its redirect to /check.txt, and the second call's
  // /check.txt.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Header("Cookie"), "session=abc") << "kept within one fetch";
  EXPECT_FALSE(requests[2].Header("Cookie")) << "a new client for every fetch";
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.Header("User-Agent"));
    EXPECT_FALSE(request.Header("Referer"));
    EXPECT_FALSE(request.Header("Authorization"));
  }
  EXPECT_FALSE(requests[0].Header("Cookie"));
}

TEST_F(DownloadFileTest, FailuresLeaveTheFolderAsItWas) {
  LoopbackHttpServer::RefusingPort refusing;
  // Six redirects, from 0.txt to 6.txt, one more than the five that the expected message allows.
  for (int i = 0; i < 6; ++i)
    server_.Route("/six/" + std::to_string(i) + ".txt",
                  HttpAnswer::Redirect(302, "/six/" + std::to_string(i + 1) + ".txt"));
  server_.Route("/six/6.txt", Body("too far"));
  HttpAnswer dropped = Body(std::string(5000, 'd'));
  // The connection closes after 100 of the 5000 bytes, and the older dropped.bin must keep its
  // content.
  dropped.dropAfter = 100;
  server_.Route("/dropped.bin", dropped);
  server_.Route("/docs/", Body("a folder listing"));
  server_.Route("/full.bin", Body("does not fit"));
  server_.Route("/elsewhere.txt", Body("no folder for it"));
  WriteFile(PathOf("0.txt"), "older six");
  WriteFile(PathOf("dropped.bin"), "older dropped");
  // Opening /dev/full succeeds but every write fails with no space, so the error comes from
  // writing, not creating; the link itself must survive unchanged.
  fs::create_symlink("/dev/full", folder_ / "full.bin");

  const std::string folder = folder_.string() + "/";
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/r.txt";
  struct Case {
    std::string link;
    std::string className;
    std::string message;
    bool prefixOnly = false;
    std::string downloadFolder;  // empty: the test's folder
  };
  const Case cases[] = {
      {server_.Url("/six/0.txt"), "ENetHTTPRequestException",
       "Maximum number of redirections (5) exceeded"},
      {refused, "ENetHTTPClientException", "Error 7 accessing to " + refused + ": ", true},
      {server_.Url("/dropped.bin"), "ENetHTTPClientException",
       "Error 18 accessing to " + server_.Url("/dropped.bin") + ": ", true},
      {"report.pdf", "ENetURIException", "Invalid URL: \"report.pdf\""},
      {"", "ENetURIException", "Invalid URL: \"\""},
      // The name is empty: the path is the folder itself.
      {server_.Url("/docs/"), "EFCreateError",
       "Cannot create file \"" + folder + "\". Is a directory"},
      {server_.Url("/elsewhere.txt"), "EFCreateError",
       "Cannot create file \"" + folder + "missing/elsewhere.txt\". No such file or directory",
       false, folder + "missing/"},
      {server_.Url("/full.bin"), "EWriteError", "Stream write error: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // sPath is set on every pass so the missing-folder case does not carry over into later cases.
    form_->sPath = FromUtf8(c.downloadFolder.empty() ? folder : c.downloadFolder);
    const auto requestsBefore = server_.Requests().size();
    const auto before = Snapshot();
    try {
      form_->DownloadFile(FromUtf8(c.link));
      ADD_FAILURE() << "no error";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.ClassName(), c.className);
      const std::string message = ToUtf8(e.Message());
      // These messages end with text of the network library after ": ", so only the part before it
      // is compared.
      if (c.prefixOnly) {
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
    }
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(form_->sLastFileDownload, u"previous");
    // A link that is not a URL fails before any request reaches the server.
    if (c.className == "ENetURIException") {
      EXPECT_EQ(server_.Requests().size(), requestsBefore);
    }
  }
}

// The second body is shorter, so a file overwritten in place without truncation would keep the
// tail of the first.
TEST_F(DownloadFileTest, ALaterFetchOfTheSameNameReplacesTheContent) {
  server_.Route("/a/same.txt", Body("the first and longer content"));
  server_.Route("/b/same.txt", Body("second"));
  form_->DownloadFile(FromUtf8(server_.Url("/a/same.txt")));
  form_->DownloadFile(FromUtf8(server_.Url("/b/same.txt")));
  EXPECT_EQ(testsupport::ReadFile(PathOf("same.txt")), "second");
  EXPECT_EQ(Snapshot().size(), 1u);
}

// The outer answer is held until the queued call releases it. That call runs while the outer
// DownloadFile waits, so the inner fetch starts and ends inside the outer one's wait.
TEST_F(DownloadFileTest, AFetchQueuedDuringAnotherEndsFirst) {
  HttpAnswer outer = Body("outer");
  outer.holdUntil = "inner done";
  server_.Route("/outer.txt", outer);
  server_.Route("/inner.txt", Body("inner"));

  std::vector<std::string> ended;
  platform::TThread::Queue([&] {
    form_->DownloadFile(FromUtf8(server_.Url("/inner.txt")));
    ended.push_back(ToUtf8(form_->sLastFileDownload));
    server_.Release("inner done");
  });
  form_->DownloadFile(FromUtf8(server_.Url("/outer.txt")));
  ended.push_back(ToUtf8(form_->sLastFileDownload));

  EXPECT_EQ(ended, (std::vector<std::string>{PathOf("inner.txt"), PathOf("outer.txt")}));
  // The outer fetch ends last, so its path is the one left in sLastFileDownload.
  EXPECT_EQ(form_->sLastFileDownload, FromUtf8(PathOf("outer.txt")));
  EXPECT_EQ(testsupport::ReadFile(PathOf("inner.txt")), "inner");
  EXPECT_EQ(testsupport::ReadFile(PathOf("outer.txt")), "outer");
}

}  // namespace
