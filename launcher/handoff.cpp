#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/children.h"
#include "launcher/notice.h"
#include "launcher/stages.h"

namespace {

const char kScriptFormat[] = "%s/KavroOndrel/INSTALL";
constexpr size_t kScriptSuffixSize = 21;  // "/KavroOndrel/INSTALL" and its NUL
const char kLzmaFormat[] = "--lzma=%s";
constexpr size_t kLzmaPrefixSize = 8;  // "--lzma=" and its NUL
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

int RunInstallScript(int argc, const char* const* argv, const char* workspace,
                     const char* startDir) {
  const size_t pathSize = strlen(workspace) + kScriptSuffixSize;
  char* scriptPath = static_cast<char*>(calloc(pathSize, 1));
  if (scriptPath == nullptr)
    return FailForMemory(nullptr);
  snprintf(scriptPath, pathSize, kScriptFormat, workspace);

  // Slot 0 of the copy is the script path, by which the script finds the
  // archive's other files beside itself. The launcher's own vector is left
  // as it is: nothing in it points at the path once that is freed.
  const int count = argc > 0 ? argc : 1;
  g_InstallArgs = static_cast<char**>(calloc(static_cast<size_t>(count) + 2, sizeof(char*)));
  if (g_InstallArgs == nullptr)
    return FailForMemory(scriptPath);
  for (int i = 0; i < count; ++i) {
    const char* source = i == 0 ? scriptPath : argv[i];
    const size_t size = strlen(source) + 1;
    g_InstallArgs[i] = static_cast<char*>(calloc(size, 1));
    if (g_InstallArgs[i] == nullptr)
      return FailForMemory(scriptPath);
    memcpy(g_InstallArgs[i], source, size);
  }
  const size_t lzmaSize = strlen(startDir) + kLzmaPrefixSize;
  g_InstallArgs[count] = static_cast<char*>(calloc(lzmaSize, 1));
  if (g_InstallArgs[count] == nullptr)
    return FailForMemory(scriptPath);
  snprintf(g_InstallArgs[count], lzmaSize, kLzmaFormat, startDir);
  g_InstallArgs[count + 1] = nullptr;
  atexit(FreeInstallArgs);

  const pid_t script = ForkChild();
  if (script == 0)
    ExecChild(scriptPath, g_InstallArgs);
  free(scriptPath);
  if (script < 0)
    return 1;
  return AwaitChild(script, kScriptGraceMs);
}
