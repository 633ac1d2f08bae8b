// Printing PDF documents through the real GTK print dialog to the "Print to File" printer, and
// reading what was printed back with poppler.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <poppler.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/UnitMain.h"
#include "platform/Exceptions.h"
#include "platform/Printing.h"
#include "platform/String.h"
#include "platform/Thread.h"
#include "support/Files.h"

// Last: Xlib defines macros (None, Status) that would clash with the names above.
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;
using platform::String;

constexpr double kA4Width = 595.276, kA4Height = 841.89;
constexpr double kA3Width = 841.89, kA3Height = 1190.55;
constexpr double kA5Width = 419.528, kA5Height = 595.276;
// What GTK's default margins leave of an A4 sheet, and where that area begins.
constexpr double kPrintableWidth = 559.276, kPrintableHeight = 783.57;
constexpr double kPrintableLeft = 18, kPrintableTop = 18;

// Runs the event loop until `done` or until `timeoutMs` has passed; the answer of `done`.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  platform::WaitServingEvents(
      [&] { return done() || std::chrono::steady_clock::now() > deadline; });
  return done();
}

// ---------------------------------------------------------------------------------------------
// Fixture documents

struct PageSize {
  double width, height;
};

// Each page is black all over with a red square in its top left corner, so that where the page
// lands on the paper, how large, and which way up can be read from the print.
void WritePdf(const fs::path& file, const std::vector<PageSize>& pages) {
  cairo_surface_t* surface =
      cairo_pdf_surface_create(file.c_str(), pages.front().width, pages.front().height);
  cairo_t* cr = cairo_create(surface);
  for (const PageSize& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, 60, 60);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

void WriteFile(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

// A well-formed PDF whose page tree holds no page.
std::string PdfWithoutPages() {
  std::string body = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>",
                           "<< /Type /Pages /Kids [] /Count 0 >>"};
  for (int i = 0; i < 2; ++i) {
    offsets.push_back(body.size());
    body += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = body.size();
  body += "xref\n0 3\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    body += line;
  }
  body += "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return body;
}

// ---------------------------------------------------------------------------------------------
// Reading the print back

struct PrintedPage {
  double paperWidth = 0, paperHeight = 0;
  // The box that the page's ink covers on the paper, in points.
  double left = 0, top = 0, right = 0, bottom = 0;
  // Where the red corner mark sits in that box.
  bool markAtTop = false, markAtLeft = false;
  double Width() const { return right - left; }
  double Height() const { return bottom - top; }
};

std::vector<PrintedPage> ReadPrint(const fs::path& file) {
  std::vector<PrintedPage> result;
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
  g_free(uri);
  if (!document) {
    ADD_FAILURE() << "cannot read the print " << file << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return result;
  }
  for (int i = 0; i < poppler_document_get_n_pages(document); ++i) {
    PopplerPage* page = poppler_document_get_page(document, i);
    PrintedPage printed;
    poppler_page_get_size(page, &printed.paperWidth, &printed.paperHeight);
    // Four pixels to the point: fine enough to measure the box to a quarter point.
    constexpr double kScale = 4;
    const int width = static_cast<int>(printed.paperWidth * kScale + 0.5);
    const int height = static_cast<int>(printed.paperHeight * kScale + 0.5);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, kScale, kScale);
    poppler_page_render_for_printing(page, cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    int minX = width, minY = height, maxX = -1, maxY = -1;
    double redX = 0, redY = 0, redCount = 0;
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      for (int x = 0; x < width; ++x) {
        const int r = (row[x] >> 16) & 0xFF, g = (row[x] >> 8) & 0xFF, b = row[x] & 0xFF;
        if (r > 200 && g > 200 && b > 200) continue;
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
        if (r > 200 && g < 80 && b < 80) redX += x, redY += y, ++redCount;
      }
    }
    cairo_surface_destroy(image);
    g_object_unref(page);
    if (maxX >= 0) {
      printed.left = minX / kScale, printed.right = (maxX + 1) / kScale;
      printed.top = minY / kScale, printed.bottom = (maxY + 1) / kScale;
    }
    if (redCount > 0) {
      printed.markAtLeft = redX / redCount < (minX + maxX) / 2.0;
      printed.markAtTop = redY / redCount < (minY + maxY) / 2.0;
    }
    result.push_back(printed);
  }
  g_object_unref(document);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Driving the print dialog

// Watches for print dialogs while the event loop runs. Each dialog is handed once to `onReady`
// when it can be confirmed (shown on the screen, a printer chosen, its Print button enabled),
// with its number in order of appearance. Keys go to the dialog with xdotool, as a user's
// would. A dialog still open when the time is up is cancelled, so that a test that waits in
// it fails instead of hanging.
class PrintDialogWatch {
 public:
  using Handler = std::function<void(GtkWidget* dialog, int number)>;

  explicit PrintDialogWatch(Handler onReady, int timeoutMs = 40000)
      : onReady_(std::move(onReady)),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {
    timer_ = g_timeout_add(20, &PrintDialogWatch::Poll, this);
  }

  ~PrintDialogWatch() {
    g_source_remove(timer_);
    // Every xdotool started here has ended before the test goes on.
    EXPECT_TRUE(WaitFor([] { return RunningKeyPresses() == 0; }));
  }

  // The dialogs that came up, ready or not.
  int DialogsSeen() const { return seen_; }

  // Focuses `dialog` and presses `key` in it, without blocking the event loop that must
  // handle the key.
  static void Press(GtkWidget* dialog, const char* key) {
    // The X server must have taken every request of ours (the dialog's mapping above all)
    // before another client focuses the dialog.
    gdk_display_sync(gtk_widget_get_display(dialog));
    const std::string window =
        std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(dialog)));
    const char* argv[] = {"timeout",      "20",  "xdotool", "windowfocus", "--sync",
                          window.c_str(), "key", key,       nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid, &error)) {
      ADD_FAILURE() << "cannot run xdotool: " << error->message;
      g_error_free(error);
      return;
    }
    ++RunningKeyPresses();
    g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer) {
          EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "xdotool failed";
          g_spawn_close_pid(child);
          --RunningKeyPresses();
        },
        nullptr);
  }

  static std::vector<GtkWidget*> OpenDialogs() {
    std::vector<GtkWidget*> dialogs;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (GTK_IS_PRINT_UNIX_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        dialogs.push_back(GTK_WIDGET(item->data));
    }
    g_list_free(windows);
    return dialogs;
  }

 private:
  static int& RunningKeyPresses() {
    static int running = 0;
    return running;
  }

  static bool Ready(GtkWidget* dialog) {
    // Mapped as the X server reports it, not only as requested.
    GdkWindow* window = gtk_widget_get_window(dialog);
    if (!gtk_widget_get_mapped(dialog) || !window ||
        (gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN))
      return false;
    GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(dialog));
    GtkWidget* print = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return printer && print && gtk_widget_is_sensitive(print);
  }

  static bool Mark(GtkWidget* dialog, const char* mark) {
    if (g_object_get_data(G_OBJECT(dialog), mark)) return false;
    g_object_set_data(G_OBJECT(dialog), mark, GINT_TO_POINTER(1));
    return true;
  }

  static gboolean Poll(gpointer data) {
    auto* self = static_cast<PrintDialogWatch*>(data);
    const bool late = std::chrono::steady_clock::now() > self->deadline_;
    for (GtkWidget* dialog : OpenDialogs()) {
      if (Mark(dialog, "print-test-seen")) ++self->seen_;
      if (late) {
        if (Mark(dialog, "print-test-cancelled")) {
          ADD_FAILURE() << "a print dialog was still open when the time was up";
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        continue;
      }
      if (!Ready(dialog) || !Mark(dialog, "print-test-handled")) continue;
      self->onReady_(dialog, self->handled_++);
    }
    return G_SOURCE_CONTINUE;
  }

  Handler onReady_;
  std::chrono::steady_clock::time_point deadline_;
  guint timer_ = 0;
  int seen_ = 0;
  int handled_ = 0;
};

