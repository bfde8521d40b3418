// LZMADecodeData on any input: it returns 0 or 1 and appends at most one
// failure text, none on success, behind the text already in the buffer.
// Leaks and memory faults are the sanitizers' part.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder/decoder.h"

namespace {

constexpr size_t kMessagesSize = 800;
const char kPrior[] = "earlier text";
constexpr char kFiller = 'Z';
const char* const kFailureTexts[] = {
    "",  // output that stops before the declared size
    "\nError: Can not read input file",
    "\nError: Incorrect stream properties",
    "\nError: Can not allocate memory",
    "\nError: Can not write output file",
    "\nDecoding error = 1\n",
};

[[noreturn]] void Fail(const char* what, int result, const char* appended) {
  fprintf(stderr, "decoder_fuzz: %s (result %d, appended \"%s\")\n", what, result, appended);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX)
    return 0;
  // Written to, so that the writes are made; opened once for the process.
  static const int devNull = open("/dev/null", O_WRONLY);
  if (devNull < 0)
    Fail("cannot open /dev/null", -1, "");

  char messages[kMessagesSize];
  memset(messages, kFiller, sizeof messages);
  strcpy(messages, kPrior);
  const int result = LZMADecodeData(data, static_cast<int32_t>(size), messages, devNull);

  if (strncmp(messages, kPrior, strlen(kPrior)) != 0)
    Fail("the text already in the buffer changed", result, "");
  const char* appended = messages + strlen(kPrior);
  const size_t end = strlen(messages);
  for (size_t k = end + 1; k < kMessagesSize; ++k) {
    if (messages[k] != kFiller)
      Fail("a byte behind the appended text changed", result, appended);
  }
  if (result != 0 && result != 1)
    Fail("result neither 0 nor 1", result, appended);
  if (result == 0 && *appended != '\0')
    Fail("text appended on success", result, appended);
  bool known = false;
  for (const char* text : kFailureTexts)
    known = known || strcmp(appended, text) == 0;
  if (!known)
    Fail("not one failure text", result, appended);
  return 0;
}
