/*
 * Queues calls from any thread for the main thread. TThread::Queue appends a procedure under
 * queueMutex and wakes the event loop, and CheckSynchronize on the main thread runs the queued
 * calls first in, first out. mainThreadId is taken when this file's statics are initialized, and
 * IsMainThread compares against it.
 */
#include "platform/Thread.h"

#include <deque>
#include <mutex>
#include <thread>

#include "platform/Application.h"
#include "platform/backend/EventLoop.h"

namespace platform {

namespace {

std::mutex queueMutex;
std::deque<TThread::TThreadProcedure> pendingCalls;
const std::thread::id mainThreadId = std::this_thread::get_id();

bool PopCall(TThread::TThreadProcedure& call) {
  std::lock_guard lock(queueMutex);
  if (pendingCalls.empty()) return false;
  // The call is popped under the lock but run without it, so a call may Queue more work, which
  // this same loop then runs.
  call = std::move(pendingCalls.front());
  pendingCalls.pop_front();
  return true;
}

}  // namespace

void TThread::Queue(TThreadProcedure call) {
  {
    std::lock_guard lock(queueMutex);
    pendingCalls.push_back(std::move(call));
  }
  backend::WakeEventLoop();
}

bool TThread::IsMainThread() { return std::this_thread::get_id() == mainThreadId; }

bool HasPendingCalls() {
  std::lock_guard lock(queueMutex);
  return !pendingCalls.empty();
}

bool CheckSynchronize() {
  bool ran = false;
  TThread::TThreadProcedure call;
  while (PopCall(call)) {
    ran = true;
    try {
      call();
    } catch (const std::exception& e) {
      // A call that throws is passed to the application's handler, and the remaining calls still
      // run.
      Application->HandleException(e);
    }
    // Frees the finished procedure's captures before the next pop.
    call = nullptr;
  }
  return ran;
}

// done is checked before each IterateEventLoop call, so a condition that is already true returns
// at once.
void WaitServingEvents(const std::function<bool()>& done, int sliceMs) {
  while (!done()) backend::IterateEventLoop(sliceMs);
}

void WakeMainThread() { backend::WakeEventLoop(); }

}  // namespace platform
