#include "launcher/children.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "launcher/descriptors.h"
#include "launcher/signals.h"

namespace {

const int32_t kKeepList[3] = {0, 1, 2};
constexpr int kTermGraceMs = 5000;
constexpr long kNanosecondsPerMs = 1000L * 1000;
constexpr long kNanosecondsPerSecond = 1000L * 1000 * 1000;

struct timespec Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// What is left from now until `deadline`; false once it has passed.
bool Remaining(const struct timespec& deadline, struct timespec* left) {
  const struct timespec now = Now();
  left->tv_sec = deadline.tv_sec - now.tv_sec;
  left->tv_nsec = deadline.tv_nsec - now.tv_nsec;
  if (left->tv_nsec < 0) {
    left->tv_nsec += kNanosecondsPerSecond;
    --left->tv_sec;
  }
  return left->tv_sec >= 0 && (left->tv_sec > 0 || left->tv_nsec > 0);
}

// True once `pid` has ended (or can no longer be waited for) within `ms`.
// SIGCHLD is blocked in the launcher, so a child's end is pending here until
// sigtimedwait takes it: nothing is lost between the look and the sleep.
bool AwaitEnd(pid_t pid, int ms) {
  struct timespec deadline = Now();
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * kNanosecondsPerMs;
  if (deadline.tv_nsec >= kNanosecondsPerSecond) {
    deadline.tv_nsec -= kNanosecondsPerSecond;
    ++deadline.tv_sec;
  }
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR))
      return true;
    struct timespec left;
    if (!Remaining(deadline, &left))
      return false;
    sigtimedwait(&child, nullptr, &left);
  }
}

int ExitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus))
    return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus))
    return 128 + WTERMSIG(waitStatus);
  return 1;
}

}  // namespace

pid_t ForkChild() {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0 && g_Interrupted)
    _exit(1);  // the interrupt reached the launcher just before the fork
  return pid;
}

void ExecChild(const char* file, char* const argv[]) {
  int32_t keep[3];
  memcpy(keep, kKeepList, sizeof keep);
  CloseDescriptorsExcept(keep, 3);
  RestoreInheritedSignals();
  execvp(file, argv);
  _exit(1);
}

// SIGINT is held, and SIGCHLD is blocked already, while the flag and the
// child are looked at; sigsuspend lets both in at once, only while it
// sleeps. An interrupt or a child's end that comes in between stays pending
// and ends the sleep as it begins. A SIGINT that the launcher inherited
// blocked stays blocked, as everywhere else.
int AwaitChild(pid_t pid, int graceMs) {
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGCHLD);
  sigprocmask(SIG_BLOCK, &held, &before);
  sigset_t sleeping = before;
  sigdelset(&sleeping, SIGCHLD);

  int result = 1;
  bool interrupted = false;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result = ExitStatusOf(status);
      break;
    }
    if (r < 0 && errno != EINTR)
      break;  // nothing tells how the child ended
    if (g_Interrupted) {
      interrupted = true;
      break;
    }
    if (r == 0)
      sigsuspend(&sleeping);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (interrupted)
    EndChild(pid, graceMs);
  return result;
}

void EndChild(pid_t pid, int graceMs) {
  HoldInterrupts();
  if (AwaitEnd(pid, graceMs))
    return;
  kill(pid, SIGTERM);
  if (AwaitEnd(pid, kTermGraceMs))
    return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}
