/* Linked into the test binary: mkdir, openat, getentropy and statx that
 * behave as the C library's unless a test sets a hook. The launcher's code in
 * the test binary binds to these, so a test can force a name collision, swap
 * an entry just before it is opened, refuse getentropy, or take the mount id
 * away from statx. */
#undef _FILE_OFFSET_BITS /* openat and openat64 stay two names */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

int (*kt_ws_mkdir_hook)(const char* path, mode_t mode);
void (*kt_ws_before_openat)(int dirfd, const char* name);
int (*kt_ws_getentropy_hook)(void* buffer, size_t length);

static void* Next(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

int kt_ws_real_mkdir(const char* path, mode_t mode) {
  static int (*real)(const char*, mode_t);
  if (real == NULL)
    *(void**)&real = Next("mkdir");
  return real(path, mode);
}

int mkdir(const char* path, mode_t mode) {
  if (kt_ws_mkdir_hook != NULL)
    return kt_ws_mkdir_hook(path, mode);
  return kt_ws_real_mkdir(path, mode);
}

static mode_t ModeArgument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

typedef int (*OpenatCall)(int, const char*, int, ...);

/* The hook first, then the C library's call of that name. */
static int HookedOpenat(OpenatCall* real, const char* realName, int dirfd, const char* name,
                        int flags, mode_t mode) {
  if (*real == NULL)
    *(void**)real = Next(realName);
  if (kt_ws_before_openat != NULL)
    kt_ws_before_openat(dirfd, name);
  return (*real)(dirfd, name, flags, mode);
}

int openat(int dirfd, const char* name, int flags, ...) {
  static OpenatCall real;
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return HookedOpenat(&real, "openat", dirfd, name, flags, mode);
}

int openat64(int dirfd, const char* name, int flags, ...) {
  static OpenatCall real;
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return HookedOpenat(&real, "openat64", dirfd, name, flags, mode);
}

int getentropy(void* buffer, size_t length) {
  static int (*real)(void*, size_t);
  if (kt_ws_getentropy_hook != NULL)
    return kt_ws_getentropy_hook(buffer, length);
  if (real == NULL)
    *(void**)&real = Next("getentropy");
  return real(buffer, length);
}

#if defined(STATX_MNT_ID)
int (*kt_ws_statx_hook)(int dirfd, const char* path, int flags, unsigned int mask,
                        struct statx* buffer);

int kt_ws_real_statx(int dirfd, const char* path, int flags, unsigned int mask,
                     struct statx* buffer) {
  static int (*real)(int, const char*, int, unsigned int, struct statx*);
  if (real == NULL)
    *(void**)&real = Next("statx");
  return real(dirfd, path, flags, mask, buffer);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buffer) {
  if (kt_ws_statx_hook != NULL)
    return kt_ws_statx_hook(dirfd, path, flags, mask, buffer);
  return kt_ws_real_statx(dirfd, path, flags, mask, buffer);
}
#endif