// ---------------------------------------------------------------------------------------------

class PrintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.Path();
    platform::testing::SetPrintRunObserver(
        [this](const String& title) { jobTitles_.push_back(title); });
  }

  void TearDown() override {
    platform::testing::SetPrintRunObserver(nullptr);
    platform::testing::SetPrintSettingsPreset(u"");
    EXPECT_TRUE(PrintDialogWatch::OpenDialogs().empty());
  }

  static String Utf16(const fs::path& path) { return platform::FromUtf8(path.string()); }

  // The main window, built once for the whole test program: a window is costly to build, and
  // printing reads nothing of it.
  static TFormMain& Form() {
    static TFormMain* const form = platform::TCustomForm::Create<TFormMain>(nullptr);
    return *form;
  }

  testsupport::TempFolder temp_;
  fs::path folder_;
  std::vector<String> jobTitles_;
};

struct PlacementCase {
  const char* what;
  PageSize page;
  double printedWidth, printedHeight;
  bool turned;
};

TEST_F(PrintingTest, PrintsEveryPageScaledDownToFitAndTurnedToSuitThePaper) {
  // clang-format off
  const PlacementCase cases[] = {
      {"A3 portrait, reduced", {kA3Width, kA3Height}, 554.1, kPrintableHeight, false},
      {"A5 portrait, kept at its size", {kA5Width, kA5Height}, kA5Width, kA5Height, false},
      {"A4 landscape, turned and reduced", {kA4Height, kA4Width}, 554.0, kPrintableHeight, true},
      {"A5 landscape, turned at its size", {kA5Height, kA5Width}, kA5Width, kA5Height, true},
      {"A4 portrait, reduced to the margins", {kA4Width, kA4Height}, 554.0, kPrintableHeight,
       false},
      {"small square, kept and not turned", {200, 200}, 200, 200, false},
      {"strip longer than the paper, turned and reduced", {1000, 300}, 235.1, kPrintableHeight,
       true},
  };
  // clang-format on
  std::vector<PageSize> pages;
  for (const auto& c : cases) pages.push_back(c.page);
  const fs::path source = folder_ / "pages.pdf", output = folder_ / "out.pdf";
  WritePdf(source, pages);

  const auto document = platform::TPdfDocument::Open(Utf16(source));
  ASSERT_TRUE(document);
  EXPECT_EQ(document->PageCount(), static_cast<int>(std::size(cases)));
  platform::testing::SetPrintSettingsPreset(Utf16(output));
  const auto operation =
      document->PrintOperation(platform::TPrintInfo::SharedPrintInfo(), true, true);
  ASSERT_TRUE(operation);
  operation->SetJobTitle(u"Pages \u2713 \"all\".pdf");

  PrintDialogWatch watch([](GtkWidget* dialog, int) { PrintDialogWatch::Press(dialog, "Return"); });
  EXPECT_TRUE(operation->RunOperation());
  EXPECT_EQ(watch.DialogsSeen(), 1);
  EXPECT_EQ(jobTitles_, std::vector<String>{u"Pages \u2713 \"all\".pdf"});

  const auto printed = ReadPrint(output);
  ASSERT_EQ(printed.size(), std::size(cases));
  for (size_t i = 0; i < printed.size(); ++i) {
    const PlacementCase& c = cases[i];
    const PrintedPage& p = printed[i];
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(p.paperWidth, kA4Width, 0.5);
    EXPECT_NEAR(p.paperHeight, kA4Height, 0.5);
    EXPECT_NEAR(p.Width(), c.printedWidth, 1.5);
    EXPECT_NEAR(p.Height(), c.printedHeight, 1.5);
    // Upright, the page's top left corner stays top left; turned a quarter anticlockwise,
    // it comes to the bottom left.
    EXPECT_TRUE(p.markAtLeft);
    EXPECT_EQ(p.markAtTop, !c.turned);
    // Centred on the paper's printable area.
    EXPECT_NEAR((p.left + p.right) / 2, kPrintableLeft + kPrintableWidth / 2, 1.5);
    EXPECT_NEAR((p.top + p.bottom) / 2, kPrintableTop + kPrintableHeight / 2, 1.5);
  }
}

