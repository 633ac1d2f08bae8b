// Which action a finished download leads to, with a recording stand-in for the window's
// Print, DownloadFile and OpenShellFile, and link-instruction files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/DownloadDispatch.h"
#include "platform/Exceptions.h"
#include "support/Files.h"

namespace {

namespace fs = std::filesystem;

using Call = std::pair<std::string, String>;  // action, argument
using Calls = std::vector<Call>;

const String kPath = u"/home/ana/App.app/Contents/Resources/StartUp/";

// `text` in UTF-16 of the given byte order, with its byte-order mark.
std::string Utf16WithMark(std::u16string_view text, bool bigEndian) {
  // The two mark bytes are chosen by the same flag that sets the order for Utf16Bytes:
  // little-endian starts FF FE and big-endian starts FE FF. An empty text yields the mark alone.
  return (bigEndian ? "\xFE\xFF" : "\xFF\xFE") + testsupport::Utf16Bytes(text, bigEndian);
}

// Each test gets its own temporary folder, and the window actions are swapped for recorders. A
// test's expectation is therefore the ordered list of actions with their arguments.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.Path();
    // Recording in call order lets a case tell a fetch followed by an open apart from either
    // action alone.
    actions_.Print = [this](const String& s) { calls_.emplace_back("Print", s); };
    actions_.DownloadFile = [this](const String& s) { calls_.emplace_back("DownloadFile", s); };
    actions_.OpenShellFile = [this](const String& s) { calls_.emplace_back("OpenShellFile", s); };
  }

  // Writes in binary mode so line ends and byte-order marks reach the file exactly as given.
  // Writing an existing name replaces its contents, which the loops below rely on to reuse one
  // file name.
  String Write(const String& name, const std::string& bytes) {
    const String path = platform::FromUtf8(folder_.string()) + u"/" + name;
    std::ofstream(platform::ToUtf8(path), std::ios::binary) << bytes;
    return path;
  }

  // Clears the record first, so each case sees only its own calls. If DispatchDownload throws,
  // nothing is returned, but calls_ still holds what ran before the throw, and the failure tests
  // read it directly.
  Calls Dispatch(const String& fileName) {
    calls_.clear();
    DispatchDownload(fileName, kPath, actions_);
    return calls_;
  }

  testsupport::TempFolder temp_;
  fs::path folder_;
  TDownloadActions actions_;
  Calls calls_;
};

