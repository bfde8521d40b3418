#include "launcher/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/notice.h"

char* g_TempPath = nullptr;
char g_StartDir[kStartDirSize];

namespace {

const char kTemplate[] = "/morvane.XXXXXX";
const char kNameAlphabet[62] = {
    'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
    'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5',
    '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
    'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z'};
// 248 is the largest multiple of 62 that a byte holds: bytes from it up are
// dropped so that every character is equally likely.
constexpr unsigned kUniformBytes = 248;
constexpr int kNameTries = 100;
constexpr int kChildPathTries = 3;

// The workspace as mkdtemp created it, so the removal can tell it from
// whatever may have taken its name since.
struct stat g_WorkspaceIdentity;
bool g_HaveWorkspaceIdentity = false;

bool ReadUrandom(unsigned char* bytes, size_t count) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  size_t got = 0;
  while (got < count) {
    const ssize_t n = read(fd, bytes + got, count - got);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n == 0 || errno != EINTR)
      break;
  }
  close(fd);
  return got == count;
}

// getentropy can be in the C library and still be refused by an older kernel
// or a sandbox: /dev/urandom then stands in for it.
bool FillRandom(unsigned char* bytes, size_t count) {
#if defined(KAVRO_HAVE_GETENTROPY)
  if (getentropy(bytes, count) == 0)
    return true;
#endif
  return ReadUrandom(bytes, count);
}

bool DrawName(char* six) {
  unsigned char bytes[16];
  int placed = 0;
  while (placed < 6) {
    if (!FillRandom(bytes, sizeof bytes))
      return false;
    for (size_t i = 0; i < sizeof bytes && placed < 6; ++i)
      if (bytes[i] < kUniformBytes)
        six[placed++] = kNameAlphabet[bytes[i] % 62];
  }
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A child path of exactly its length plus NUL, tried a few times; each
// failed try writes the memory notice.
char* MakeChildPath(const char* path, const char* name) {
  const size_t size = strlen(path) + strlen(name) + 2;
  for (int attempt = 0; attempt < kChildPathTries; ++attempt) {
    char* child = static_cast<char*>(malloc(size));
    if (child != nullptr) {
      snprintf(child, size, "%s/%s", path, name);
      return child;
    }
    PrintFailureNotice(kMemoryMessage, kExitingMessage);
  }
  return nullptr;
}

// Empties and removes the directory `name` of `parentFd`, which was
// classified (without following a link) as `classified`. Everything below it
// is reached through descriptors opened with O_NOFOLLOW, so a link swapped in
// at any moment is at most unlinked, never followed. `path` names the
// directory for its child paths.
bool RemoveDirectoryAt(int parentFd, const char* name, const char* path,
                       const struct stat& classified) {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
#if defined(O_DIRECTORY)
  flags |= O_DIRECTORY;
#endif
  const int fd = openat(parentFd, name, flags);
  if (fd < 0)
    return false;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode) || !SameFile(opened, classified)) {
    close(fd);
    return false;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, "..") == 0 || strcmp(entry->d_name, ".") == 0)
      continue;
    char* childPath = MakeChildPath(path, entry->d_name);
    if (childPath == nullptr)
      continue;  // the tries are spent: the entry stays, and so does its directory
    struct stat status;
    if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
      RemoveDirectoryAt(fd, entry->d_name, childPath, status);
    else
      RemoveFile(fd, entry->d_name);
    free(childPath);
  }
  closedir(dir);
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

namespace kavro {

char* mkdtemp(char* templ) {
  if (templ == nullptr)
    return nullptr;
  const size_t length = strlen(templ);
  if (length <= 6)
    return nullptr;
  char* six = templ + length - 6;
  if (strcmp(six, "XXXXXX") != 0)
    return nullptr;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    if (!DrawName(six))
      return nullptr;
    if (mkdir(templ, 0700) == 0)
      return templ;
    if (errno != EEXIST)
      return nullptr;
  }
  return nullptr;
}

}  // namespace kavro

const char* ChooseTempRoot() {
  const char* value = getenv("TMPDIR");
  struct stat status;
  if (value == nullptr || stat(value, &status) != 0 || !S_ISDIR(status.st_mode))
    return "/tmp";
  return value;
}

bool AllocateTempPath(const char* root) {
  g_TempPath = static_cast<char*>(malloc(strlen(root) + sizeof kTemplate));
  if (g_TempPath == nullptr) {
    PrintFailureNotice(kMemoryMessage, kExitingMessage);
    return false;
  }
  return true;
}

void NoteStartDir(const char* root) {
  if (getcwd(g_StartDir, sizeof g_StartDir) != nullptr)
    return;
  fprintf(stderr, "%s Assuming %s and continuing\n\n", "ERROR: Cannot determine current directory.",
          root);
  strncpy(g_StartDir, root, sizeof g_StartDir - 1);
  g_StartDir[sizeof g_StartDir - 1] = '\0';
}

bool CreateWorkspace(const char* root) {
  snprintf(g_TempPath, strlen(root) + sizeof kTemplate, "%s%s", root, kTemplate);
  if (kavro::mkdtemp(g_TempPath) == nullptr) {
    PrintFailureNotice(
        "Unable to create a temporary directory to extract the contents of the installer.",
        kExitingMessage);
    return false;
  }
  g_HaveWorkspaceIdentity = lstat(g_TempPath, &g_WorkspaceIdentity) == 0;
  return true;
}

void FreeTempPath() {
  free(g_TempPath);
  g_TempPath = nullptr;
}

void CleanupTempDir() {
  // A relative workspace path names the workspace again from here.
  (void)!chdir(g_StartDir);
  if (g_TempPath == nullptr || !g_HaveWorkspaceIdentity)
    return;
  RemoveTree(g_TempPath, &g_WorkspaceIdentity);
}

bool RemoveTree(const char* path, const struct stat* identity) {
  if (path == nullptr || *path == '\0')
    return false;
  struct stat status;
  if (lstat(path, &status) != 0 || !S_ISDIR(status.st_mode))
    return false;
  if (identity != nullptr && !SameFile(status, *identity))
    return false;
  return RemoveDirectoryAt(AT_FDCWD, path, path, status);
}

bool RemoveFile(int dirFd, const char* name) {
  if (name == nullptr || *name == '\0')
    return false;
  return unlinkat(dirFd, name, 0) == 0;
}