// A press of `key` in each print dialog that comes up.
PrintDialogWatch::Handler PressIn(const char* key) {
  return [key](GtkWidget* dialog, int) { PrintDialogWatch::Press(dialog, key); };
}

bool MessageBoxShown() {
  bool shown = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      shown = true;
  }
  g_list_free(windows);
  return shown;
}

TEST_F(PrintingTest, PrintTakesTheFileByItsExactNameAndLeavesIt) {
  // Blanks, quotes, a decomposed accent and letters outside ASCII: the name must reach the
  // file system and the job title unchanged.
  const std::string name = "Fa\u0301ctura \"n\u00BA 7\" 'copia' \u4E2D print.pdf";
  const fs::path source = folder_ / name;
  WritePdf(source, {{kA4Width, kA4Height}, {kA5Width, kA5Height}, {kA3Width, kA3Height}});
  const auto sizeBefore = fs::file_size(source);
  platform::TPrintInfo& shared = platform::TPrintInfo::SharedPrintInfo();
  const std::string settingsBefore = platform::testing::DescribePrintInfo(shared);

  // Twice: each print opens its own document and makes its own operation on the same shared
  // settings, which neither print changes.
  for (const char* out : {"first.pdf", "second.pdf"}) {
    SCOPED_TRACE(out);
    platform::testing::SetPrintSettingsPreset(Utf16(folder_ / out));
    PrintDialogWatch watch(PressIn("Return"));
    Form().Print(Utf16(source));
    EXPECT_EQ(watch.DialogsSeen(), 1);
    EXPECT_EQ(ReadPrint(folder_ / out).size(), 3u);
    ASSERT_TRUE(fs::exists(source));
    EXPECT_EQ(fs::file_size(source), sizeBefore);
  }
  EXPECT_EQ(jobTitles_, std::vector<String>(2, platform::FromUtf8(name)));
  EXPECT_EQ(&platform::TPrintInfo::SharedPrintInfo(), &shared);
  EXPECT_EQ(platform::testing::DescribePrintInfo(shared), settingsBefore);
}

