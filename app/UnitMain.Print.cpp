// TFormMain::Print: prints a PDF document that the service sent, with the shared print settings.
#include "app/UnitMain.h"

#include <memory>

#include "platform/Printing.h"

void TFormMain::Print(String sFile) {
  // `sFile` is this call's own copy of the path, handed on code unit for code unit. The
  // document is owned here, so it is released on every way out, errors included.
  const std::unique_ptr<platform::TPdfDocument> document = platform::TPdfDocument::Open(sFile);
  if (!document) return;  // missing, unreadable or not a PDF: nothing to print

  platform::TPrintInfo& printInfo = platform::TPrintInfo::SharedPrintInfo();

  const std::unique_ptr<platform::TPrintOperation> operation =
      document->PrintOperation(printInfo, /*scaleDownToFit=*/true, /*autoRotate=*/true);
  if (!operation) return;

  operation->SetJobTitle(platform::LastPathComponentOfFileURL(sFile));

  // Cancelling is not an error: the result is not used.
  operation->RunOperation();
}
