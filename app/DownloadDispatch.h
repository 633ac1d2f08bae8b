// What becomes of a finished download: printed, followed as a link instruction, or handed to the
// desktop's opener. Kept apart from the window so that the rules can be checked without one.
#pragma once

#include <functional>
#include <string_view>

#include "platform/String.h"

using platform::String;

// The endings that choose the action, tested with case on the whole path, in this order.
inline constexpr std::u16string_view kPrintEnding = u"print.pdf";
inline constexpr std::u16string_view kLinkInstructionEnding = u"baction.txt";

// Links that open outside the application instead of being fetched: any link holding the
// WhatsApp API host (without its top-level domain), or "/", the sign-in host and "/oa2/" in one
// run.
inline constexpr std::u16string_view kWhatsAppText = u"api.whatsapp";
inline constexpr std::u16string_view kSignInText = u"/login.brumelo.cloud/oa2/";

// What the dispatch calls; the main window passes its own methods.
struct TDownloadActions {
  std::function<void(const String&)> Print;
  std::function<void(const String&)> DownloadFile;
  std::function<void(const String&)> OpenShellFile;
};

// Dispatches a finished download on the ending of `fileName`: "print.pdf" -> Print;
// "baction.txt" -> the file's first line is a link to follow; anything else ->
// OpenShellFile. For a link instruction an empty text does nothing; a link holding kWhatsAppText
// or kSignInText goes to OpenShellFile; any other is fetched with DownloadFile and then `sPath`
// (the download folder, ends with "/") + the part of the link after its last "/" goes to
// OpenShellFile. Errors pass to the caller: EFOpenError / EEncodingError when the file cannot be
// opened or decoded, and whatever the actions raise.
void DispatchDownload(const String& fileName, const String& sPath, const TDownloadActions& actions);
