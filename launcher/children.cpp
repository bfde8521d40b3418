#include "launcher/children.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "launcher/signals.h"

namespace {

constexpr long kPollNanoseconds = 20L * 1000 * 1000;
constexpr int kPollMs = 20;
constexpr int kTermGraceMs = 5000;

void Pause() {
  struct timespec pause = {0, kPollNanoseconds};
  nanosleep(&pause, nullptr);
}

// True once `pid` has ended (or can no longer be waited for) within `ms`.
bool PollForEnd(pid_t pid, int ms) {
  for (int waited = 0;; waited += kPollMs) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR))
      return true;
    if (waited >= ms)
      return false;
    Pause();
  }
}

}  // namespace

// Polls instead of blocking in waitpid: an interrupt that lands between the
// check of g_Interrupted and a blocking wait would otherwise go unseen until
// the child ended by itself, which a script waiting for input may never do.
WaitResult WaitForChild(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid)
      return kChildEnded;
    if (r < 0 && errno != EINTR)
      return kWaitFailed;
    if (g_Interrupted)
      return kWaitInterrupted;
    Pause();
  }
}

void EndChild(pid_t pid, int graceMs) {
  HoldInterrupts();
  if (PollForEnd(pid, graceMs))
    return;
  kill(pid, SIGTERM);
  if (PollForEnd(pid, kTermGraceMs))
    return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int ExitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus))
    return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus))
    return 128 + WTERMSIG(waitStatus);
  return 1;
}
