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
const char kDefaultRoot[] = "/tmp";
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
// Paths longer than this are not walked (and so not trusted); a relative
// root formed from the starting directory must fit it too.
constexpr size_t kWalkSize = 4096;
// As many links as the system itself follows in one path: a loop ends here.
constexpr int kWalkLinks = 40;

// Which mount a directory lies on. The mount id tells a bind mount of the
// same file system from its source, which the device number can't; where
// the system gives no mount id, the device number stands in.
struct MountMark {
  dev_t device;
  unsigned long long mountId;
  bool haveMountId;
};

// A relative TMPDIR made absolute from the starting directory.
char g_TempRoot[kWalkSize];

// The workspace as mkdtemp created it, so the removal can tell it from
// whatever may have taken its name since, and the mount it was made on, so
// the removal never goes down into another one.
struct stat g_WorkspaceIdentity;
MountMark g_WorkspaceMount;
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

// Only root and this user can rename, replace or add entries in this
// directory: it is theirs, and others may write it only when the sticky bit
// keeps them from touching what isn't theirs.
bool IsTrustedDirectory(const struct stat& status) {
  if (!S_ISDIR(status.st_mode))
    return false;
  if (status.st_uid != 0 && status.st_uid != geteuid())
    return false;
  return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0;
}

// Puts `front` before what is left of `rest` (from `at`), as the walk goes
// on from a link's target; false when that doesn't fit.
bool SpliceLinkTarget(char* rest, size_t at, const char* front) {
  char joined[kWalkSize];
  const int length = snprintf(joined, sizeof joined, "%s/%s", front, rest + at);
  if (length < 0 || static_cast<size_t>(length) >= sizeof joined)
    return false;
  memcpy(rest, joined, static_cast<size_t>(length) + 1);
  return true;
}

// Whether no user but root and this one can make the absolute `path` name
// another directory. The path is walked as the system resolves it, from "/",
// one component at a time: every directory passed through, the last one
// included, must be trusted. A link is judged by where it leads: its target
// is walked in its place, from "/" or from the directory that holds the link,
// which the walk has checked already. ".." goes back to the directory the
// walk came through, so it is judged as the system would resolve it.
bool IsTrustedPath(const char* path) {
  char walked[kWalkSize];  // the directories passed, links resolved ("" is "/")
  char rest[kWalkSize];    // what is left to walk, from `at`
  if (path[0] != '/' || strlen(path) >= sizeof rest)
    return false;
  memcpy(rest, path, strlen(path) + 1);
  struct stat status;
  if (lstat("/", &status) != 0 || !IsTrustedDirectory(status))
    return false;
  walked[0] = '\0';
  size_t walkedLength = 0;
  size_t at = 0;
  int links = 0;
  for (;;) {
    while (rest[at] == '/')
      ++at;
    if (rest[at] == '\0')
      return true;
    size_t end = at;
    while (rest[end] != '/' && rest[end] != '\0')
      ++end;
    const size_t length = end - at;
    if (length == 1 && rest[at] == '.') {
      at = end;
      continue;
    }
    if (length == 2 && rest[at] == '.' && rest[at + 1] == '.') {
      while (walkedLength > 0 && walked[--walkedLength] != '/') {
      }
      walked[walkedLength] = '\0';
      at = end;
      continue;
    }
    if (walkedLength + 1 + length >= sizeof walked)
      return false;
    walked[walkedLength] = '/';
    memcpy(walked + walkedLength + 1, rest + at, length);
    walked[walkedLength + 1 + length] = '\0';
    if (lstat(walked, &status) != 0)
      return false;
    if (S_ISLNK(status.st_mode)) {
      char target[kWalkSize];
      const ssize_t got = readlink(walked, target, sizeof target - 1);
      if (++links > kWalkLinks || got <= 0)
        return false;
      target[got] = '\0';
      walked[walkedLength] = '\0';
      if (target[0] == '/') {
        walkedLength = 0;
        walked[0] = '\0';
      }
      if (!SpliceLinkTarget(rest, end, target))
        return false;
      at = 0;
      continue;
    }
    if (!IsTrustedDirectory(status))
      return false;
    walkedLength += 1 + length;
    at = end;
  }
}

