#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "decoder/decoder.h"
#include "launcher/children.h"
#include "launcher/signals.h"
#include "launcher/stages.h"
#include "payload/payload.h"

namespace {

const char kProgressLine[] =
    "Extracting files, please wait. (This may take a while depending on the configuration of "
    "your machine)";
constexpr unsigned kTarDelaySeconds = 10;
constexpr int kMessageBufferSize = 800;
constexpr int kFirstFreeDescriptor = 3;

// The pipe, both ends above the standard descriptors. A launcher started
// with 0 or 1 closed gets those numbers from pipe(): the progress line would
// go into tar's input, and a write end on 0 would mean "no output" to the
// decoder. A standard number closed at start stays closed.
bool MakePipe(int ends[2]) {
  int made[2];
  if (pipe(made) != 0)
    return false;
  for (int i = 0; i < 2; ++i) {
    ends[i] = made[i];
    if (made[i] < kFirstFreeDescriptor) {
      ends[i] = fcntl(made[i], F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
      close(made[i]);
    }
  }
  if (ends[0] >= 0 && ends[1] >= 0)
    return true;
  for (int i = 0; i < 2; ++i)
    if (ends[i] >= 0)
      close(ends[i]);
  return false;
}

// Puts "/dev/null" onto `target` when it can be opened. With `target`
// closed, open() hands out that very number, which then stays.
void RedirectToNull(int target) {
  const int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0 && fd != target) {
    dup2(fd, target);
    close(fd);
  }
}

[[noreturn]] void RunTarChild(const int pipeEnds[2]) {
  sleep(kTarDelaySeconds);
  char* arguments[4];
  char tarName[] = "tar", extract[] = "-xf", stdinName[] = "-";
  arguments[0] = tarName;
  arguments[1] = extract;
  arguments[2] = stdinName;
  arguments[3] = nullptr;

  // Both ends lie above 2, so each standard number is free for its own use.
  dup2(pipeEnds[0], 0);
  RedirectToNull(1);
  RedirectToNull(2);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  ExecChild(arguments[0], arguments);
}

}  // namespace

int RunExtraction() {
  int pipeEnds[2];
  if (!MakePipe(pipeEnds))
    return 1;
  // Written out before the fork (ForkChild), so no child holds a copy and
  // the line comes before anything the script writes to the same file.
  fprintf(stdout, "\n%s\n\n", kProgressLine);

  const pid_t tar = ForkChild();
  if (tar < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return 1;
  }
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
  // A tar that failed, or whose end can't be known, leaves nothing that the
  // script can be trusted to run from.
  return AwaitChild(tar, 0) == 0 ? kContinue : 1;
}
