// Printing a PDF document with the application's shared print settings.
#pragma once

#include <memory>

#include "platform/String.h"

namespace platform {

class TPrintOperation;

// A PDF document opened from a file.
class TPdfDocument {
 public:
  // Opens the file at `path`; nullptr when it is missing, unreadable or not a PDF document.
  static std::unique_ptr<TPdfDocument> Open(const String& path);
  ~TPdfDocument();

  int PageCount() const;

  // A print operation for all pages, for `settings`: each page scaled down to fit the paper
  // (never enlarged) when `scaleDownToFit`, and turned to suit the paper when `autoRotate`.
  std::unique_ptr<TPrintOperation> PrintOperation(class TPrintInfo& settings, bool scaleDownToFit,
                                                  bool autoRotate);

  struct Native;

 private:
  explicit TPdfDocument(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// The application's shared print settings: one object for the whole process.
class TPrintInfo {
 public:
  static TPrintInfo& SharedPrintInfo();
  struct Native;
  Native* NativeSettings() const { return native_.get(); }

 private:
  TPrintInfo();
  std::unique_ptr<Native> native_;
};

class TPrintOperation {
 public:
  ~TPrintOperation();
  void SetJobTitle(const String& title);
  // Runs on the calling (main) thread with the print dialog; returns when the job has been
  // handed over or cancelled (false). The event loop and the queue of pending calls keep
  // running meanwhile.
  bool RunOperation();

  struct Native;

 private:
  friend class TPdfDocument;
  explicit TPrintOperation(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

// The file name with its extension as a file URL made from `path` gives it.
String LastPathComponentOfFileURL(const String& path);

}  // namespace platform
