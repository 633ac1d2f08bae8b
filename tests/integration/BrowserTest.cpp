// The browser control and the browser extension in a real WebKitGTK view against a loopback
// server: which loads count as finished, which responses become downloads, and what the
// extension leaves on disk and reports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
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

// Sent as "Content-Disposition: attachment", which the engine would download by itself.
HttpAnswer Attached(HttpAnswer answer) {
  answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"saved.html\"");
  return answer;
}

// A page whose script clicks, while it loads, a link with the download attribute to `href`.
HttpAnswer ClickDownload(const std::string& href) {
  return Page(
      "<html><body><script>var a = document.createElement('a'); a.href = " + href +
      "; a.download = 'x'; document.body.appendChild(a); a.click();</script></body></html>");
}

// Every file under HOME, except the engine's own cache and data folders.
std::set<std::string> FilesInHome() {
  const fs::path home = g_get_home_dir();
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = fs::relative(it->path(), home);
    if (relative == ".cache" || relative == ".local/share") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      files.insert(relative.string());
    }
  }
  return files;
}

// The downloads of the engine's own (WebKitDownload) while it lives: how many started and ended.
class EngineDownloads {
 public:
  EngineDownloads() {
    handler_ = g_signal_connect(webkit_web_context_get_default(), "download-started",
                                G_CALLBACK(OnStarted), this);
  }
  ~EngineDownloads() {
    g_signal_handler_disconnect(webkit_web_context_get_default(), handler_);
    for (GObject* download : downloads_) {
      g_signal_handlers_disconnect_by_data(download, this);
      g_object_unref(download);
    }
  }
  int Started() const { return static_cast<int>(downloads_.size()); }
  int Ended() const { return ended_; }

 private:
  static void OnStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<EngineDownloads*>(data);
    self->downloads_.push_back(G_OBJECT(g_object_ref(download)));
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                       ++static_cast<EngineDownloads*>(data)->ended_;
                     }),
                     self);
  }
  gulong handler_ = 0;
  std::vector<GObject*> downloads_;
  int ended_ = 0;
};

// The extension's temporary file, as /proc/self/fd/N, while this process holds it open.
std::optional<fs::path> OpenTemporaryFile() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path file = fs::read_symlink(entry.path(), error);
    if (!error && file.filename().string().rfind("brumelo-download-", 0) == 0) return entry.path();
  }
  return std::nullopt;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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

  // Sets the address and waits for the load to end, finished or not.
  void LoadToItsEnd(const std::string& target) {
    int ends = 0;
    WebKitWebView* view = WebViewOf(*form_->WebBrowser);
    const gulong handler = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer n) {
          if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(n);
        }),
        &ends);
    form_->WebBrowser->SetURL(FromUtf8(server_.Url(target)));
    EXPECT_TRUE(testsupport::ServeUntil([&] { return ends > 0; })) << target;
    g_signal_handler_disconnect(view, handler);
  }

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
  server_.Route("/attached.pdf", Attached(File("application/pdf", "%PDF-1.4 c")));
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
      {"/attached.pdf", "/attached.pdf", u".pdf"},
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

// Responses of other types that the engine would download by itself (attachments, a type it
// cannot show): the page keeps what it showed, a frame stays empty, and no file is written.
TEST_F(BrowserTest, ResponsesTheEngineWouldDownloadAreNeitherShownNorWritten) {
  server_.Route("/report.html", Attached(Page("<html><body>report</body></html>")));
  server_.Route("/data.json", Attached(File("application/json", "{}")));
  server_.Route("/thing", File("application/x-brumelo-unknown", "unknown"));
  server_.Route("/frames", Page("<html><body><iframe src='/report.html'></iframe>"
                                "<iframe src='/data.json'></iframe><iframe src='/thing'></iframe>"
                                "</body></html>"));
  server_.Route("/files/after.zip", File("application/zip", "zip"));
  EngineDownloads engine;
  const std::set<std::string> before = FilesInHome();
  Open("/");
  const std::string pageUri = ShownUri();
  for (const char* target : {"/report.html", "/data.json", "/thing"}) {
    LoadToItsEnd(target);
    EXPECT_EQ(ShownUri(), pageUri) << target;
  }
  Open("/frames");  // finished once its frames have ended
  // A download of the extension's own afterwards: by its end the engine would long have
  // started one of its own.
  answer_ = FromUtf8((folder_ / "after.zip").string());
  form_->WebBrowser->SetURL(FromUtf8(server_.Url("/files/after.zip")));
  ASSERT_TRUE(testsupport::ServeUntil([&] { return ends_.size() == 1; }));
  EXPECT_EQ(testsupport::ReadFile(folder_ / "after.zip"), "zip");
  EXPECT_EQ(engine.Started(), 0);
  EXPECT_EQ(offers_.size(), 1u);
  EXPECT_EQ(FilesInHome(), before);
}

