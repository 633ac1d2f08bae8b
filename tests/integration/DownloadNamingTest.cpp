// Where the main window saves a download: the name from the URL and the type's extension, the
// save dialog for "download.pdf", and the errors of an unusable path.
#include <gtest/gtest.h>

#include <memory>

#include "app/UnitMain.h"
#include "platform/Dialogs.h"
#include "platform/Exceptions.h"

using namespace platform;

namespace {

// The download-start handler as the extension calls it.
class TFormMainUnderTest : public TFormMain {
 public:
  using TFormMain::TFormMain;
  // Runs the handler with no sender and an empty name, and returns the name it leaves in the out
  // parameter; an empty result means nothing is to be saved.
  String Answer(const String& uri, const String& fileExt) {
    String fileName;
    WebBrowserExtDownloadStart(nullptr, uri, fileExt, fileName);
    return fileName;
  }
};

class DownloadNamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The form has no owner, so form_ alone deletes it, and SetUp builds a fresh one for each
    // test.
    form_.reset(TCustomForm::Create<TFormMainUnderTest>(nullptr));
    // Ends with a slash, because the expected answers below are this folder with the name appended
    // directly.
    form_->sPath = u"/bundle/StartUp/";
    // Stands in for the save dialog: it records the name proposed, puts chosen_ in its place, and
    // returns false when chosen_ is empty, which counts as cancelled.
    platform::testing::SetSaveDialogHook([this](String& fileName) {
      proposed_.push_back(fileName);
      fileName = chosen_;
      return !chosen_.empty();
    });
  }
  void TearDown() override { platform::testing::SetSaveDialogHook(nullptr); }

  std::unique_ptr<TFormMainUnderTest> form_;
  std::vector<String> proposed_;
  String chosen_;
};

struct NamingCase {
  const char16_t* lastSegment;
  const char16_t* fileExt;
  const char16_t* answer;  // in sPath; nullptr: the save dialog
};

}  // namespace

TEST_F(DownloadNamingTest, NamesComeFromTheUrlAndTheTypesExtension) {
  // The expected name is what follows the URL's last slash, query included, with everything from
  // its last dot replaced by fileExt, or fileExt appended when there is no dot: "report?v=1.2"
  // loses ".2" and becomes "report?v=1.pdf", and "dl?file=docs/a.pdf" gives "a.pdf".
  const NamingCase cases[] = {
      {u"print.pdf", u".pdf", u"print.pdf"},
      {u"print.pdf?copy=2", u".pdf", u"print.pdf"},
      {u"report?v=1.2", u".pdf", u"report?v=1.pdf"},
      {u"my%20file.pdf", u".pdf", u"my%20file.pdf"},
      {u"getfile", u".pdf", u"getfile.pdf"},
      {u"photo.jpg", u".jpeg", u"photo.jpeg"},
      {u"song.mp3", u".mpga", u"song.mpga"},
      {u"clip.mov", u".qt", u"clip.qt"},
      {u"archive.tar.gz", u".tar", u"archive.tar.tar"},
      {u".pdf", u".pdf", u".pdf"},
      {u"", u".pdf", u".pdf"},
      {u"dl?file=docs/a.pdf", u".pdf", u"a.pdf"},
      {u"x.gz", u"", u"x"},
      {u"Download.pdf", u".pdf", u"Download.pdf"},
      {u"download.pdf", u".bin", u"download.bin"},
      {u"", u"", u""},  // the folder itself
  };
  for (const NamingCase& c : cases) {
    const String uri = String(u"https://service.example/path/") + c.lastSegment;
    EXPECT_EQ(ToUtf8(form_->Answer(uri, c.fileExt)), ToUtf8(String(u"/bundle/StartUp/") + c.answer))
        << ToUtf8(uri);
  }
  // No case here brings up the dialog, including "Download.pdf" with a capital letter and
  // "download.pdf" turned into "download.bin".
  EXPECT_TRUE(proposed_.empty());
}

TEST_F(DownloadNamingTest, DownloadPdfAsksWhereToSave) {
  const struct {
    const char16_t* lastSegment;
    const char16_t* fileExt;
    const char16_t* proposed;
  } cases[] = {
      {u"download.pdf", u".pdf", u"descarga.pdf"},
      {u"invoice-download.pdf", u".pdf", u"descarga.pdf"},
      {u"download.php?id=7", u".pdf", u"descarga.pdf"},
      {u"download.pdf.gz", u"", u"descarga"},
  };
  chosen_ = u"/home/ana/Documentos/factura ñ.pdf";
  for (const auto& c : cases) {
    proposed_.clear();
    // The chosen path comes back whole, with no sPath in front.
    EXPECT_EQ(form_->Answer(String(u"http://h/") + c.lastSegment, c.fileExt), chosen_);
    // The proposal is a fixed stem plus fileExt, so the empty extension leaves the bare stem.
    EXPECT_EQ(proposed_, std::vector<String>{c.proposed});
  }
  // Cancelled: no download, the browser shows the response.
  chosen_.clear();
  EXPECT_EQ(form_->Answer(u"http://h/download.pdf", u".pdf"), u"");
}

TEST_F(DownloadNamingTest, ControlCharactersMakeTheNamingFailNamingTheOffendingString) {
  const struct {
    String uri, sPath, message;
  } cases[] = {
      {u"http://h/a\x01.pdf", u"/ok/", u"Invalid characters in path\n[http://h/a\x01.pdf]"},
      {u"http://h/a.pdf", u"/bad\tfolder/", u"Invalid characters in path\n[/bad\tfolder/]"},
  };
  for (const auto& c : cases) {
    // sPath is checked as well as the URI; the change lasts only for this test, since SetUp builds
    // a new form.
    form_->sPath = c.sPath;
    try {
      form_->Answer(c.uri, u".pdf");
      ADD_FAILURE() << "no error for " << ToUtf8(c.uri);
    } catch (const EInOutArgumentException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}
