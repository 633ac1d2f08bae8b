#include "app/UnitMain.h"

#include "platform/Shell.h"
#include "platform/String.h"

// Blocks the calling (main) thread until the opener returns, so hand-offs happen one at a time.
void TFormMain::OpenShellFile(String url) { platform::RunOpener(platform::ToUtf8(url)); }