// Downloads that the engine starts without a response decision: a link with the download
// attribute, a script's, download_uri. One of the download types over HTTP is offered with its
// final URL and fetched by the extension; nothing else is written, by the engine or anyone.
TEST_F(BrowserTest, DownloadsTheEngineStartsGoToTheExtensionOrNowhere) {
  const std::string pdf = "%PDF-1.4 linked";
  server_.Route("/go", HttpAnswer::Redirect(302, "/files/linked.pdf"));
  server_.Route("/files/linked.pdf", File("application/pdf", pdf));
  server_.Route("/page.html", Page("<html><body>page</body></html>"));
  server_.Route("/click/linked", ClickDownload("'/go'"));
  server_.Route("/click/page", ClickDownload("'/page.html'"));
  server_.Route("/click/blob", ClickDownload("URL.createObjectURL(new Blob(['%PDF-1.4 blob'], "
                                             "{type: 'application/pdf'}))"));
  server_.Route("/click/data", ClickDownload("'data:application/pdf,%25PDF-1.4%20data'"));
  EngineDownloads engine;
  const std::set<std::string> before = FilesInHome();
  const fs::path target = folder_ / "linked.pdf";
  answer_ = FromUtf8(target.string());

  const struct {
    std::string page;
    bool offered;
  } cases[] = {
      {"/click/linked", true},
      {"/click/page", false},
      {"/click/blob", false},
      {"/click/data", false},
  };
  int started = 0;
  for (const auto& c : cases) {
    offers_.clear();
    Open(c.page);
    ++started;
    ASSERT_TRUE(testsupport::ServeUntil([&] {
      return engine.Started() == started && engine.Ended() == started;
    })) << c.page;
    ASSERT_EQ(offers_.size(), c.offered ? 1u : 0u) << c.page;
    if (c.offered) {
      EXPECT_EQ(offers_[0].uri, FromUtf8(server_.Url("/files/linked.pdf")));
      EXPECT_EQ(offers_[0].fileExt, u".pdf");
    }
  }
  ASSERT_TRUE(testsupport::ServeUntil([&] { return ends_.size() == 1; }));
  EXPECT_EQ(ends_[0].state, TDownloadState::Completed);
  EXPECT_EQ(ends_[0].fileName, answer_);
  EXPECT_EQ(testsupport::ReadFile(target), pdf);

  // Asked for by the engine's own API (as its context menu does); an empty answer ends it.
  fs::remove(target);
  offers_.clear();
  answer_.clear();
  webkit_web_view_download_uri(WebViewOf(*form_->WebBrowser),
                               server_.Url("/files/linked.pdf").c_str());
  ASSERT_TRUE(testsupport::ServeUntil([&] { return engine.Ended() == started + 1; }));
  ASSERT_EQ(offers_.size(), 1u);
  EXPECT_EQ(offers_[0].uri, FromUtf8(server_.Url("/files/linked.pdf")));
  EXPECT_EQ(offers_[0].fileExt, u".pdf");
  Application->ProcessMessages();
  EXPECT_EQ(ends_.size(), 1u);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(FilesInHome(), before);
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
  // It lies in the shared temporary folder: readable by its owner alone.
  struct stat st {};
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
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

// The fetch presents itself as the engine does, so that the service sees one client for the
// page and its download: a view's own User-Agent reaches the server from both requests.
TEST_F(BrowserTest, TheDownloadSendsTheViewsUserAgent) {
  const char* agent = "BrumeloTest/1.0 (a view of its own)";
  webkit_settings_set_user_agent(webkit_web_view_get_settings(WebViewOf(*form_->WebBrowser)),
                                 agent);
  server_.Route("/agent/print.pdf", File("application/pdf", "%PDF-1.4 agent"));
  answer_ = FromUtf8((folder_ / "print.pdf").string());
  Open("/");
  form_->WebBrowser->SetURL(FromUtf8(server_.Url("/agent/print.pdf")));
  ASSERT_TRUE(testsupport::ServeUntil([&] { return ends_.size() == 1; }));
  EXPECT_EQ(ends_[0].state, TDownloadState::Completed);
  std::vector<std::optional<std::string>> agents;
  for (const auto& request : server_.Requests())
    if (request.target == "/agent/print.pdf") agents.push_back(request.Header("User-Agent"));
  EXPECT_EQ(agents, (std::vector<std::optional<std::string>>{agent, agent}));  // engine, extension
}

// On its way, a download's temporary file is readable by its owner alone; in place, the file
// has the mode of any file the app creates (0666 less the umask, whichever it is), also when
// it is copied to another file system than the temporary folder's. No descriptor stays open.
TEST_F(BrowserTest, ADownloadIsPrivateOnItsWayAndInPlaceFollowsTheUmask) {
  // A folder on another file system (tmpfs) than the temporary folder's: copied, not renamed.
  std::string elsewhere = "/dev/shm/brumelo-test.XXXXXX";
  ASSERT_NE(mkdtemp(elsewhere.data()), nullptr);
  struct Restore {
    std::string folder;
    mode_t mask;
    ~Restore() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      umask(mask);
    }
  } restore{elsewhere, umask(022)};
  struct stat temporaryFolder {};
  struct stat otherFolder {};
  ASSERT_EQ(stat(g_get_tmp_dir(), &temporaryFolder), 0);
  ASSERT_EQ(stat(elsewhere.c_str(), &otherFolder), 0);
  ASSERT_NE(temporaryFolder.st_dev, otherFolder.st_dev) << elsewhere;

  const std::string body(200000, 'm');
  const struct {
    mode_t umask;
    fs::path folder;
  } cases[] = {{022, folder_}, {002, folder_}, {027, elsewhere}};
  Open("/");
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "/held/" + std::to_string(++n) + "/data.bin";
    HttpAnswer held = File("application/octet-stream", body);
    held.holdUntil = name;
    held.holdAfter = 1000;
    server_.Route(name, held);
    const fs::path target = c.folder / "data.bin";
    answer_ = FromUtf8(target.string());
    ends_.clear();
    umask(c.umask);
    form_->WebBrowser->SetURL(FromUtf8(server_.Url(name)));

    // The body is held after its first bytes; the extension's own request has arrived.
    const auto requests = [&] {
      const auto all = server_.Requests();
      return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.target == name; });
    };
    std::optional<fs::path> temporary;
    ASSERT_TRUE(testsupport::ServeUntil([&] {
      temporary = OpenTemporaryFile();
      return temporary && requests() == 2;  // the engine's and the extension's
    })) << name;
    EXPECT_EQ(ModeOf(*temporary), 0600u) << name;

    server_.Release(name);
    ASSERT_TRUE(testsupport::ServeUntil([&] { return ends_.size() == 1; })) << name;
    EXPECT_EQ(ends_[0].state, TDownloadState::Completed) << name;
    EXPECT_EQ(ends_[0].fileName, answer_) << name;
    EXPECT_EQ(testsupport::ReadFile(target), body) << name;
    EXPECT_EQ(ModeOf(target), 0666u & ~c.umask) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(c.folder), fs::directory_iterator()), 1)
        << name << ": nothing but the file is left beside it";
    EXPECT_EQ(OpenTemporaryFile(), std::nullopt) << name;
    fs::remove(target);
  }
}
