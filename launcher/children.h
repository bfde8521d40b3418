// Waiting for the launcher's children, and ending one that must not outlive it.
#pragma once

#include <sys/types.h>

enum WaitResult { kChildEnded, kWaitFailed, kWaitInterrupted };

/// Waits for `pid` to end and stores its wait status. Returns
/// kWaitInterrupted as soon as an interrupt has been seen, the child still
/// unwaited; kWaitFailed when waitpid itself fails (SIGCHLD ignored, say).
WaitResult WaitForChild(pid_t pid, int* status);

/// Makes sure `pid` has ended before the launcher goes on to remove the
/// workspace: it is given `graceMs` to end by itself (a child that got the
/// terminal's interrupt too is already ending), then SIGTERM, then SIGKILL.
/// Further interrupts change nothing here.
void EndChild(pid_t pid, int graceMs);

/// The exit status a wait status stands for: the child's own, or 128 plus
/// the number of the signal that ended it.
int ExitStatusOf(int waitStatus);
