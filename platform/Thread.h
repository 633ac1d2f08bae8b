// The main thread's queue of pending calls. Other threads place calls in it; the event loop
// serves it each time it is about to wait, also inside modal dialogs and synchronous waits.
#pragma once

#include <functional>

namespace platform {

class TThread {
 public:
  using TThreadProcedure = std::function<void()>;

  // Places `call` at the end of the main thread's queue and returns at once. Any thread.
  static void Queue(TThreadProcedure call);

  // True on the thread that started the platform.
  static bool IsMainThread();
};

// Runs the queued calls one at a time, in order, until the queue is empty; true when it ran
// any. Main thread only. A call that waits serving the loop lets the next calls run inside it.
// An exception escaping a call goes to the application's exception handler and the next call
// runs as usual.
bool CheckSynchronize();

// True when calls are waiting in the queue.
bool HasPendingCalls();

// Runs the event loop, at most `sliceMs` milliseconds per pass, until `done` answers true. The
// queue is served meanwhile, so waits nest: a call served here may wait in turn, and this wait
// returns only after that one. Main thread only. For synchronous operations such as a fetch.
void WaitServingEvents(const std::function<bool()>& done, int sliceMs = 10);

// Wakes the main thread's event loop from any thread, so that it looks at `done` again.
void WakeMainThread();

}  // namespace platform