TEST_F(PrintingTest, CancellingTheDialogPrintsNothingAndSaysNothing) {
  const fs::path source = folder_ / "print.pdf", output = folder_ / "out.pdf";
  WritePdf(source, {{kA4Width, kA4Height}});
  platform::testing::SetPrintSettingsPreset(Utf16(output));
  {
    PrintDialogWatch watch(PressIn("Escape"));
    EXPECT_NO_THROW(Form().Print(Utf16(source)));
    EXPECT_EQ(watch.DialogsSeen(), 1);
  }
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(MessageBoxShown());
  EXPECT_TRUE(fs::exists(source));
}

TEST_F(PrintingTest, WhatIsNoPrintableDocumentShowsNoDialogAndPrintsNothing) {
  const fs::path real = folder_ / "real.pdf";
  WritePdf(real, {{kA4Width, kA4Height}});
  std::ifstream in(real, std::ios::binary);
  const std::string realBytes((std::istreambuf_iterator<char>(in)), {});
  // A valid document that a mangled path could reach by mistake.
  WritePdf(folder_ / "\xEF\xBF\xBD.pdf", {{kA4Width, kA4Height}});

  WriteFile(folder_ / "empty print.pdf", "");
  WriteFile(folder_ / "text print.pdf", "This is not a PDF document.\n");
  WriteFile(folder_ / "truncated print.pdf", realBytes.substr(0, realBytes.size() / 3));
  WriteFile(folder_ / "pageless print.pdf", PdfWithoutPages());
  fs::create_directory(folder_ / "folder print.pdf");

  const String folder = Utf16(folder_) + u"/";
  const struct {
    const char* what;
    String path;
  } cases[] = {
      {"missing file", folder + u"missing print.pdf"},
      {"empty file", folder + u"empty print.pdf"},
      {"text under a PDF name", folder + u"text print.pdf"},
      {"truncated PDF", folder + u"truncated print.pdf"},
      {"PDF without pages", folder + u"pageless print.pdf"},
      {"folder", folder + u"folder print.pdf"},
      {"empty path", u""},
      // Names that no file carries: they must not be cut or mended into another file's name.
      {"NUL inside the path", folder + u"real.pdf" + String(1, u'\0') + u"/print.pdf"},
      {"unpaired surrogate", folder + String(1, char16_t(0xD800)) + u".pdf"},
  };
  const fs::path output = folder_ / "out.pdf";
  platform::testing::SetPrintSettingsPreset(Utf16(output));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A dialog that should not be there is closed so that the test goes on to fail.
    PrintDialogWatch watch(PressIn("Escape"));
    EXPECT_NO_THROW(Form().Print(c.path));
    EXPECT_EQ(watch.DialogsSeen(), 0);
    EXPECT_TRUE(PrintDialogWatch::OpenDialogs().empty());
    EXPECT_TRUE(jobTitles_.empty());
    EXPECT_FALSE(fs::exists(output));
  }
  EXPECT_FALSE(MessageBoxShown());
}

