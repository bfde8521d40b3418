// The installer launcher's run sequence. Each step either lets the run go on
// or ends it with the status shown; after step 2 every way out goes through
// EndRun, which turns an interrupt seen on the way into status 1. An
// interrupt only sets g_Interrupted (launcher/signals.h): it is looked at
// after each step, and the exit sequence always begins here, by a return.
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
  if (g_Interrupted || !AllocateTempPath(root))
    return EndRun(1);
  NoteStartDir(root);
  atexit(FreeTempPath);
  if (g_Interrupted || !CreateWorkspace(root))
    return EndRun(1);
  // Registered before the next look at the flag: an interrupt during the
  // creation still removes the workspace.
  atexit(CleanupTempDir);
  if (chdir(g_TempPath) != 0 || g_Interrupted)
    return EndRun(1);

  if (RunExtraction() != kContinue || g_Interrupted)
    return EndRun(1);

  return EndRun(RunInstallScript(argc, argv, g_TempPath, g_StartDir));
}
