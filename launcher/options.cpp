#include "launcher/options.h"

#include <cstdio>
#include <cstring>

namespace {

// The only source of the option names, for the check and the usage text.
const char* const kOptionTable[3] = {"-h", "--help", "--install_path="};

}  // namespace

void ShowUsage(int invalid) {
  if (invalid)
    printf("\n%s", "Invalid option used.");
  printf("\n%s\n", "Supported options:");
  printf("\t[%s<DIR>]: %s\n", kOptionTable[2],
         "To install Kavro Ondrel inside the <DIR> directory.");
  printf("\t[%s | %s]: %s\n\n", kOptionTable[0], kOptionTable[1],
         "To display this help message");
}

int CheckOptions(int argc, char** argv) {
  const size_t prefixLength = strlen(kOptionTable[2]);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr)
      break;
    if (strcmp(arg, kOptionTable[0]) == 0 || strcmp(arg, kOptionTable[1]) == 0) {
      ShowUsage(0);
      return 0;
    }
    if (strlen(arg) <= prefixLength || strncmp(arg, kOptionTable[2], prefixLength) != 0) {
      ShowUsage(1);
      return 1;
    }
  }
  return kContinue;
}
