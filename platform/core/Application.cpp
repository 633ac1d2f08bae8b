#include "platform/Application.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Dialogs.h"
#include "platform/Exceptions.h"
#include "platform/backend/EventLoop.h"

namespace platform {

TApplication* Application = new TApplication;

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() = default;

void TApplication::Initialize() { backend::InitializeToolkit(); }

void TApplication::RealCreateForms() {
  auto pending = std::move(formsToCreate_);
  formsToCreate_.clear();
  for (auto& create : pending) {
    TCustomForm* form = create();
    if (!mainForm_) mainForm_ = form;
  }
}

void TApplication::Run() {
  RealCreateForms();
  if (mainForm_) mainForm_->SetVisible(true);
  backend::RunEventLoop();
}

void TApplication::ProcessMessages() { backend::IterateEventLoop(1); }

// The process ends here, wherever the call comes from: also inside a fetch that waits for its
// server or inside a modal dialog, whose waits would otherwise have to unwind first and could
// dispatch more (a fetched file saved and opened, a print). So nothing more is dispatched and no
// code of the program runs afterwards: no clean-up, no static destructors. A download or fetch
// still running on its own thread ends with the process and never meets freed state. The
// windows go with the connection to the display. The engine's helpers would end when their
// connection to this process closes, but a web process may first see its network process go
// and report the page's loads as failed on the shared standard error; it is ended first.
void TApplication::Terminate() {
  backend::EndHelperProcesses();
  std::fflush(nullptr);
  std::_Exit(0);
}

void TApplication::HandleException(const std::exception& error) {
  TDialogService::MessageDialog(MessageForDisplay(MessageOf(error)), TMsgDlgType::mtError);
}

}  // namespace platform
