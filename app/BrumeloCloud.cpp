// The program entry: brings the application up in a fixed order, then hands over to the event
// loop. The splash window is on screen before the main window is even registered.
#include "app/UnitFormSplash.h"
#include "app/UnitMain.h"
#include "platform/Application.h"
#include "platform/System.h"

using namespace platform;

int main(int argc, char** argv) {
  InitializeUnits(argc, argv);
  RunProgram([] {
    SetGlobalUseGPUCanvas(true);
    Application->Initialize();
    FormSplash = nullptr;
    FormSplash = TCustomForm::Create<TFormSplash>(nullptr);
    FormSplash->SetHeight(320);
    FormSplash->Label1->SetVisible(false);
    FormSplash->SetFormStyle(TFormStyle::StayOnTop);
    FormSplash->Show();
    Application->ProcessMessages();
    Application->CreateForm(FormMain);
    Application->Run();
  });
}
