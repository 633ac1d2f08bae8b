// Printing a PDF document with the application's shared print settings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/String.h"

namespace platform {

class TPrintInfo;
class TPrintOperation;

// A PDF document opened from a file.
class TPdfDocument {
 public:
  // Opens the file at `path` (a POSIX path; a relative one is taken from the working folder);
  // nullptr when it is missing, unreadable or not a PDF document, and for a path that names no
  // file exactly (empty, or holding a NUL or an unpaired surrogate).
  static std::unique_ptr<TPdfDocument> Open(const String& path);
  ~TPdfDocument();
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;

  int PageCount() const;

  // A print operation for all pages, for `settings`: each page scaled down to fit the paper
  // (never enlarged) when `scaleDownToFit`, and turned to suit the paper when `autoRotate`.
  // nullptr when the document has no page to print. The operation works on its own copy of
  // the settings, so printing never changes `settings`; it keeps the document's content alive
  // for as long as it lives.
  std::unique_ptr<TPrintOperation> PrintOperation(TPrintInfo& settings, bool scaleDownToFit,
                                                  bool autoRotate);

  struct Native;

 private:
  explicit TPdfDocument(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// The application's shared print settings: one object for the whole process, made on first
// use (main thread) and kept until the process ends.
class TPrintInfo {
 public:
  static TPrintInfo& SharedPrintInfo();
  ~TPrintInfo();
  TPrintInfo(const TPrintInfo&) = delete;
  TPrintInfo& operator=(const TPrintInfo&) = delete;

  struct Native;
  Native* NativeSettings() const { return native_.get(); }

 private:
  TPrintInfo();
  std::unique_ptr<Native> native_;
};

class TPrintOperation {
 public:
  ~TPrintOperation();
  TPrintOperation(const TPrintOperation&) = delete;
  TPrintOperation& operator=(const TPrintOperation&) = delete;

  void SetJobTitle(const String& title);

  // Runs on the calling (main) thread with the print dialog, application-modal; returns when
  // the job has been handed over (true) or cancelled (false). The event loop and the queue of
  // pending calls keep running meanwhile, so another print may run inside this one. A failure
  // of the printing system to take the job raises Exception with the system's message.
  bool RunOperation();

  struct Native;

 private:
  friend class TPdfDocument;
  explicit TPrintOperation(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// The file name with its extension as a file URL made from `path` gives it: the last
// non-empty component of the path ("/" for the root, empty for an empty path).
String LastPathComponentOfFileURL(const String& path);

namespace testing {

// Makes each print operation made from now on start with its dialog set to the printer
// "Print to File" writing a PDF to `outputFile` (an absolute path), so that pressing Return in
// the dialog prints there. Empty clears it. Only the operation's own copy of the settings
// carries it; the shared settings stay as they are. Main thread only.
void SetPrintSettingsPreset(const String& outputFile);

// Called on the main thread each time an operation is about to show its dialog, with the job
// title that the printing system was given (read back from it). Empty clears it.
void SetPrintRunObserver(std::function<void(const String& jobTitle)> observer);

// The shared settings as text (every setting and the page setup), for checking that nothing
// changed them.
std::string DescribePrintInfo(const TPrintInfo& settings);

}  // namespace testing

}  // namespace platform