// The cases show the choice rests on the end of the name and is case-sensitive. "reprint.pdf"
// still prints and "xbaction.txt" still follows its link, while a capital letter, a capital
// extension or an extra ".part" falls through to opening the file as it is.
TEST_F(DispatchTest, EndingOfThePathChoosesTheAction) {
  // Every link-instruction file here holds the same link, which is fetched.
  const std::string instruction = "https://files.example/d/f.zip\n";
  // Expected for every instruction file: fetch the link, then open kPath + "f.zip", the part after
  // the last slash.
  const Calls followed = {{"DownloadFile", u"https://files.example/d/f.zip"},
                          {"OpenShellFile", kPath + u"f.zip"}};
  struct Case {
    String name;  // of a file in the folder, or an empty path
    Calls calls;  // "@" stands for the file's path
  };
  const Case cases[] = {
      {u"print.pdf", {{"Print", u"@"}}},
      {u"reprint.pdf", {{"Print", u"@"}}},
      {u"Print.pdf", {{"OpenShellFile", u"@"}}},
      {u"print.PDF", {{"OpenShellFile", u"@"}}},
      {u"print.pdf.part", {{"OpenShellFile", u"@"}}},
      {u"baction.txt", followed},
      {u"xbaction.txt", followed},
      {u"Baction.txt", {{"OpenShellFile", u"@"}}},
      {u"baction.TXT", {{"OpenShellFile", u"@"}}},
      {u"descarga.pdf", {{"OpenShellFile", u"@"}}},
      {u"report.xlsx", {{"OpenShellFile", u"@"}}},
      {u"", {{"OpenShellFile", u"@"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.name));
    // The empty case writes no file and dispatches an empty path, which is opened like any other
    // unrecognised name.
    const String fileName = c.name.empty() ? String() : Write(c.name, instruction);
    Calls expected = c.calls;
    // The real path is only known once the temporary folder exists, so "@" is replaced here.
    for (auto& [action, argument] : expected) {
      if (argument == u"@") argument = fileName;
    }
    EXPECT_EQ(Dispatch(fileName), expected);
  }
}

// The cases show the link is not parsed for its host. The messaging host text inside a query, and
// the sign-in host text with "/oa2/" inside another host's path, still open directly. Capitals, a
// port after the sign-in host, a label before it or a missing "/oa2/" make the link fetched
// instead.
TEST_F(DispatchTest, FirstLineOfTheInstructionChoosesOpenOrFetch) {
  struct Case {
    const char* name;
    std::string bytes;
    Calls calls;
  };
  // Each link is written to the file as UTF-8 and expected back unchanged as the argument, so one
  // String serves both.
  const String wa = u"https://api.whatsapp.com/send?phone=34600000000&text=Hola";
  const String signIn = u"https://login.brumelo.cloud/oa2/authorize?client_id=app&state=x";
  // An empty first line still fetches, and the empty link then opens kPath itself. A file with no
  // text, or with only a byte-order mark, leads to no call at all. A UTF-8 or UTF-16 mark is
  // removed, and CR, LF or CRLF ends the first line; blanks stay in both the link and the fetched
  // file's name.
  const Case cases[] = {
      // Opened as they stand.
      {"WhatsApp API host", platform::ToUtf8(wa), {{"OpenShellFile", wa}}},
      {"WhatsApp text in the query",
       "https://example.com/share?via=api.whatsapp.com",
       {{"OpenShellFile", u"https://example.com/share?via=api.whatsapp.com"}}},
      {"sign-in host with /oa2/", platform::ToUtf8(signIn), {{"OpenShellFile", signIn}}},
      {"sign-in text on another host",
       "https://other.example/login.brumelo.cloud/oa2/x",
       {{"OpenShellFile", u"https://other.example/login.brumelo.cloud/oa2/x"}}},
      {"blanks kept",
       "  https://api.whatsapp.com/send \t",
       {{"OpenShellFile", u"  https://api.whatsapp.com/send \t"}}},
      // Fetched, then the fetched file opened.
      {"port after the sign-in host",
       "https://login.brumelo.cloud:443/oa2/x",
       {{"DownloadFile", u"https://login.brumelo.cloud:443/oa2/x"},
        {"OpenShellFile", kPath + u"x"}}},
      {"label before the sign-in host",
       "https://eu.login.brumelo.cloud/oa2/x",
       {{"DownloadFile", u"https://eu.login.brumelo.cloud/oa2/x"},
        {"OpenShellFile", kPath + u"x"}}},
      {"sign-in host in capitals",
       "https://LOGIN.BRUMELO.CLOUD/oa2/x",
       {{"DownloadFile", u"https://LOGIN.BRUMELO.CLOUD/oa2/x"}, {"OpenShellFile", kPath + u"x"}}},
      {"/OA2/ in capitals",
       "https://login.brumelo.cloud/OA2/x",
       {{"DownloadFile", u"https://login.brumelo.cloud/OA2/x"}, {"OpenShellFile", kPath + u"x"}}},
      {"sign-in host without /oa2/",
       "https://login.brumelo.cloud/oa/x",
       {{"DownloadFile", u"https://login.brumelo.cloud/oa/x"}, {"OpenShellFile", kPath + u"x"}}},
      {"WhatsApp host in capitals",
       "https://API.WhatsApp.com/send",
       {{"DownloadFile", u"https://API.WhatsApp.com/send"}, {"OpenShellFile", kPath + u"send"}}},
      {"query kept in the name",
       "https://files.example/d/report.pdf?v=2",
       {{"DownloadFile", u"https://files.example/d/report.pdf?v=2"},
        {"OpenShellFile", kPath + u"report.pdf?v=2"}}},
      {"no slash: the whole link names the file",
       "report.pdf",
       {{"DownloadFile", u"report.pdf"}, {"OpenShellFile", kPath + u"report.pdf"}}},
      {"blanks kept, also in the name",
       " https://files.example/a b.pdf  ",
       {{"DownloadFile", u" https://files.example/a b.pdf  "},
        {"OpenShellFile", kPath + u"a b.pdf  "}}},
      {"percent escapes kept",
       "https://files.example/a%20b.pdf",
       {{"DownloadFile", u"https://files.example/a%20b.pdf"},
        {"OpenShellFile", kPath + u"a%20b.pdf"}}},
      {"accented name",
       "https://files.example/Facturación.pdf",
       {{"DownloadFile", u"https://files.example/Facturación.pdf"},
        {"OpenShellFile", kPath + u"Facturación.pdf"}}},
      {"only the first line counts",
       "https://files.example/one.pdf\r\nhttps://api.whatsapp.com/",
       {{"DownloadFile", u"https://files.example/one.pdf"}, {"OpenShellFile", kPath + u"one.pdf"}}},
      {"empty first line is fetched",
       "\nhttps://api.whatsapp.com/",
       {{"DownloadFile", u""}, {"OpenShellFile", kPath}}},
      // The same link in every encoding.
      {"UTF-8 with mark",
       "\xEF\xBB\xBFhttps://files.example/f.zip\n",
       {{"DownloadFile", u"https://files.example/f.zip"}, {"OpenShellFile", kPath + u"f.zip"}}},
      {"UTF-16 LE with mark",
       Utf16WithMark(u"https://files.example/f.zip\r\n", false),
       {{"DownloadFile", u"https://files.example/f.zip"}, {"OpenShellFile", kPath + u"f.zip"}}},
      {"UTF-16 BE with mark",
       Utf16WithMark(u"https://files.example/f.zip\r", true),
       {{"DownloadFile", u"https://files.example/f.zip"}, {"OpenShellFile", kPath + u"f.zip"}}},
      {"UTF-16 LE, WhatsApp link",
       Utf16WithMark(u"https://api.whatsapp.com/send", false),
       {{"OpenShellFile", u"https://api.whatsapp.com/send"}}},
      // No text, no link.
      {"empty file", "", {}},
      {"mark only", "\xEF\xBB\xBF", {}},
      {"UTF-16 mark only", Utf16WithMark(u"", true), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites baction.txt, so the name always selects the instruction route and only
    // the contents differ.
    EXPECT_EQ(Dispatch(Write(u"baction.txt", c.bytes)), c.calls);
  }
}

// The replacement recorder throws after recording, so the record shows the fetch was tried and no
// open followed.
TEST_F(DispatchTest, FailedFetchOpensNothing) {
  actions_.DownloadFile = [this](const String& s) {
    calls_.emplace_back("DownloadFile", s);
    throw platform::ENetHTTPClientException(u"Error sending data: (7) Couldn't connect to server");
  };
  const String path = Write(u"baction.txt", "https://files.example/f.zip\n");
  // The exception reaches the caller unchanged. Dispatch returns nothing here, so the record is
  // read from calls_.
  EXPECT_THROW(Dispatch(path), platform::ENetHTTPClientException);
  EXPECT_EQ(calls_, (Calls{{"DownloadFile", u"https://files.example/f.zip"}}));
}

// Both failures happen while reading the instruction, before any action. A missing file raises
// EFOpenError naming the path.
TEST_F(DispatchTest, InstructionThatCannotBeReadFollowsNothing) {
  const String missing = platform::FromUtf8(folder_.string()) + u"/baction.txt";
  try {
    Dispatch(missing);
    // Reached only if nothing was thrown; an exception of another type leaves the try block and
    // fails the test.
    ADD_FAILURE() << "no error";
  } catch (const platform::EFOpenError& e) {
    EXPECT_EQ(e.Message(), u"Cannot open file \"" + missing + u"\". No such file or directory");
  }
  EXPECT_EQ(calls_, Calls{});

  // A Windows-1252 letter in a later line fails the whole file.
  const String path = Write(u"baction.txt", "https://api.whatsapp.com/\nCaf\xE9\n");
  // The first line alone would be opened directly, yet nothing is called: a decoding error in a
  // later line stops the dispatch before the first line is acted on.
  try {
    Dispatch(path);
    ADD_FAILURE() << "no error";
  } catch (const platform::EEncodingError& e) {
    EXPECT_EQ(e.Message(),
              u"No mapping for the Unicode character exists in the target multi-byte code page");
  }
  // Dispatch cleared the record before this second call, so an empty record means this call acted
  // on nothing.
  EXPECT_EQ(calls_, Calls{});
}

}  // namespace
