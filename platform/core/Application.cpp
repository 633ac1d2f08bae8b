#include "platform/Application.h"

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

void TApplication::Terminate() { backend::QuitEventLoop(); }

void TApplication::HandleException(const std::exception& error) {
  TDialogService::MessageDialog(MessageForDisplay(MessageOf(error)), TMsgDlgType::mtError);
}

}  // namespace platform
