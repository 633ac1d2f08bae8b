// The browser control and the browser extension in a real WebKitGTK view against a loopback
// server: which loads count as finished, which responses become downloads, and what the
// extension leaves on disk and reports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Application.h"
#include "platform/Thread.h"
#include "platform/WebBrowser.h"
#include "platform/WebBrowserExt.h"
#include "platform/gtk/WebBrowserNative.h"
#include "support/EventLoop.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"

using namespace platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::HttpAnswer;
using testsupport::LoopbackHttpServer;

namespace {

class TFormBrowser : public TForm {
 public:
  using TForm::TForm;
  TWebBrowser* WebBrowser = nullptr;
  int finished = 0;

 protected:
  std::string LayoutName() const override { return "test-browser"; }
  void DeclarePublished(TPublished& published) override {
    published.Field("WebBrowser", WebBrowser);
    published.Handler("WebBrowserDidFinishLoad", [this](TObject*) { ++finished; });
  }
};

HttpAnswer Page(std::string html) {
  HttpAnswer answer;
  answer.headers = {{"Content-Type", "text/html"}};
  answer.body = std::move(html);
  return answer;
}

HttpAnswer File(std::string type, std::string body) {
  HttpAnswer answer;
  answer.headers = {{"Content-Type", std::move(type)}};
  answer.body = std::move(body);
  return answer;
}

// A port on which nothing listens.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

struct Offer {
  String uri, fileExt;
};
struct End {
  String fileName;
  TDownloadState state;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.Path();
    form_ = TCustomForm::Create<TFormBrowser>(nullptr);
    form_->Show();
    extension_ = new TWebBrowserExt(form_->WebBrowser);
    extension_->OnDownloadStart = [this](TObject* sender, const String& uri, const String& ext,
                                         String& fileName) {
      EXPECT_EQ(sender, extension_);
      EXPECT_TRUE(fileName.empty());
      offers_.push_back({uri, ext});
      fileName = answer_;
    };
    extension_->OnDownloadStateChange = [this](TObject*, const String& fileName,
                                               TDownloadState state) {
      EXPECT_TRUE(TThread::IsMainThread());
      ends_.push_back({fileName, state});
    };
    server_.Route("/", Page("<html><body><h1>Start</h1></body></html>"));
  }
  void TearDown() override { delete form_; }

  void Open(const std::string& target) {
    const int before = form_->finished;
    form_->WebBrowser->SetURL(FromUtf8(server_.Url(target)));
    ASSERT_TRUE(testsupport::ServeUntil([&] { return form_->finished > before; })) << target;
  }

  std::string ShownUri() const { return webkit_web_view_get_uri(WebViewOf(*form_->WebBrowser)); }

  LoopbackHttpServer server_;
  testsupport::TempFolder temp_;
  fs::path folder_;
  TFormBrowser* form_ = nullptr;
  TWebBrowserExt* extension_ = nullptr;
  String answer_;
  std::vector<Offer> offers_;
  std::vector<End> ends_;
};

}  // namespace

TEST_F(BrowserTest, FinishedIsRaisedOnlyForLoadsThatDidNotFail) {
  Open("/");
  EXPECT_EQ(form_->finished, 1);

  // A refused connection: no finished event, and no error page of the engine's is loaded.
  int loads = 0;
  g_signal_connect(WebViewOf(*form_->WebBrowser), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                     if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(count);
                   }),
                   &loads);
  form_->WebBrowser->SetURL(FromUtf8("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"));
  ASSERT_TRUE(testsupport::ServeUntil([&] { return loads >= 1; }));
  Application->ProcessMessages();
  EXPECT_EQ(form_->finished, 1);
  EXPECT_EQ(loads, 1);
  g_signal_handlers_disconnect_by_data(WebViewOf(*form_->WebBrowser), &loads);
}

TEST_F(BrowserTest, TheAddressIsTrimmedBeforeItIsLoaded) {
  form_->WebBrowser->SetURL(u" \t" + FromUtf8(server_.Url("/")) + u"  \n");
  EXPECT_EQ(form_->WebBrowser->URL(), FromUtf8(server_.Url("/")));
  ASSERT_TRUE(testsupport::ServeUntil([&] { return form_->finished == 1; }));
}

// Which responses are offered, with which extension; the offered URL is the final one.
TEST_F(BrowserTest, ResponsesOfDownloadTypesAreOfferedWithTheirExtension) {
  server_.Route("/docs/print.pdf?copy=2", File("application/pdf", "%PDF-1.4 a"));
  server_.Route("/caps", File("Application/PDF", "%PDF-1.4 b"));
  server_.Route("/notes", File("text/plain; charset=utf-8", "notes"));
  server_.Route("/archive.tar.gz", File("application/gzip", "gz"));
  server_.Route("/go", HttpAnswer::Redirect(302, "/final/report.jpg"));
  server_.Route("/final/report.jpg", File("image/jpeg", "jpeg"));
  const struct {
    std::string target, offered;
    String fileExt;
  } cases[] = {
      {"/docs/print.pdf?copy=2", "/docs/print.pdf?copy=2", u".pdf"},
      {"/caps", "/caps", u".pdf"},
      {"/notes", "/notes", u".txt"},
      {"/archive.tar.gz", "/archive.tar.gz", u""},
      {"/go", "/final/report.jpg", u".jpeg"},
  };
  for (const auto& c : cases) {
    offers_.clear();
    Open("/");
    form_->WebBrowser->SetURL(FromUtf8(server_.Url(c.target)));
    ASSERT_TRUE(testsupport::ServeUntil([&] { return !offers_.empty(); })) << c.target;
    EXPECT_EQ(offers_[0].uri, FromUtf8(server_.Url(c.offered))) << c.target;
    EXPECT_EQ(offers_[0].fileExt, c.fileExt) << c.target;
  }
}

