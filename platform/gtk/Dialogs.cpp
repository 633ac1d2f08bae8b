// The save panel (GtkFileChooserDialog) and message boxes (GtkMessageDialog).
#include "platform/Dialogs.h"

#include <gtk/gtk.h>

#include "platform/Application.h"
#include "platform/gtk/Native.h"

namespace platform {

namespace {
testing::SaveDialogHook saveDialogHook;
testing::MessageDialogHook messageDialogHook;
}  // namespace

// A dialog without a parent is a window like any other to the window manager, which may place
// it behind the main window, where the user does not see what the app waits for. Transient for
// the main window (and modal), it is kept above it and goes with it. Before the main window
// exists a dialog belongs to the window in front: the focused one, else the one that shows
// (the splash). The save panel, the print dialog and the error box all take their parent here.
GtkWindow* DialogParent() {
  if (Application && Application->MainForm()) return Application->MainForm()->NativeForm()->window;
  GtkWindow* front = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) ||
        gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL ||
        gtk_window_get_transient_for(window)) {
      continue;
    }
    if (!front || gtk_window_is_active(window)) front = window;
  }
  g_list_free(windows);
  return front;
}

void testing::SetSaveDialogHook(SaveDialogHook hook) { saveDialogHook = std::move(hook); }
void testing::SetMessageDialogHook(MessageDialogHook hook) { messageDialogHook = std::move(hook); }

TSaveDialog::TSaveDialog(TComponent* owner) : TComponent(owner) {}

bool TSaveDialog::Execute() {
  if (saveDialogHook) return saveDialogHook(FileName);
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(nullptr, DialogParent(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // A save panel asks before it replaces a file (the macOS one always does); GTK's chooser only
  // when told to. Declining brings the user back to the chooser.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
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
  GtkWidget* dialog = gtk_message_dialog_new(DialogParent(), GTK_DIALOG_MODAL, kind, GTK_BUTTONS_OK,
                                             "%s", ToUtf8(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), type == TMsgDlgType::mtError ? "Error" : "");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace platform
