// SIGINT, SIGCHLD and SIGPIPE in the launcher and its children.
//
// catch_int only records the interrupt (and, in a child that has not started
// its program yet, ends that child with _exit). It is installed without
// SA_RESTART, so a blocking write returns early; main checks g_Interrupted
// after each step and begins the exit sequence itself, in normal context, so
// the exit sequence never runs on top of an interrupted malloc or stdio call.
// EndRun blocks SIGINT before the exit sequence, so a later interrupt can
// neither re-enter it nor cut short its writes.
//
// SIGCHLD has a handler of the launcher's own that does nothing: an ignored
// SIGCHLD, which a caller can hand down, would make the kernel discard the
// children's exit statuses, and under the default action a child's end would
// not wake sigsuspend. It stays blocked in the launcher, and is let in only
// inside the calls that sleep until a child ends (launcher/children.cpp), so
// it never cuts short a write of the decoder.
#pragma once

#include <csignal>

extern volatile sig_atomic_t g_Interrupted;

extern "C" void catch_int(int signo);
extern "C" void catch_chld(int signo);

/// Notes the launcher's process id and the signal state it inherited, then
/// installs catch_int for SIGINT and catch_chld for SIGCHLD, blocks SIGCHLD,
/// and ignores SIGPIPE, so that a vanished reader fails the decoder's write
/// instead of killing the launcher.
void InstallInterruptHandler();

/// Publishes the pipe's write end so that an interrupt closes it, and the
/// decoder's next write fails at once instead of decoding on (or blocking on
/// a full pipe). Closes it at once when an interrupt came before. Nothing
/// opens a descriptor while the decoder runs, so a closed number stays free.
void PublishPipeWriteEnd(int fd);

/// Closes the published write end unless an interrupt already has.
void ClosePipeWriteEnd();

/// In a child, just before exec: the signal mask and the SIGINT, SIGCHLD and
/// SIGPIPE dispositions that the launcher inherited.
void RestoreInheritedSignals();

/// Blocks SIGINT for the rest of the process's life: the launcher is ending,
/// and a further interrupt must change nothing.
void HoldInterrupts();

/// The status main returns: 1 once an interrupt has been seen. Holds
/// interrupts first, so the exit sequence runs once and to its end.
int EndRun(int status);
