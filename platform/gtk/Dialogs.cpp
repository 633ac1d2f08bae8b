// The save panel (GtkFileChooserDialog) and message boxes (GtkMessageDialog).
#include "platform/Dialogs.h"

#include <gtk/gtk.h>

namespace platform {

namespace {
testing::SaveDialogHook saveDialogHook;
testing::MessageDialogHook messageDialogHook;
}  // namespace

void testing::SetSaveDialogHook(SaveDialogHook hook) { saveDialogHook = std::move(hook); }
void testing::SetMessageDialogHook(MessageDialogHook hook) { messageDialogHook = std::move(hook); }

TSaveDialog::TSaveDialog(TComponent* owner) : TComponent(owner) {}

bool TSaveDialog::Execute() {
  if (saveDialogHook) return saveDialogHook(FileName);
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), ToUtf8(FileName).c_str());
  // Escape and closing the window answer DELETE_EVENT: every answer but Save is a cancel.
  const bool confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  if (confirmed) {
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (chosen) {
      FileName = FromUtf8(chosen);
      g_free(chosen);
    }
  }
  gtk_widget_destroy(dialog);
  return confirmed;
}

void TDialogService::MessageDialog(const String& message, TMsgDlgType type) {
  if (messageDialogHook) {
    messageDialogHook(message, type);
    return;
  }
  const GtkMessageType kind = type == TMsgDlgType::mtError         ? GTK_MESSAGE_ERROR
                              : type == TMsgDlgType::mtWarning     ? GTK_MESSAGE_WARNING
                              : type == TMsgDlgType::mtInformation ? GTK_MESSAGE_INFO
                                                                   : GTK_MESSAGE_OTHER;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, kind, GTK_BUTTONS_OK, "%s",
                                             ToUtf8(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), type == TMsgDlgType::mtError ? "Error" : "");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace platform
