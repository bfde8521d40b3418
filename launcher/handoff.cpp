#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/children.h"
#include "launcher/descriptors.h"
#include "launcher/notice.h"
#include "launcher/signals.h"
#include "launcher/stages.h"
#include "launcher/workspace.h"

namespace {

const char kScriptFormat[] = "%s/KavroOndrel/INSTALL";
constexpr size_t kScriptSuffixSize = 21;  // "/KavroOndrel/INSTALL" and its NUL
const char kLzmaFormat[] = "--lzma=%s";
constexpr size_t kLzmaPrefixSize = 8;  // "--lzma=" and its NUL
const int32_t kKeepList[3] = {0, 1, 2};
// A script that got the terminal's interrupt too is given this long to end
// by itself (its own clean-up, say) before it is asked to with SIGTERM.
constexpr int kScriptGraceMs = 5000;

// The script's copied argument vector: the script path, the user's
// arguments, "--lzma=" with the starting directory, then a null slot.
char** g_InstallArgs = nullptr;

// Gives up on a half-built vector: the notice, and nothing of it kept.
int FailForMemory(char* scriptPath) {
  FreeInstallArgs();
  free(scriptPath);
  PrintFailureNotice(kMemoryMessage, kExitingMessage);
  return 1;
}

[[noreturn]] void RunScriptChild(const char* scriptPath) {
  if (g_Interrupted)
    _exit(1);  // the interrupt reached the launcher just before the fork
  int32_t keep[3];
  memcpy(keep, kKeepList, sizeof keep);
  CloseDescriptorsExcept(keep, 3);
  RestoreInheritedSignals();
  execvp(scriptPath, g_InstallArgs);
  _exit(1);
}

}  // namespace

void FreeInstallArgs() {
  if (g_InstallArgs == nullptr)
    return;
  for (char** slot = g_InstallArgs; *slot != nullptr; ++slot) {
    free(*slot);
    *slot = nullptr;
  }
  free(g_InstallArgs);
  g_InstallArgs = nullptr;
}

int RunInstallScript(int argc, char** argv) {
  const size_t pathSize = strlen(g_TempPath) + kScriptSuffixSize;
  char* scriptPath = static_cast<char*>(calloc(pathSize, 1));
  if (scriptPath == nullptr)
    return FailForMemory(nullptr);
  snprintf(scriptPath, pathSize, kScriptFormat, g_TempPath);

  // Slot 0 of the copy is the script path, by which the script finds the
  // archive's other files beside itself.
  const int count = argc > 0 ? argc : 1;
  argv[0] = scriptPath;
  g_InstallArgs = static_cast<char**>(calloc(static_cast<size_t>(count) + 2, sizeof(char*)));
  if (g_InstallArgs == nullptr)
    return FailForMemory(scriptPath);
  for (int i = 0; i < count; ++i) {
    const size_t size = strlen(argv[i]) + 1;
    g_InstallArgs[i] = static_cast<char*>(calloc(size, 1));
    if (g_InstallArgs[i] == nullptr)
      return FailForMemory(scriptPath);
    memcpy(g_InstallArgs[i], argv[i], size);
  }
  const size_t lzmaSize = strlen(g_StartDir) + kLzmaPrefixSize;
  g_InstallArgs[count] = static_cast<char*>(calloc(lzmaSize, 1));
  if (g_InstallArgs[count] == nullptr)
    return FailForMemory(scriptPath);
  snprintf(g_InstallArgs[count], lzmaSize, kLzmaFormat, g_StartDir);
  g_InstallArgs[count + 1] = nullptr;
  atexit(FreeInstallArgs);

  fflush(stdout);  // no child holds a copy of buffered output
  const pid_t script = fork();
  if (script < 0) {
    free(scriptPath);
    return 1;
  }
  if (script == 0)
    RunScriptChild(scriptPath);
  free(scriptPath);

  int status = 0;
  switch (WaitForChild(script, &status)) {
    case kWaitInterrupted:
      EndChild(script, kScriptGraceMs);
      return 1;
    case kWaitFailed:
      return 1;
    case kChildEnded:
      break;
  }
  return ExitStatusOf(status);
}
