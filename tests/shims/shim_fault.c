/* Preloaded into a program to make one of its allocations fail.
 *
 *   KAVRO_FAULT_EXE    act only in a process whose executable has this
 *                      basename (the preload reaches tar and the script too)
 *   KAVRO_FAULT_CALL   "malloc" or "calloc"
 *   KAVRO_FAULT_SIZE   malloc: the size; calloc: "COUNT SIZE"
 *   KAVRO_FAULT_TIMES  how many matching calls fail (default 1; 0: all)
 *
 * Everything else is forwarded to the next definition (the C library's, or
 * a sanitizer's), found with dlsym(RTLD_NEXT). dlsym may itself allocate
 * before the forward is known: that is served from a small static block,
 * never handed on to the real free. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* (*g_RealMalloc)(size_t);
static void* (*g_RealCalloc)(size_t, size_t);
static void (*g_RealFree)(void*);

static int g_Active;       /* this process is the one to fail in */
static int g_IsCalloc;     /* which call is failed */
static size_t g_Size;      /* malloc's size, or calloc's element size */
static size_t g_Count;     /* calloc's element count */
static long g_TimesLeft;   /* failures still to come; -1: unbounded */

static _Alignas(16) unsigned char g_Bootstrap[4096];
static size_t g_BootstrapUsed;
static int g_Resolving;

static void* FromBootstrap(size_t size) {
  const size_t rounded = (size + 15) & ~(size_t)15;
  if (rounded > sizeof g_Bootstrap - g_BootstrapUsed)
    return NULL;
  void* block = g_Bootstrap + g_BootstrapUsed;
  g_BootstrapUsed += rounded;
  return block; /* static storage: already zero */
}

static int InBootstrap(const void* p) {
  return (const unsigned char*)p >= g_Bootstrap &&
         (const unsigned char*)p < g_Bootstrap + sizeof g_Bootstrap;
}

static void Resolve(void) {
  if (g_RealMalloc != NULL || g_Resolving)
    return;
  g_Resolving = 1;
  *(void**)&g_RealCalloc = dlsym(RTLD_NEXT, "calloc");
  *(void**)&g_RealFree = dlsym(RTLD_NEXT, "free");
  *(void**)&g_RealMalloc = dlsym(RTLD_NEXT, "malloc");
  g_Resolving = 0;
}

static size_t ParseSize(const char** text) {
  size_t value = 0;
  while (**text == ' ')
    ++*text;
  while (**text >= '0' && **text <= '9')
    value = value * 10 + (size_t)(*(*text)++ - '0');
  return value;
}

static const char* Basename(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

__attribute__((constructor)) static void Configure(void) {
  Resolve();
  const char* exe = getenv("KAVRO_FAULT_EXE");
  const char* call = getenv("KAVRO_FAULT_CALL");
  const char* size = getenv("KAVRO_FAULT_SIZE");
  const char* times = getenv("KAVRO_FAULT_TIMES");
  if (exe == NULL || call == NULL || size == NULL)
    return;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return;
  self[n] = '\0';
  if (strcmp(Basename(self), exe) != 0)
    return;
  g_IsCalloc = strcmp(call, "calloc") == 0;
  if (g_IsCalloc)
    g_Count = ParseSize(&size);
  g_Size = ParseSize(&size);
  g_TimesLeft = times != NULL ? atol(times) : 1;
  if (g_TimesLeft == 0)
    g_TimesLeft = -1;
  g_Active = 1;
}

static int Fails(void) {
  if (g_TimesLeft == 0)
    return 0;
  if (g_TimesLeft > 0)
    --g_TimesLeft;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) {
  if (g_RealMalloc == NULL) {
    Resolve();
    if (g_RealMalloc == NULL)
      return FromBootstrap(size);
  }
  if (g_Active && !g_IsCalloc && size == g_Size && Fails())
    return NULL;
  return g_RealMalloc(size);
}

void* calloc(size_t count, size_t size) {
  if (g_RealCalloc == NULL) {
    Resolve();
    if (g_RealCalloc == NULL) {
      if (size != 0 && count > SIZE_MAX / size)
        return NULL;
      return FromBootstrap(count * size);
    }
  }
  if (g_Active && g_IsCalloc && count == g_Count && size == g_Size && Fails())
    return NULL;
  return g_RealCalloc(count, size);
}

void free(void* block) {
  if (block == NULL || InBootstrap(block))
    return;
  if (g_RealFree == NULL)
    Resolve();
  if (g_RealFree != NULL)
    g_RealFree(block);
}
