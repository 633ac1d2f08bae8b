// Waiting in tests that run the real event loop.
#pragma once

#include <chrono>
#include <functional>

#include "platform/Application.h"

namespace testsupport {

// Serves the event loop (and with it the queue of pending calls) until `done` answers true;
// false when `limit` passes first.
inline bool ServeUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::Application->ProcessMessages();
  }
  return true;
}

}  // namespace testsupport
