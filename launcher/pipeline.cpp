#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "decoder/decoder.h"
#include "launcher/children.h"
#include "launcher/descriptors.h"
#include "launcher/options.h"
#include "launcher/signals.h"
#include "launcher/stages.h"
#include "payload/payload.h"

namespace {

const char kProgressLine[] =
    "Extracting files, please wait. (This may take a while depending on the configuration of "
    "your machine)";
const int32_t kKeepList[3] = {0, 1, 2};
constexpr unsigned kTarDelaySeconds = 10;
constexpr int kMessageBufferSize = 800;

// Puts "/dev/null" onto `target` when it can be opened.
void RedirectToNull(int target) {
  const int fd = open("/dev/null", O_WRONLY);
  if (fd > 0) {
    dup2(fd, target);
    close(fd);
  }
}

[[noreturn]] void RunTarChild(const int pipeEnds[2]) {
  if (g_Interrupted)
    _exit(1);  // the interrupt reached the launcher just before the fork
  sleep(kTarDelaySeconds);
  char* arguments[4];
  char tarName[] = "tar", extract[] = "-xf", stdinName[] = "-";
  arguments[0] = tarName;
  arguments[1] = extract;
  arguments[2] = stdinName;
  arguments[3] = nullptr;
  int32_t keep[3];
  memcpy(keep, kKeepList, sizeof keep);

  // Standard input first: the read end is number 2 when the launcher was
  // started with standard error closed, and would be lost under "/dev/null".
  dup2(pipeEnds[0], 0);
  RedirectToNull(2);
  RedirectToNull(1);
  // A pipe end can hold a standard number when the launcher was started with
  // one closed; by now that number is tar's own.
  if (pipeEnds[0] > 2)
    close(pipeEnds[0]);
  if (pipeEnds[1] > 2)
    close(pipeEnds[1]);
  CloseDescriptorsExcept(keep, 3);
  RestoreInheritedSignals();
  execvp(arguments[0], arguments);
  _exit(1);
}

}  // namespace

int RunExtraction() {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0)
    return 1;
  fprintf(stdout, "\n%s\n\n", kProgressLine);
  // Written out now, so no child holds a copy and the line comes before
  // anything the script writes to the same file.
  fflush(stdout);

  const pid_t tar = fork();
  if (tar < 0)
    return 1;
  if (tar == 0)
    RunTarChild(pipeEnds);

  close(pipeEnds[0]);
  char messages[kMessageBufferSize];
  memset(messages, 0, sizeof messages);
  PublishPipeWriteEnd(pipeEnds[1]);
  const int decoded =
      LZMADecodeData(c_start, static_cast<int32_t>(c_end - c_start), messages, pipeEnds[1]);
  // tar meets the end of its input here, also after a failure, so that it
  // ends before the workspace is removed.
  ClosePipeWriteEnd();
  if (decoded != 0 || g_Interrupted) {
    EndChild(tar, 0);
    return 1;
  }

  int status = 0;
  switch (WaitForChild(tar, &status)) {
    case kWaitInterrupted:
      EndChild(tar, 0);
      return 1;
    case kWaitFailed:
      // Nothing tells how tar ended (SIGCHLD ignored, say); the script's own
      // wait will fail the same way.
      return kContinue;
    case kChildEnded:
      break;
  }
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? kContinue : 1;
}