TEST_F(PrintingTest, APrintArrivingWhileADialogIsOpenRunsInsideItAndEndsFirst) {
  fs::create_directories(folder_ / "a");
  fs::create_directories(folder_ / "b");
  const fs::path first = folder_ / "a" / "print.pdf", second = folder_ / "b" / "print.pdf";
  WritePdf(first, {{kA4Width, kA4Height}, {kA5Width, kA5Height}});
  WritePdf(second, {{kA5Width, kA5Height}, {kA5Width, kA5Height}, {kA5Width, kA5Height}});
  const fs::path firstOut = folder_ / "a.out.pdf", secondOut = folder_ / "b.out.pdf";

  std::vector<std::string> events;
  bool firstDone = false;
  GtkWidget* firstDialog = nullptr;
  PrintDialogWatch watch([&](GtkWidget* dialog, int number) {
    if (number > 0) return PrintDialogWatch::Press(dialog, "Return");
    // The first dialog is up: now the second print arrives, as a download's end would.
    firstDialog = dialog;
    platform::TThread::Queue([&] {
      platform::testing::SetPrintSettingsPreset(Utf16(secondOut));
      events.push_back("second begins");
      Form().Print(Utf16(second));
      events.push_back("second ends");
      PrintDialogWatch::Press(firstDialog, "Return");
    });
  });
  platform::testing::SetPrintSettingsPreset(Utf16(firstOut));
  platform::TThread::Queue([&] {
    events.push_back("first begins");
    Form().Print(Utf16(first));
    events.push_back("first ends");
    firstDone = true;
  });
  ASSERT_TRUE(WaitFor([&] { return firstDone; }, 60000));

  EXPECT_EQ(events, (std::vector<std::string>{"first begins", "second begins", "second ends",
                                              "first ends"}));
  EXPECT_EQ(watch.DialogsSeen(), 2);
  EXPECT_EQ(jobTitles_, std::vector<String>(2, u"print.pdf"));
  EXPECT_EQ(ReadPrint(firstOut).size(), 2u);
  EXPECT_EQ(ReadPrint(secondOut).size(), 3u);
}

TEST_F(PrintingTest, ARelativePathIsTakenFromTheWorkingFolder) {
  WritePdf(folder_ / "relative print.pdf", {{kA4Width, kA4Height}, {kA5Width, kA5Height}});
  const fs::path before = fs::current_path();
  fs::current_path(folder_);
  const auto document = platform::TPdfDocument::Open(u"relative print.pdf");
  fs::current_path(before);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->PageCount(), 2);
}

TEST_F(PrintingTest, AJobThePrintingSystemCannotTakeRaisesItsErrorToTheCaller) {
  const fs::path source = folder_ / "print.pdf";
  WritePdf(source, {{kA4Width, kA4Height}});
  platform::testing::SetPrintSettingsPreset(Utf16(folder_ / "no such folder" / "out.pdf"));
  PrintDialogWatch watch(PressIn("Return"));
  try {
    Form().Print(Utf16(source));
    ADD_FAILURE() << "a job that could not be written was taken for printed";
  } catch (const platform::Exception& e) {
    EXPECT_NE(platform::ToUtf8(e.Message()).find("no such folder"), std::string::npos)
        << platform::ToUtf8(e.Message());
  }
  EXPECT_EQ(watch.DialogsSeen(), 1);
  EXPECT_TRUE(fs::exists(source));
}

}  // namespace
