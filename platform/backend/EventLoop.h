// What the portable part of the platform needs from a back end's event loop. Each back end
// (GTK here) implements these; nothing above the platform calls them directly.
#pragma once

namespace platform::backend {

// Prepares the toolkit; called once by TApplication::Initialize.
void InitializeToolkit();

// Runs the event loop; it does not return. The queue of pending calls is served each time the
// loop is about to wait.
void RunEventLoop();

// One pass of event handling: dispatches what is ready, waiting at most `timeoutMs` for it.
void IterateEventLoop(int timeoutMs);

// Makes a waiting loop look again at its sources; safe from any thread.
void WakeEventLoop();

// Ends at once the helper processes that the toolkit runs for this process (the browser
// engine's web processes), just before this process ends.
void EndHelperProcesses();

}  // namespace platform::backend
