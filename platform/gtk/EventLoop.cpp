// The GLib main loop as the platform's event loop. The queue of pending calls is a source of its
// own that is ready only while calls wait, so it is served each time the loop is about to wait,
// also inside modal dialogs and synchronous waits, and never starves GTK's own idle work.
#include "platform/backend/EventLoop.h"

#include <gtk/gtk.h>

#include "platform/Application.h"
#include "platform/Thread.h"
#include "platform/gtk/Native.h"

namespace platform::backend {

namespace {

gboolean QueuePrepare(GSource*, gint* timeout) {
  *timeout = -1;
  return HasPendingCalls();
}

gboolean QueueCheck(GSource*) { return HasPendingCalls(); }

gboolean QueueDispatch(GSource*, GSourceFunc, gpointer) {
  CheckSynchronize();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queueSourceFuncs = {QueuePrepare, QueueCheck, QueueDispatch,
                                 nullptr,      nullptr,    nullptr};

void AttachQueueSource() {
  static GSource* source = nullptr;
  if (source) return;
  source = g_source_new(&queueSourceFuncs, sizeof(GSource));
  // A queued call may wait in a nested loop (a print dialog, a fetch); the calls queued after it
  // must still run inside that wait.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_name(source, "pending calls");
  g_source_attach(source, g_main_context_default());
}

gboolean NoOp(gpointer) { return G_SOURCE_REMOVE; }

// A window manager's close of the main window (WM_DELETE_WINDOW, what openbox, mutter and kwin
// send for the close button or _NET_CLOSE_WINDOW) must end the application whatever is open.
// GTK 3 drops a GDK_DELETE for a window while a modal dialog of its window group holds the grab
// (gtk_main_do_event delivers it only to the grab's own window), so during the save dialog,
// the print dialog or an error box the close would be lost. The main window's close is
// therefore handed to it here, before GTK's own dispatch; every other event goes the usual way.
void DispatchEvent(GdkEvent* event, gpointer) {
  if (event->type == GDK_DELETE && Application && Application->MainForm()) {
    GtkWidget* main = GTK_WIDGET(Application->MainForm()->NativeForm()->window);
    if (gtk_get_event_widget(event) == main) {
      gtk_widget_event(main, event);
      return;
    }
  }
  gtk_main_do_event(event);
}

}  // namespace

void InitializeToolkit() {
  // X11 first, Wayland only where there is no X display. On a Wayland session (GNOME's default
  // on Debian 12) GTK would take Wayland, where a window can neither keep itself above the others
  // nor be centred: the main window would cover the splash. Such sessions run XWayland, which
  // does both. A GDK_BACKEND that the user sets still decides, as GDK reads it against this list.
  gdk_set_allowed_backends("x11,wayland,*");
  gtk_init(nullptr, nullptr);
  gdk_event_handler_set(DispatchEvent, nullptr, nullptr);
  AttachQueueSource();
}

void RunEventLoop() {
  AttachQueueSource();
  gtk_main();
}

void IterateEventLoop(int timeoutMs) {
  AttachQueueSource();
  // A timer bounds the wait: iteration blocks until some source is ready, this one at the latest.
  const guint timer = g_timeout_add(static_cast<guint>(timeoutMs), NoOp, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  GSource* source = g_main_context_find_source_by_id(nullptr, timer);
  if (source) g_source_destroy(source);
}

void WakeEventLoop() { g_main_context_wakeup(g_main_context_default()); }

}  // namespace platform::backend
