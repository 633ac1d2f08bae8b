// PDF printing on GTK: poppler-glib reads the document, GtkPrintOperation prints it through the
// print dialog, and one GtkPrintSettings with one GtkPageSetup stand for the process's shared
// print settings.
#include "platform/Printing.h"

#include <cairo.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/Path.h"
#include "platform/gtk/Native.h"

namespace platform {

namespace {

// Owns one reference to a GObject.
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  explicit GObjectRef(T* object) : object_(object) {}
  ~GObjectRef() {
    if (object_) g_object_unref(object_);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

String presetOutputFile;
std::function<void(const String&)> runObserver;

// A file URI for `path`, taken from the working folder when relative; nullptr on failure.
GCharPtr FileUriOf(const std::string& path) {
  GCharPtr absolute;
  if (!g_path_is_absolute(path.c_str())) {
    GCharPtr current(g_get_current_dir());
    absolute.reset(g_build_filename(current.get(), path.c_str(), nullptr));
  }
  return GCharPtr(g_filename_to_uri(absolute ? absolute.get() : path.c_str(), nullptr, nullptr));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The document

struct TPdfDocument::Native {
  explicit Native(PopplerDocument* d) : document(d) {}
  GObjectRef<PopplerDocument> document;
};

TPdfDocument::TPdfDocument(std::unique_ptr<Native> native) : native_(std::move(native)) {}
TPdfDocument::~TPdfDocument() = default;

std::unique_ptr<TPdfDocument> TPdfDocument::Open(const String& path) {
  std::string bytes;
  if (path.empty() || !ExactFileName(path, bytes)) return nullptr;
  const GCharPtr uri = FileUriOf(bytes);
  if (!uri) return nullptr;
  GError* error = nullptr;
  PopplerDocument* document = poppler_document_new_from_file(uri.get(), nullptr, &error);
  if (error) g_error_free(error);
  if (!document) return nullptr;
  auto native = std::make_unique<Native>(document);
  return std::unique_ptr<TPdfDocument>(new TPdfDocument(std::move(native)));
}

int TPdfDocument::PageCount() const {
  return poppler_document_get_n_pages(native_->document.get());
}

// ---------------------------------------------------------------------------------------------
// The shared settings

struct TPrintInfo::Native {
  Native() : settings(gtk_print_settings_new()), pageSetup(gtk_page_setup_new()) {}
  GObjectRef<GtkPrintSettings> settings;
  GObjectRef<GtkPageSetup> pageSetup;
};

TPrintInfo::TPrintInfo() : native_(std::make_unique<Native>()) {}
TPrintInfo::~TPrintInfo() = default;

TPrintInfo& TPrintInfo::SharedPrintInfo() {
  // Made once and never freed: it belongs to the process, not to any caller.
  static TPrintInfo* const shared = new TPrintInfo();
  return *shared;
}

// ---------------------------------------------------------------------------------------------
// The operation

struct TPrintOperation::Native {
  Native(GtkPrintOperation* op, PopplerDocument* document, bool fit, bool rotate)
      : operation(op),
        document(POPPLER_DOCUMENT(g_object_ref(document))),
        scaleDownToFit(fit),
        autoRotate(rotate) {}
  ~Native() {
    // GTK may hold the operation longer than we do; it must not call back into freed memory.
    g_signal_handlers_disconnect_by_data(operation.get(), this);
  }

  void DrawPage(GtkPrintContext* context, int pageNumber) const;

  GObjectRef<GtkPrintOperation> operation;
  GObjectRef<PopplerDocument> document;
  bool scaleDownToFit;
  bool autoRotate;
  // An error raised while GTK drew a page, raised again once GTK has returned.
  std::exception_ptr error;
};

void TPrintOperation::Native::DrawPage(GtkPrintContext* context, int pageNumber) const {
  GObjectRef<PopplerPage> page(poppler_document_get_page(document.get(), pageNumber));
  if (!page) return;
  double pageWidth = 0, pageHeight = 0;
  poppler_page_get_size(page.get(), &pageWidth, &pageHeight);
  if (pageWidth <= 0 || pageHeight <= 0) return;

  const double paperWidth = gtk_print_context_get_width(context);
  const double paperHeight = gtk_print_context_get_height(context);
  const bool rotate = autoRotate && ((pageWidth > pageHeight && paperWidth < paperHeight) ||
                                     (pageWidth < pageHeight && paperWidth > paperHeight));
  // The page's extent on the paper before scaling.
  const double width = rotate ? pageHeight : pageWidth;
  const double height = rotate ? pageWidth : pageHeight;
  double scale = 1.0;
  if (scaleDownToFit) scale = std::min({1.0, paperWidth / width, paperHeight / height});

  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  cairo_save(cr);
  // Centred on the printable area.
  cairo_translate(cr, (paperWidth - width * scale) / 2, (paperHeight - height * scale) / 2);
  if (rotate) {
    // A quarter turn anticlockwise, the page's top to the paper's left, as landscape prints.
    cairo_translate(cr, 0, height * scale);
    cairo_rotate(cr, -M_PI / 2);
  }
  cairo_scale(cr, scale, scale);
  cairo_rectangle(cr, 0, 0, pageWidth, pageHeight);
  cairo_clip(cr);
  poppler_page_render_for_printing(page.get(), cr);
  cairo_restore(cr);
}

namespace {

void OnDrawPage(GtkPrintOperation* operation, GtkPrintContext* context, gint pageNumber,
                gpointer data) {
  auto* native = static_cast<TPrintOperation::Native*>(data);
  // Nothing may be thrown through GTK's C frames.
  try {
    native->DrawPage(context, pageNumber);
  } catch (...) {
    if (!native->error) native->error = std::current_exception();
    gtk_print_operation_cancel(operation);
  }
}

}  // namespace

TPrintOperation::TPrintOperation(std::unique_ptr<Native> native) : native_(std::move(native)) {}
TPrintOperation::~TPrintOperation() = default;

std::unique_ptr<TPrintOperation> TPdfDocument::PrintOperation(TPrintInfo& settings,
                                                              bool scaleDownToFit,
                                                              bool autoRotate) {
  const int pages = PageCount();
  if (pages <= 0) return nullptr;

  // The operation gets copies: whatever GTK or the dialog does with them stays with this one
  // job, and the shared settings are never changed by printing.
  const TPrintInfo::Native* shared = settings.NativeSettings();
  GObjectRef<GtkPrintSettings> printSettings(gtk_print_settings_copy(shared->settings.get()));
  GObjectRef<GtkPageSetup> pageSetup(gtk_page_setup_copy(shared->pageSetup.get()));
  if (!presetOutputFile.empty()) {
    std::string bytes;
    if (!ExactFileName(presetOutputFile, bytes)) {
      throw EArgumentException(u"Invalid print output file: " + presetOutputFile);
    }
    const GCharPtr uri = FileUriOf(bytes);
    gtk_print_settings_set_printer(printSettings.get(), "Print to File");
    gtk_print_settings_set(printSettings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(printSettings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
  }

  auto native = std::make_unique<TPrintOperation::Native>(
      gtk_print_operation_new(), native_->document.get(), scaleDownToFit, autoRotate);
  GtkPrintOperation* operation = native->operation.get();
  gtk_print_operation_set_print_settings(operation, printSettings.get());
  gtk_print_operation_set_default_page_setup(operation, pageSetup.get());
  gtk_print_operation_set_n_pages(operation, pages);
  gtk_print_operation_set_unit(operation, GTK_UNIT_POINTS);
  // The progress panel shows by default, as the print dialog does.
  gtk_print_operation_set_show_progress(operation, TRUE);
  g_signal_connect(operation, "draw-page", G_CALLBACK(OnDrawPage), native.get());
  return std::unique_ptr<TPrintOperation>(new TPrintOperation(std::move(native)));
}

void TPrintOperation::SetJobTitle(const String& title) {
  gtk_print_operation_set_job_name(native_->operation.get(), ToUtf8(title).c_str());
}

bool TPrintOperation::RunOperation() {
  GtkPrintOperation* operation = native_->operation.get();
  if (runObserver) {
    gchar* jobName = nullptr;
    g_object_get(operation, "job-name", &jobName, nullptr);
    const GCharPtr owned(jobName);
    runObserver(FromUtf8(owned ? owned.get() : ""));
  }
  // The dialog is modal and belongs to the main window, as the save panel does.
  GError* rawError = nullptr;
  const GtkPrintOperationResult result = gtk_print_operation_run(
      operation, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, DialogParent(), &rawError);
  const GErrorPtr error(rawError);
  if (native_->error) std::rethrow_exception(std::exchange(native_->error, nullptr));
  if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
    throw Exception(error ? FromUtf8(error->message) : String(u"Printing failed"));
  }
  return result == GTK_PRINT_OPERATION_RESULT_APPLY;
}

// ---------------------------------------------------------------------------------------------
// Testing seams

namespace testing {

void SetPrintSettingsPreset(const String& outputFile) { presetOutputFile = outputFile; }

void SetPrintRunObserver(std::function<void(const String&)> observer) {
  runObserver = std::move(observer);
}

std::string DescribePrintInfo(const TPrintInfo& settings) {
  const TPrintInfo::Native* native = settings.NativeSettings();
  GKeyFile* keyFile = g_key_file_new();
  gtk_print_settings_to_key_file(native->settings.get(), keyFile, nullptr);
  gtk_page_setup_to_key_file(native->pageSetup.get(), keyFile, nullptr);
  const GCharPtr text(g_key_file_to_data(keyFile, nullptr, nullptr));
  g_key_file_free(keyFile);
  return text ? std::string(text.get()) : std::string();
}

}  // namespace testing

}  // namespace platform
