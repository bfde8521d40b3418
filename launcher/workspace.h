// The workspace: temporary root, starting directory, our own mkdtemp, and the
// removal of the workspace at exit.
#pragma once

#include <sys/stat.h>

constexpr int kStartDirSize = 1024;

// The workspace path block; null until allocated and after FreeTempPath.
extern char* g_TempPath;
// The directory the launcher started from, or the temporary root.
extern char g_StartDir[kStartDirSize];

namespace kavro {

/// Replaces the last six characters of `templ`, which must be "XXXXXX" behind
/// at least one other character, with characters drawn from the system's
/// random source, and creates that directory with mode 0700 (less the
/// umask). A name that exists already is drawn again, a bounded number of
/// times. Returns `templ`, or null (template untouched when it is refused).
char* mkdtemp(char* templ);

}  // namespace kavro

/// TMPDIR when it names a directory that no user but root and this one can
/// change: every directory on its path, links followed, belongs to one of
/// them and is writable by others only with the sticky bit. A relative TMPDIR
/// is taken from the current directory (a static buffer holds the result).
/// Else, and when the current directory can't be determined for a relative
/// TMPDIR, "/tmp". Silent.
const char* ChooseTempRoot();

/// Allocates g_TempPath for `root`; false, after the memory notice, when it
/// can't.
bool AllocateTempPath(const char* root);

/// Fills g_StartDir with the current directory, or with `root` after the
/// current-directory notice.
void NoteStartDir(const char* root);

/// Forms the workspace path under `root` and creates the workspace, noting
/// which directory and which mount it is for the removal; false, after the
/// creation notice, when it can't.
bool CreateWorkspace(const char* root);

/// At-exit handlers.
void FreeTempPath();
void CleanupTempDir();

/// Removes the directory `path` and everything below it, depth first, never
/// following a link and never going down into another mount (a mount point
/// stays, with the directories above it); with `identity`, only if `path` is
/// still that directory. True exactly when the directory itself was removed.
bool RemoveTree(const char* path, const struct stat* identity = nullptr);

/// Unlinks the entry `name` of the directory open as `dirFd`.
bool RemoveFile(int dirFd, const char* name);
