#include "app/UnitMain.h"

#include "platform/Shell.h"
#include "platform/String.h"

// Blocks the calling (main) thread until the opener has handed the file or link over (or has had
// time to start the program that opens it), so hand-offs start one at a time and in order.
void TFormMain::OpenShellFile(String url) { platform::RunOpener(platform::ToUtf8(url)); }
