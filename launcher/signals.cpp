#include "launcher/signals.h"

#include <unistd.h>

#include <cerrno>

volatile sig_atomic_t g_Interrupted = 0;

namespace {

pid_t g_LauncherPid = 0;
volatile sig_atomic_t g_PipeWriteEnd = -1;
sigset_t g_InheritedMask;
struct sigaction g_InheritedInt;
struct sigaction g_InheritedPipe;
struct sigaction g_InheritedChld;

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

// Only async-signal-safe calls: getpid, _exit, close; errno is preserved.
extern "C" void catch_int(int) {
  if (getpid() != g_LauncherPid)
    _exit(1);  // a child before its program: no at-exit handler, no output
  const int savedErrno = errno;
  g_Interrupted = 1;
  const int fd = g_PipeWriteEnd;
  if (fd >= 0) {
    g_PipeWriteEnd = -1;
    close(fd);
  }
  errno = savedErrno;
}

// Its only work is to be there: a caught SIGCHLD ends sigsuspend.
extern "C" void catch_chld(int) {}

void InstallInterruptHandler() {
  g_LauncherPid = getpid();
  sigprocmask(SIG_SETMASK, nullptr, &g_InheritedMask);

  struct sigaction action = {};
  action.sa_handler = catch_int;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls return on an interrupt
  sigaction(SIGINT, &action, &g_InheritedInt);

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &g_InheritedPipe);

  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  struct sigaction note = {};
  note.sa_handler = catch_chld;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_NOCLDSTOP;  // a stopped child is no end to wake for
  sigaction(SIGCHLD, &note, &g_InheritedChld);
}

void PublishPipeWriteEnd(int fd) {
  g_PipeWriteEnd = fd;
  // An interrupt before the store found nothing to close; one after it
  // closes the end itself.
  if (g_Interrupted)
    ClosePipeWriteEnd();
}

void ClosePipeWriteEnd() {
  // Held back so that the handler and this close never both close the number.
  const sigset_t set = InterruptSet();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &set, &previous);
  const int fd = g_PipeWriteEnd;
  g_PipeWriteEnd = -1;
  if (fd >= 0)
    close(fd);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void RestoreInheritedSignals() {
  // exec resets a caught SIGINT to the default; an inherited "ignore" must be
  // put back by hand. Until then catch_int still ends the child with _exit.
  if (g_InheritedInt.sa_handler == SIG_IGN)
    sigaction(SIGINT, &g_InheritedInt, nullptr);
  sigaction(SIGPIPE, &g_InheritedPipe, nullptr);
  sigaction(SIGCHLD, &g_InheritedChld, nullptr);
  sigprocmask(SIG_SETMASK, &g_InheritedMask, nullptr);
}

void HoldInterrupts() {
  const sigset_t set = InterruptSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

int EndRun(int status) {
  HoldInterrupts();
  // Read after the block: an interrupt delivered up to here still counts.
  return g_Interrupted ? 1 : status;
}
