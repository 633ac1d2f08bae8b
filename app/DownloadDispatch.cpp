#include "app/DownloadDispatch.h"

#include "platform/StringList.h"

using platform::AfterLastSlash;
using platform::Contains;
using platform::EndsWith;

namespace {

// The first line of the file is the link; further lines are ignored.
void FollowLinkInstruction(const String& fileName, const String& sPath,
                           const TDownloadActions& actions) {
  platform::TStringList list;
  list.LoadFromFile(fileName);
  if (list.Count() == 0) return;
  // Untrimmed: blanks and escapes belong to the link as the service wrote it.
  const String link = list.Strings(0);
  if (Contains(link, kWhatsAppText) || Contains(link, kSignInText)) {
    actions.OpenShellFile(link);
    return;
  }
  actions.DownloadFile(link);
  actions.OpenShellFile(sPath + AfterLastSlash(link));
}

}  // namespace

void DispatchDownload(const String& fileName, const String& sPath,
                      const TDownloadActions& actions) {
  if (EndsWith(fileName, kPrintEnding)) {
    actions.Print(fileName);
  } else if (EndsWith(fileName, kLinkInstructionEnding)) {
    FollowLinkInstruction(fileName, sPath, actions);
  } else {
    actions.OpenShellFile(fileName);
  }
}
