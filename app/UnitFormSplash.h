// The splash window: a white panel with the logo, shown until the service's first page loads.
#pragma once

#include "platform/Controls.h"
#include "platform/Forms.h"

class TFormSplash : public platform::TForm {
 public:
  using platform::TForm::TForm;

  platform::TImage* Image = nullptr;
  platform::TRectangle* Rectangle1 = nullptr;
  platform::TLabel* Label1 = nullptr;

 protected:
  std::string LayoutName() const override { return "tformsplash"; }
  void DeclarePublished(platform::TPublished& published) override;
};

// The one live splash window, or nullptr once it has ended.
extern TFormSplash* FormSplash;