TEST_F(BrowserTest, PagesAreNeverOffered) {
  server_.Route("/page.html", Page("<html><body>plain page</body></html>"));
  Open("/page.html");
  EXPECT_TRUE(offers_.empty());
}

// An answered path: the page stays as it was, the file lands there with the server's bytes
// (replacing an older one), and the end arrives on the main thread.
TEST_F(BrowserTest, AnAnsweredDownloadReplacesTheFileAndKeepsThePage) {
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  server_.Route("/files/data.bin", File("application/octet-stream", body));
  server_.Route("/frame",
                Page("<html><body><iframe src='/files/data.bin'></iframe></body></html>"));
  const fs::path target = folder_ / "data.bin";
  std::ofstream(target) << "older";
  answer_ = FromUtf8(target.string());

  Open("/");
  const std::string pageUri = ShownUri();
  form_->WebBrowser->SetURL(FromUtf8(server_.Url("/files/data.bin")));
  ASSERT_TRUE(testsupport::ServeUntil([&] { return ends_.size() == 1; }));
  EXPECT_EQ(ends_[0].state, TDownloadState::Completed);
  EXPECT_EQ(ends_[0].fileName, answer_);
  EXPECT_EQ(testsupport::ReadFile(target), body);
  // The engine ends the cancelled navigation on its own time, back at the page it showed; that
  // end is no finished page.
  ASSERT_TRUE(testsupport::ServeUntil([&] { return ShownUri() == pageUri; }));
  EXPECT_EQ(form_->finished, 1);

  // The same from a frame inside the page.
  fs::remove(target);
  Open("/frame");
  ASSERT_TRUE(testsupport::ServeUntil([&] { return ends_.size() == 2; }));
  EXPECT_EQ(ends_[1].state, TDownloadState::Completed);
  EXPECT_EQ(testsupport::ReadFile(target), body);
}

TEST_F(BrowserTest, AnEmptyAnswerLeavesTheResponseToTheBrowser) {
  server_.Route("/shown.pdf", File("application/pdf", "%PDF-1.4 not really"));
  Open("/");
  form_->WebBrowser->SetURL(FromUtf8(server_.Url("/shown.pdf")));
  ASSERT_TRUE(testsupport::ServeUntil(
      [&] { return !offers_.empty() && ShownUri() == server_.Url("/shown.pdf"); }));
  Application->ProcessMessages();
  EXPECT_TRUE(ends_.empty());
}

// A folder standing at the answered path is never replaced: the body stays in the temporary
// file, whose address is reported instead.
TEST_F(BrowserTest, AFolderAtTheAnsweredPathIsKeptAndTheBodyStaysInTheTemporaryFile) {
  server_.Route("/box.zip", File("application/zip", "zip bytes"));
  const fs::path target = folder_ / "box.zip";
  fs::create_directories(target / "inside");
  std::ofstream(target / "inside/keep.txt") << "keep";
  answer_ = FromUtf8(target.string());
  Open("/");
  form_->WebBrowser->SetURL(FromUtf8(server_.Url("/box.zip")));
  ASSERT_TRUE(testsupport::ServeUntil([&] { return ends_.size() == 1; }));
  EXPECT_EQ(ends_[0].state, TDownloadState::Completed);
  const std::string url = ToUtf8(ends_[0].fileName);
  ASSERT_EQ(url.rfind("file:///", 0), 0u) << url;
  gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(testsupport::ReadFile(path), "zip bytes");
  fs::remove(path);
  g_free(path);
  EXPECT_EQ(testsupport::ReadFile(target / "inside/keep.txt"), "keep");
}

TEST_F(BrowserTest, ADownloadThatBreaksOffFailsAndLeavesTheOlderFile) {
  HttpAnswer dropped = File("application/pdf", std::string(100000, 'x'));
  dropped.dropAfter = 1000;
  server_.Route("/broken/print.pdf", dropped);
  const fs::path target = folder_ / "print.pdf";
  std::ofstream(target) << "older print";
  answer_ = FromUtf8(target.string());
  Open("/");
  form_->WebBrowser->SetURL(FromUtf8(server_.Url("/broken/print.pdf")));
  ASSERT_TRUE(testsupport::ServeUntil([&] { return ends_.size() == 1; }));
  EXPECT_EQ(ends_[0].state, TDownloadState::Failed);
  EXPECT_EQ(ends_[0].fileName, answer_);
  EXPECT_EQ(testsupport::ReadFile(target), "older print");
}
