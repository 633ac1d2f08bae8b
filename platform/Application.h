// The application object: it builds the registered windows, runs the event loop and reports
// errors that reach it.
#pragma once

#include <exception>
#include <functional>
#include <new>
#include <vector>

#include "platform/Forms.h"

namespace platform {

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Prepares the toolkit. Call once, after the drawing switch is set and before any window.
  void Initialize();

  // Registers a window class to build when Run starts. `reference` is filled when the window
  // is built, before its constructor runs, and cleared again if building fails.
  template <class T>
  void CreateForm(T*& reference);

  // Builds the registered windows (the first becomes the main form and is shown), then runs
  // the event loop. Closing the main form calls Terminate.
  void Run();

  // Exactly one pass of event handling: at most one pending event, waited for no longer than
  // 0.001 second. No idle processing.
  void ProcessMessages();

  // Ends the process at once with status 0, from any depth of nested waits and dialogs: nothing
  // more is dispatched and no further code of the program runs.
  [[noreturn]] void Terminate();

  // Shows the error's message in an error box with one OK button; the application goes on.
  void HandleException(const std::exception& error);

  TCustomForm* MainForm() const { return mainForm_; }

 private:
  void RealCreateForms();

  std::vector<std::function<TCustomForm*()>> formsToCreate_;
  TCustomForm* mainForm_ = nullptr;
};

// The one application object, present before the program's own code runs.
extern TApplication* Application;

template <class T>
void TApplication::CreateForm(T*& reference) {
  formsToCreate_.push_back([this, &reference]() -> TCustomForm* {
    // The reference holds the window from before its constructor runs, as the window's own
    // code may reach itself through it.
    void* memory = ::operator new(sizeof(T));
    reference = static_cast<T*>(memory);
    T* form = nullptr;
    try {
      form = new (memory) T(this);
    } catch (...) {
      reference = nullptr;
      ::operator delete(memory);
      throw;
    }
    try {
      form->Loaded();
    } catch (...) {
      reference = nullptr;
      delete form;
      throw;
    }
    return form;
  });
}

}  // namespace platform
