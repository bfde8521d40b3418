// Starting the launcher's children and waiting for them; ending one that
// must not outlive the launcher.
#pragma once

#include <sys/types.h>

/// Writes out standard output, so that no child holds a copy of it, and
/// forks. Returns the child's id in the launcher (-1 when fork fails) and 0
/// in the child, which has already ended with status 1 when an interrupt
/// reached the launcher just before the fork.
pid_t ForkChild();

/// In a child, its last steps: closes every descriptor but 0, 1 and 2, puts
/// back the signal state the launcher inherited and starts `file` with
/// `argv`, searched along PATH when it holds no slash. Leaves with _exit(1)
/// when the program can't be started; never returns.
[[noreturn]] void ExecChild(const char* file, char* const argv[]);

/// Sleeps until `pid` ends or an interrupt comes, whichever is first.
/// Returns the child's exit status: its own, or 128 plus the number of the
/// signal that ended it. Returns 1 when the wait fails, and when an
/// interrupt came first; the child is then ended with EndChild(pid, graceMs).
int AwaitChild(pid_t pid, int graceMs);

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
