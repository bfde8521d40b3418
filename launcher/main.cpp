// The installer launcher's run sequence. Each step either lets the run go on
// or ends it with the status shown; after step 2 every way out goes through
// EndRun, which turns an interrupt seen on the way into status 1.
#include <unistd.h>

#include <cstdlib>

#include "launcher/options.h"
#include "launcher/signals.h"
#include "launcher/stages.h"
#include "launcher/workspace.h"

int main(int argc, char** argv) {
  const int checked = CheckOptions(argc, argv);
  if (checked != kContinue)
    return checked;

  InstallInterruptHandler();
  const char* root = ChooseTempRoot();
  if (!AllocateTempPath(root))
    return EndRun(1);
  NoteStartDir(root);
  atexit(FreeTempPath);
  if (g_Interrupted || !CreateWorkspace(root))
    return EndRun(1);
  atexit(CleanupTempDir);
  if (g_Interrupted || chdir(g_TempPath) != 0)
    return EndRun(1);

  const int extracted = RunExtraction();
  if (extracted != kContinue || g_Interrupted)
    return EndRun(extracted == kContinue ? 1 : extracted);

  return EndRun(RunInstallScript(argc, argv));
}
