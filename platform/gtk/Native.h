// The GTK side of controls and windows; private to the GTK back end.
#pragma once

#include <gtk/gtk.h>

#include "platform/Forms.h"

namespace platform {

struct TControl::Native {
  explicit Native(GtkWidget* w) : widget(GTK_WIDGET(g_object_ref_sink(w))) {}
  ~Native() {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  GtkWidget* widget;
};

struct TCustomForm::Native {
  GtkWindow* window = nullptr;
  GtkWidget* overlay = nullptr;  // children drawn back to front in layout order
};

// The window that a dialog (the save panel, the print dialog, an error box) belongs to: the
// main window, or the window in front while there is none yet; nullptr when no window shows.
GtkWindow* DialogParent();

}  // namespace platform
