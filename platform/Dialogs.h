// The dialogs that the application shows: the file-save panel and message boxes.
#pragma once

#include <functional>

#include "platform/Forms.h"

namespace platform {

class TSaveDialog : public TComponent {
 public:
  explicit TSaveDialog(TComponent* owner);

  String FileName;  // proposed before Execute; the chosen full path after it

  // Shows the save panel modally; true when the user confirms, false when they cancel.
  bool Execute();
};

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

class TDialogService {
 public:
  // Shows `message` in a modal message box of the given kind with an OK button.
  static void MessageDialog(const String& message, TMsgDlgType type);
};

// Component tests answer for the user here instead of the real panels: while a hook is set,
// it is called in place of the panel.
namespace testing {
using SaveDialogHook = std::function<bool(String& fileName)>;
using MessageDialogHook = std::function<void(const String& message, TMsgDlgType type)>;
void SetSaveDialogHook(SaveDialogHook hook);
void SetMessageDialogHook(MessageDialogHook hook);
}  // namespace testing

}  // namespace platform
