// The GLib main loop as the platform's event loop. The queue of pending calls is a source of its
// own that is ready only while calls wait, so it is served each time the loop is about to wait,
// also inside modal dialogs and synchronous waits, and never starves GTK's own idle work.
#include "platform/backend/EventLoop.h"

#include <gtk/gtk.h>

#include "platform/Thread.h"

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

}  // namespace

void InitializeToolkit() {
  gtk_init(nullptr, nullptr);
  AttachQueueSource();
}

void RunEventLoop() {
  AttachQueueSource();
  gtk_main();
}

void QuitEventLoop() {
  if (gtk_main_level() > 0) gtk_main_quit();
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
