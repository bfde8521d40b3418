#include "launcher/notice.h"

#include <cstdio>

const char* kMemoryMessage = "Unable to allocate sufficient memory.";
const char* kExitingMessage = "Exiting installation...";

void PrintFailureNotice(const char* first, const char* second) {
  fprintf(stderr, "%s %s\n\n", first, second);
}
