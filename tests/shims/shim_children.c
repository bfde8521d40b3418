/* Preloaded into an installer to make its children fail it (counted from 1
 * in each process):
 *
 *   KAVRO_FORK_FAIL   this fork fails with EAGAIN, as when the process
 *                     table is full
 *   KAVRO_WAIT_FAIL   the waitpid that reaps this child reports ECHILD
 *                     instead, as when an ignored SIGCHLD had the kernel
 *                     reap it unseen
 *   KAVRO_FDS_AT_EXIT a process whose fork failed writes the descriptors
 *                     still open at its very end into this file, one
 *                     number a line
 *
 * Everything else is the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int g_Forks;
static int g_Reaped;
static int g_ForkFailed;

static int Counted(const char* name, int count) {
  const char* nth = getenv(name);
  return nth != NULL && count == atoi(nth);
}

pid_t fork(void) {
  static pid_t (*real)(void);
  if (real == NULL)
    *(void**)&real = dlsym(RTLD_NEXT, "fork");
  if (Counted("KAVRO_FORK_FAIL", ++g_Forks)) {
    g_ForkFailed = 1;
    errno = EAGAIN;
    return -1;
  }
  return real();
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static pid_t (*real)(pid_t, int*, int);
  if (real == NULL)
    *(void**)&real = dlsym(RTLD_NEXT, "waitpid");
  const pid_t reaped = real(pid, status, options);
  if (reaped > 0 && Counted("KAVRO_WAIT_FAIL", ++g_Reaped)) {
    errno = ECHILD;
    return -1;
  }
  return reaped;
}

/* Runs after main's at-exit handlers. */
__attribute__((destructor)) static void NoteOpenDescriptors(void) {
  const char* path = getenv("KAVRO_FDS_AT_EXIT");
  if (path == NULL || !g_ForkFailed)
    return;
  int openFds[1024];
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1)
      openFds[count++] = fd;
  FILE* out = fopen(path, "w");
  if (out == NULL)
    return;
  for (int i = 0; i < count; ++i)
    fprintf(out, "%d\n", openFds[i]);
  fclose(out);
}