// The mark of the directory `name` of `dirFd`, or of `dirFd` itself when
// `name` is empty; `status` is its status, read the same way.
MountMark MarkOf(int dirFd, const char* name, const struct stat& status) {
  MountMark mark = {status.st_dev, 0, false};
#if defined(STATX_MNT_ID) && defined(AT_EMPTY_PATH)
  // Built with statx, the launcher may still meet a kernel without it, or
  // one that doesn't fill the mount id: stx_mask tells.
  struct statx extended;
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dirFd, name, flags, STATX_MNT_ID, &extended) == 0 &&
      (extended.stx_mask & STATX_MNT_ID) != 0) {
    mark.mountId = extended.stx_mnt_id;
    mark.haveMountId = true;
  }
#else
  (void)dirFd;
  (void)name;
#endif
  return mark;
}

bool SameMount(const MountMark& a, const MountMark& b) {
  if (a.haveMountId && b.haveMountId)
    return a.mountId == b.mountId;
  return a.device == b.device;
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
// at any moment is at most unlinked, never followed. A directory on another
// mount than `mount` (null: this directory's own) is left like one that
// can't be opened: what is mounted there lies outside the tree. `path` names
// the directory for its child paths.
bool RemoveDirectoryAt(int parentFd, const char* name, const char* path,
                       const struct stat& classified, const MountMark* mount) {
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
  const MountMark here = MarkOf(fd, "", opened);
  if (mount != nullptr && !SameMount(here, *mount)) {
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
      RemoveDirectoryAt(fd, entry->d_name, childPath, status, mount != nullptr ? mount : &here);
    else
      RemoveFile(fd, entry->d_name);
    free(childPath);
  }
  closedir(dir);
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

bool RemoveTreeOn(const char* path, const struct stat* identity, const MountMark* mount) {
  if (path == nullptr || *path == '\0')
    return false;
  struct stat status;
  if (lstat(path, &status) != 0 || !S_ISDIR(status.st_mode))
    return false;
  if (identity != nullptr && !SameFile(status, *identity))
    return false;
  return RemoveDirectoryAt(AT_FDCWD, path, path, status, mount);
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
    return kDefaultRoot;
  if (value[0] != '/') {
    // The script is started from inside the workspace, where a relative
    // path would name nothing: the root is taken from here, once.
    char start[kStartDirSize];
    if (getcwd(start, sizeof start) == nullptr)
      return kDefaultRoot;
    const char* format = strcmp(start, "/") == 0 ? "%s%s" : "%s/%s";
    const int length = snprintf(g_TempRoot, sizeof g_TempRoot, format, start, value);
    if (length < 0 || static_cast<size_t>(length) >= sizeof g_TempRoot)
      return kDefaultRoot;
    value = g_TempRoot;
  }
  // Root runs the script found under this path: another user who could
  // rename or replace any directory on it could hand root their own.
  return IsTrustedPath(value) ? value : kDefaultRoot;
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
  if (g_HaveWorkspaceIdentity)
    g_WorkspaceMount = MarkOf(AT_FDCWD, g_TempPath, g_WorkspaceIdentity);
  return true;
}

void FreeTempPath() {
  free(g_TempPath);
  g_TempPath = nullptr;
}

void CleanupTempDir() {
  // Out of the workspace before it goes.
  (void)!chdir(g_StartDir);
  if (g_TempPath == nullptr || !g_HaveWorkspaceIdentity)
    return;
  RemoveTreeOn(g_TempPath, &g_WorkspaceIdentity, &g_WorkspaceMount);
}

bool RemoveTree(const char* path, const struct stat* identity) {
  return RemoveTreeOn(path, identity, nullptr);
}

bool RemoveFile(int dirFd, const char* name) {
  if (name == nullptr || *name == '\0')
    return false;
  return unlinkat(dirFd, name, 0) == 0;
}
