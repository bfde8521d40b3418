// Waiting for the launcher's children, and ending one that must not outlive it.
#pragma once

#include <sys/types.h>

enum WaitResult { kChildEnded, kWaitFailed, kWaitInterrupted };

/// Waits for `pid` to end and stores its wait status. Returns
/// kWaitInterrupted as soon as an interrupt has been seen, the child still
/// unwaited; kWaitFailed when waitpid itself fails (SIGCHLD ignored, say).
WaitResult WaitForChild(pid_t pid, int* status);

/// A child still running when the launcher ends on an interrupt (or after a
/// failed extraction) is ended and waited for before the exit sequence
/// removes the workspace, which would otherwise go from under a running tar
/// or script. An interrupt typed at the terminal reached the child too, and
/// it is ending by itself: it gets `graceMs` for that (a script may clean up
/// after itself). One sent to the launcher alone left the child unaware:
/// after the grace it gets SIGTERM, and SIGKILL if it still runs five
/// seconds later. The launcher's status stays 1. Interrupts are held from
/// here on, so further ones neither cut the grace short nor change anything.
void EndChild(pid_t pid, int graceMs);

/// The exit status a wait status stands for: the child's own, or 128 plus
/// the number of the signal that ended it.
int ExitStatusOf(int waitStatus);
