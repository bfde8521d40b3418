// The workspace: our mkdtemp, the temporary root, the starting directory,
// and the removal of the workspace at exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/workspace.h"
#include "tests/support.h"

// tests/shims/shim_workspace_hooks.c
extern "C" {
extern int (*kt_ws_mkdir_hook)(const char* path, mode_t mode);
extern void (*kt_ws_before_openat)(int dirfd, const char* name);
extern int (*kt_ws_getentropy_hook)(void* buffer, size_t length);
int kt_ws_real_mkdir(const char* path, mode_t mode);
#if defined(STATX_MNT_ID)
extern int (*kt_ws_statx_hook)(int dirfd, const char* path, int flags, unsigned int mask,
                               struct statx* buffer);
int kt_ws_real_statx(int dirfd, const char* path, int flags, unsigned int mask,
                     struct statx* buffer);
#endif
}

namespace {

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kCreationNotice[] =
    "Unable to create a temporary directory to extract the contents of the installer. "
    "Exiting installation...\n\n";

bool InAlphabet(const std::string& text) {
  return !text.empty() && text.find_first_not_of(kAlphabet) == std::string::npos;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir as a test scripts it: every call is noted; the first `eexist` calls
// (all of them when negative) fail with EEXIST, the rest with `failErrno`
// when that is set, else they reach the real mkdir.
struct MkdirScript {
  int eexist = 0;
  int failErrno = 0;
  std::vector<std::string> paths;
};
MkdirScript* g_mkdir = nullptr;

int ScriptedMkdir(const char* path, mode_t mode) {
  g_mkdir->paths.push_back(path);
  if (g_mkdir->eexist != 0) {
    if (g_mkdir->eexist > 0)
      --g_mkdir->eexist;
    errno = EEXIST;
    return -1;
  }
  if (g_mkdir->failErrno != 0) {
    errno = g_mkdir->failErrno;
    return -1;
  }
  return kt_ws_real_mkdir(path, mode);
}

char* MkdtempWith(MkdirScript& script, char* templ) {
  g_mkdir = &script;
  kt_ws_mkdir_hook = ScriptedMkdir;
  char* result = kavro::mkdtemp(templ);
  kt_ws_mkdir_hook = nullptr;
  g_mkdir = nullptr;
  return result;
}

// Runs a test body in `dir`, so that short relative templates land there.
class InDir {
 public:
  explicit InDir(const std::string& dir) : saved_(open(".", O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDir() {
    EXPECT_EQ(fchdir(saved_), 0);
    close(saved_);
  }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  int saved_;
};

TEST(Mkdtemp, RefusesATemplateWithoutSixTrailingXAndCreatesNothing) {
  MkdirScript none;
  EXPECT_EQ(MkdtempWith(none, nullptr), nullptr);
  kt::TempDir dir;
  InDir in(dir.path());
  for (const char* refused :
       {"", "X", "XXXXX", "XXXXXX", "aXXXXX", "aXXXXXb", "aXXXYXX", "XXXXXXx", "a.xxxxxx"}) {
    SCOPED_TRACE(refused);
    std::string templ = refused;
    EXPECT_EQ(MkdtempWith(none, templ.data()), nullptr);
    EXPECT_EQ(templ, refused);
  }
  EXPECT_TRUE(none.paths.empty());
  EXPECT_TRUE(kt::ListTree(dir.path()).empty());
}

TEST(Mkdtemp, ReplacesOnlyTheLastSixXAndCreatesThatDirectory) {
  kt::TempDir dir;
  kt::MakeDirs(dir / "sub");
  InDir in(dir.path());
  for (const std::string& accepted : {std::string("aXXXXXX"), std::string("XXXXXXX"),
                                      std::string("aXXXXXXXXXX"), dir / "morvane.XXXXXX",
                                      std::string("sub//morvane.XXXXXX")}) {
    SCOPED_TRACE(accepted);
    std::string templ = accepted;
    MkdirScript script;
    ASSERT_EQ(MkdtempWith(script, templ.data()), templ.data());
    const size_t kept = accepted.size() - 6;
    EXPECT_EQ(templ.substr(0, kept), accepted.substr(0, kept));
    EXPECT_TRUE(InAlphabet(templ.substr(kept))) << templ;
    EXPECT_EQ(script.paths, std::vector<std::string>{templ});
    EXPECT_TRUE(IsDir(templ));
  }
}

TEST(Mkdtemp, ModeIs0700LessTheMask) {
  kt::TempDir dir;
  const struct {
    mode_t mask, mode;
  } cases[] = {{0, 0700}, {022, 0700}, {0177, 0600}, {0277, 0500}, {0777, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    std::string templ = dir / "morvane.XXXXXX";
    const mode_t saved = umask(c.mask);
    char* made = kavro::mkdtemp(templ.data());
    umask(saved);
    ASSERT_NE(made, nullptr);
    struct stat st;
    ASSERT_EQ(lstat(templ.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST(Mkdtemp, DrawsEveryCharacterOfTheAlphabetEvenly) {
  kt::TempDir dir;
  constexpr int kNames = 6000;
  std::vector<int> counts(256, 0);
  for (int i = 0; i < kNames; ++i) {
    std::string templ = dir / "morvane.XXXXXX";
    ASSERT_NE(kavro::mkdtemp(templ.data()), nullptr);
    for (char c : templ.substr(templ.size() - 6))
      ++counts[static_cast<unsigned char>(c)];
    rmdir(templ.c_str());
  }
  int inAlphabet = 0, firstEight = 0;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    const int n = counts[static_cast<unsigned char>(kAlphabet[i])];
    EXPECT_GT(n, 0) << kAlphabet[i];
    inAlphabet += n;
    if (i < 8)
      firstEight += n;
  }
  EXPECT_EQ(inAlphabet, 6 * kNames);
  // Bytes taken modulo 62 without dropping 248 and up would make the first
  // eight characters a quarter more likely: about 5625 of 36000 instead of
  // 4645 (standard deviation 64).
  EXPECT_GT(firstEight, 4200);
  EXPECT_LT(firstEight, 5100);
}

TEST(Mkdtemp, DrawsANewNameWhileTheNameExistsUpToAHundredTimes) {
  kt::TempDir dir;
  std::string templ = dir / "morvane.XXXXXX";
  MkdirScript taken;
  taken.eexist = 3;
  ASSERT_EQ(MkdtempWith(taken, templ.data()), templ.data());
  ASSERT_EQ(taken.paths.size(), 4u);
  EXPECT_EQ(std::set<std::string>(taken.paths.begin(), taken.paths.end()).size(), 4u);
  EXPECT_EQ(taken.paths.back(), templ);
  EXPECT_TRUE(IsDir(templ));

  std::string again = dir / "morvane.XXXXXX";
  MkdirScript alwaysTaken;
  alwaysTaken.eexist = -1;
  EXPECT_EQ(MkdtempWith(alwaysTaken, again.data()), nullptr);
  EXPECT_EQ(alwaysTaken.paths.size(), 100u);
  EXPECT_EQ(kt::ListTree(dir.path()).size(), 1u);
}

TEST(Mkdtemp, FailsAtOnceWhenTheRootRefuses) {
  kt::TempDir dir;
  kt::WriteFile(dir / "file", "x");
  const struct {
    std::string templ;
    int failErrno;
  } cases[] = {{dir / "missing/morvane.XXXXXX", 0},
               {dir / "file/morvane.XXXXXX", 0},
               {dir / "morvane.XXXXXX", EACCES},
               {dir / "morvane.XXXXXX", ENOSPC}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ + " " + strerror(c.failErrno));
    std::string templ = c.templ;
    MkdirScript script;
    script.failErrno = c.failErrno;
    EXPECT_EQ(MkdtempWith(script, templ.data()), nullptr);
    EXPECT_EQ(script.paths.size(), 1u);
  }
  EXPECT_EQ(kt::ListTree(dir.path()), std::vector<std::string>{"file"});
}

int g_refusedDraws = 0;
int RefusedGetentropy(void*, size_t) {
  ++g_refusedDraws;
  errno = ENOSYS;
  return -1;
}

TEST(Mkdtemp, DrawsFromDevUrandomWhenGetentropyIsRefused) {
  kt::TempDir dir;
  std::string templ = dir / "morvane.XXXXXX";
  kt_ws_getentropy_hook = RefusedGetentropy;
  char* made = kavro::mkdtemp(templ.data());
  kt_ws_getentropy_hook = nullptr;
  ASSERT_EQ(made, templ.data());
  EXPECT_TRUE(InAlphabet(templ.substr(templ.size() - 6))) << templ;
  EXPECT_TRUE(IsDir(templ));
#if defined(KAVRO_HAVE_GETENTROPY)
  EXPECT_GT(g_refusedDraws, 0);
#endif
}

// A directory outside the tree that links point to; it must stay as it is.
class Outside {
 public:
  Outside() {
    kt::WriteFile(dir_ / "keep", "keep");
    kt::MakeDirs(dir_ / "sub");
    kt::WriteFile(dir_ / "sub/keep", "keep");
  }
  const std::string& path() const { return dir_.path(); }
  void ExpectUntouched() const {
    EXPECT_EQ(kt::ListTree(dir_.path()), (std::vector<std::string>{"keep", "sub", "sub/keep"}));
    EXPECT_EQ(kt::ReadFile(dir_ / "keep"), "keep");
    EXPECT_EQ(kt::ReadFile(dir_ / "sub/keep"), "keep");
  }

 private:
  kt::TempDir dir_;
};

TEST(RemoveTree, RemovesEveryKindOfEntryAndFollowsNoLink) {
  kt::TempDir base;
  Outside outside;
  const std::string top = base / "top";
  kt::MakeDirs(top + "/d/e/f");
  kt::MakeDirs(top + "/empty");
  kt::MakeDirs(top + "/.dir");
  for (const char* file : {"a", "d/b", "d/e/f/g", ".dir/y", "...", ".x"})
    kt::WriteFile(top + "/" + file, file);
  ASSERT_EQ(symlink(outside.path().c_str(), (top + "/out").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (top + "/d/e/out").c_str()), 0);
  ASSERT_EQ(symlink((top + "/nothing").c_str(), (top + "/gone").c_str()), 0);
  ASSERT_EQ(mkfifo((top + "/pipe").c_str(), 0600), 0);

  EXPECT_TRUE(RemoveTree(top.c_str()));
  EXPECT_FALSE(kt::Exists(top));
  outside.ExpectUntouched();
}

TEST(RemoveTree, RefusesNullEmptyAndALinkToADirectory) {
  kt::TempDir base;
  Outside outside;
  const std::string link = base / "link";
  ASSERT_EQ(symlink(outside.path().c_str(), link.c_str()), 0);
  EXPECT_FALSE(RemoveTree(nullptr));
  EXPECT_FALSE(RemoveTree(""));
  EXPECT_FALSE(RemoveFile(AT_FDCWD, nullptr));
  EXPECT_FALSE(RemoveFile(AT_FDCWD, ""));
  EXPECT_FALSE(RemoveTree(link.c_str()));
  EXPECT_TRUE(kt::Exists(link));
  outside.ExpectUntouched();
}

// Just before the removal opens "victim", it is moved away and a link to
// the outside directory, or another directory, takes its place.
struct Swap {
  std::string victim, stash, outside;
  bool link = false;
  bool done = false;
};
Swap* g_swap = nullptr;

void SwapVictim(int, const char* name) {
  if (strcmp(name, "victim") != 0)
    return;
  kt_ws_before_openat = nullptr;
  g_swap->done = rename(g_swap->victim.c_str(), g_swap->stash.c_str()) == 0;
  if (g_swap->link) {
    g_swap->done = g_swap->done && symlink(g_swap->outside.c_str(), g_swap->victim.c_str()) == 0;
  } else {
    g_swap->done = g_swap->done && mkdir(g_swap->victim.c_str(), 0700) == 0;
    kt::WriteFile(g_swap->victim + "/swapped-in", "keep");
  }
}

TEST(RemoveTree, LeavesADirectorySwappedJustBeforeItIsOpened) {
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link to an outside directory" : "another directory");
    kt::TempDir base;
    Outside outside;
    const std::string top = base / "top";
    kt::MakeDirs(top + "/victim");
    kt::WriteFile(top + "/victim/inner", "inner");
    kt::WriteFile(top + "/other", "other");
    Swap swap{top + "/victim", base / "stash", outside.path(), link};
    g_swap = &swap;
    kt_ws_before_openat = SwapVictim;
    const bool removed = RemoveTree(top.c_str());
    kt_ws_before_openat = nullptr;
    g_swap = nullptr;
    ASSERT_TRUE(swap.done);
    EXPECT_FALSE(removed);
    outside.ExpectUntouched();
    EXPECT_EQ(kt::ReadFile(base / "stash/inner"), "inner");
    if (link)
      EXPECT_EQ(kt::ListTree(top), std::vector<std::string>{"victim"});
    else
      EXPECT_EQ(kt::ListTree(top), (std::vector<std::string>{"victim", "victim/swapped-in"}));
  }
}

// The workspace that `path` begins with: `prefix` ("<root>/morvane.") and six
// characters of the alphabet, followed by exactly `rest`; empty otherwise.
std::string WorkspaceOf(const std::string& path, const std::string& prefix,
                        const std::string& rest) {
  const size_t length = prefix.size() + 6;
  if (path.size() != length + rest.size() || path.compare(0, prefix.size(), prefix) != 0 ||
      !InAlphabet(path.substr(prefix.size(), 6)) || path.compare(length, rest.size(), rest) != 0)
    return "";
  return path.substr(0, length);
}

TEST(TempRoot, TmpdirWhenItNamesADirectoryElseTmp) {
  kt::Scene scene(KAVRO_WS_RECORDER);
  const kt::TempDir& start = scene.start;
  const kt::TempDir& records = scene.records;
  kt::MakeDirs(start / "real");
  kt::MakeDirs(start / "rel");
  kt::WriteFile(start / "file", "x");
  ASSERT_EQ(symlink((start / "real").c_str(), (start / "link").c_str()), 0);
  const std::string tmp = kt::RealPath("/tmp") + "/morvane.";
  const std::string real = kt::RealPath(start / "real") + "/morvane.";
  // formed: how the workspace path begins (the script's path holds it);
  // entered: the directory tar runs in.
  const struct {
    const char* name;
    bool set;
    std::string tmpdir, formed, entered;
  } cases[] = {
      {"unset", false, "", "/tmp/morvane.", tmp},
      {"empty", true, "", "/tmp/morvane.", tmp},
      {"regular file", true, start / "file", "/tmp/morvane.", tmp},
      {"missing", true, start / "missing", "/tmp/morvane.", tmp},
      {"link to a directory", true, start / "link", start / "link/morvane.", real},
      {"trailing slash", true, start / "real/", start / "real//morvane.", real},
      {"relative", true, "rel", kt::RealPath(start.path()) + "/rel/morvane.",
       kt::RealPath(start / "rel") + "/morvane."},
  };
  std::vector<kt::RunSpec> specs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    kt::MakeDirs(records / std::to_string(i));
    kt::RunSpec spec = scene.spec;
    spec.Set("KAVRO_RECORD", records / std::to_string(i));
    if (cases[i].set)
      spec.Set("TMPDIR", cases[i].tmpdir);
    else
      spec.Unset("TMPDIR");
    specs.push_back(spec);
  }
  const std::vector<kt::RunResult> results = kt::RunAll(specs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const kt::RunResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const std::string dir = records / std::to_string(i);
    const std::vector<std::string> tar = kt::Records(dir, "tar");
    ASSERT_EQ(tar.size(), 1u);
    const std::vector<std::string> cwd = kt::RecordValues(tar[0], "cwd");
    ASSERT_EQ(cwd.size(), 1u);
    const std::string entered = WorkspaceOf(cwd[0], c.entered, "");
    EXPECT_NE(entered, "") << cwd[0];
    EXPECT_FALSE(kt::Exists(entered));
    const std::vector<std::string> script = kt::Records(dir, "INSTALL");
    ASSERT_EQ(script.size(), 1u);
    const std::vector<std::string> argv = kt::RecordValues(script[0], "argv");
    ASSERT_FALSE(argv.empty());
    EXPECT_NE(WorkspaceOf(argv[0], c.formed, "/KavroOndrel/INSTALL"), "") << argv[0];
    EXPECT_EQ(argv[0].substr(argv[0].size() - 26, 6), cwd[0].substr(cwd[0].size() - 6));
  }
}

TEST(StartDir, RootStandsInForACurrentDirectoryThatWasRemoved) {
  kt::Scene scene("/bin/sh");
  const kt::TempDir& tmp = scene.tmp;
  const std::string gone = scene.start / "gone";
  kt::MakeDirs(gone);
  scene.spec.args = {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$0\" --install_path=x",
                     KAVRO_WS_RECORDER, gone};
  const kt::RunResult r = kt::Run(scene.spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "ERROR: Cannot determine current directory. Assuming " + tmp.path() +
                       " and continuing\n\n");
  const std::vector<std::string> script = scene.Records("INSTALL");
  ASSERT_EQ(script.size(), 1u);
  const std::vector<std::string> argv = kt::RecordValues(script[0], "argv");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_NE(WorkspaceOf(argv[0], tmp / "morvane.", "/KavroOndrel/INSTALL"), "") << argv[0];
  EXPECT_EQ(argv[1], "--install_path=x");
  EXPECT_EQ(argv[2], "--lzma=" + tmp.path());
  EXPECT_TRUE(kt::Workspaces(tmp.path()).empty());
}

TEST(Workspace, RootTheUserCannotWriteEndsWithTheCreationNotice) {
  const uid_t uid = kt::UnprivilegedUid();
  if (uid == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root, and another user who can reach the build tree";
  kt::Scene scene(KAVRO_WS_RECORDER);  // a root of root's, mode 0755
  scene.spec.uid = uid;
  const kt::RunResult r = kt::Run(scene.spec);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kCreationNotice);
  EXPECT_TRUE(kt::ListTree(scene.tmp.path()).empty());
}

// The ws_tree installer in `scene`, its script doing what `scriptCase`
// names with `outside` as the directory its links point to.
kt::RunSpec TreeSpec(const kt::Scene& scene, const Outside& outside, const std::string& scriptCase,
                     uid_t uid = static_cast<uid_t>(-1)) {
  kt::RunSpec spec = scene.spec;
  spec.uid = uid;
  spec.Set("KAVRO_WS_CASE", scriptCase);
  spec.Set("KAVRO_WS_OUTSIDE", outside.path());
  spec.Set("KAVRO_WS_NOTE", scene.records / "script");
  return spec;
}

// The workspace, as the ws_tree script found it from its own path.
std::string TreeWorkspace(const kt::Scene& scene) {
  return WorkspaceOf(kt::ReadFile(scene.records / "script"), scene.tmp / "morvane.",
                     "/KavroOndrel/INSTALL");
}

TEST(Removal, RemovesTheTreeTheScriptLeftAndNothingOutside) {
  kt::Scene scene(KAVRO_WS_TREE);
  Outside outside;
  const kt::RunResult r = kt::Run(TreeSpec(scene, outside, "tree"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(TreeWorkspace(scene), "") << "the script did not build its tree";
  EXPECT_TRUE(kt::ListTree(scene.tmp.path()).empty());
  outside.ExpectUntouched();
}

TEST(Removal, LeavesADirectoryTheUserCannotOpenWithItsParents) {
  const uid_t uid = kt::UnprivilegedUid();
  if (uid == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root, and another user who can reach the build tree";
  kt::Scene scene(KAVRO_WS_TREE);
  Outside outside;
  ASSERT_EQ(chown(scene.tmp.path().c_str(), uid, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chown(scene.records.path().c_str(), uid, static_cast<gid_t>(-1)), 0);
  const kt::RunResult r = kt::Run(TreeSpec(scene, outside, "locked", uid));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const std::string workspace = TreeWorkspace(scene);
  ASSERT_NE(workspace, "") << "the script did not build its tree";
  EXPECT_EQ(kt::ListTree(workspace),
            (std::vector<std::string>{"sub", "sub/locked", "sub/locked/kept"}));
  outside.ExpectUntouched();
}

TEST(Removal, LeavesWhatTookTheWorkspacesPlace) {
  kt::Scene byLink(KAVRO_WS_TREE), byDir(KAVRO_WS_TREE);
  Outside linkOutside, dirOutside;
  const std::vector<kt::RunResult> results = kt::RunAll(
      {TreeSpec(byLink, linkOutside, "moved-link"), TreeSpec(byDir, dirOutside, "moved-dir")});
  for (const kt::RunResult& r : results) {
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
  }
  const std::string link = TreeWorkspace(byLink);
  ASSERT_NE(link, "");
  char target[PATH_MAX] = {};
  EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(target, linkOutside.path());
  linkOutside.ExpectUntouched();
  EXPECT_TRUE(kt::Exists(link + ".moved/KavroOndrel/INSTALL"));

  const std::string dir = TreeWorkspace(byDir);
  ASSERT_NE(dir, "");
  EXPECT_EQ(kt::ListTree(dir), std::vector<std::string>{"keep"});
  EXPECT_TRUE(kt::Exists(dir + ".moved/KavroOndrel/INSTALL"));
}

// Sets a directory's mode exactly (the umask leaves MakeDirs short of it).
void MakeDirWithMode(const std::string& path, mode_t mode) {
  kt::MakeDirs(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// ChooseTempRoot in this process, with TMPDIR set to `value`.
std::string RootFor(const std::string& value) {
  setenv("TMPDIR", value.c_str(), 1);
  const std::string root = ChooseTempRoot();
  unsetenv("TMPDIR");
  return root;
}

TEST(TempRoot, TmpdirOnlyWhenNoOtherUserCanChangeItsPath) {
  const uid_t other = kt::UnprivilegedUid();
  kt::TempDir base, records;
  MakeDirWithMode(base / "open", 0777);
  MakeDirWithMode(base / "shared", 0777);
  MakeDirWithMode(base / "shared/below", 0755);
  MakeDirWithMode(base / "others", 0755);
  MakeDirWithMode(base / "trusted", 0755);
  MakeDirWithMode(base / "open-links", 0777);
  MakeDirWithMode(base / "sticky", 01777);
  MakeDirWithMode(base / "private", 0700);
  MakeDirWithMode(base / "links", 0755);
  ASSERT_EQ(symlink((base / "trusted").c_str(), (base / "open-links/to-trusted").c_str()), 0);
  ASSERT_EQ(symlink("../trusted", (base / "links/to-trusted").c_str()), 0);
  if (other != static_cast<uid_t>(-1)) {
    ASSERT_EQ(chown((base / "others").c_str(), other, static_cast<gid_t>(-1)), 0);
  }
  struct Case {
    const char* name;
    std::string tmpdir;
    bool used;
    bool needsRoot;
  };
  const Case all[] = {
      {"writable by all, no sticky bit", base / "open", false, false},
      {"a directory above it writable by all", base / "shared/below", false, false},
      {"owned by another user", base / "others", false, true},
      {"reached through a link that lies in a directory writable by all",
       base / "open-links/to-trusted", false, false},
      {"sticky and writable by all", base / "sticky", true, false},
      {"private to the user", base / "private", true, false},
      {"a link in a trusted place to a trusted directory", base / "links/to-trusted", true,
       false},
  };
  std::vector<const Case*> cases;
  std::string left;
  for (const auto& c : all) {
    if (c.needsRoot && other == static_cast<uid_t>(-1))
      left += std::string(left.empty() ? "" : ", ") + c.name;
    else
      cases.push_back(&c);
  }
  std::vector<kt::RunSpec> specs;
  for (size_t i = 0; i < cases.size(); ++i) {
    kt::MakeDirs(records / std::to_string(i));
    kt::RunSpec spec;
    spec.program = KAVRO_WS_RECORDER;
    spec.cwd = base.path();
    spec.setEnv = {{"TMPDIR", cases[i]->tmpdir}, {"KAVRO_RECORD", records / std::to_string(i)}};
    specs.push_back(spec);
  }
  const std::vector<kt::RunResult> results = kt::RunAll(specs);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = *cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(results[i].exitCode, 0);
    EXPECT_EQ(results[i].err, "");
    const std::vector<std::string> script = kt::Records(records / std::to_string(i), "INSTALL");
    ASSERT_EQ(script.size(), 1u);
    const std::vector<std::string> argv = kt::RecordValues(script[0], "argv");
    ASSERT_FALSE(argv.empty());
    // The workspace path keeps TMPDIR as written, links and all.
    const std::string prefix = (c.used ? c.tmpdir : std::string("/tmp")) + "/morvane.";
    const std::string workspace = WorkspaceOf(argv[0], prefix, "/KavroOndrel/INSTALL");
    EXPECT_NE(workspace, "") << argv[0];
    EXPECT_FALSE(kt::Exists(workspace));
    EXPECT_TRUE(kt::Workspaces(c.tmpdir).empty());
  }
  if (!left.empty())
    GTEST_SKIP() << "needs root to make a directory of another user: " << left;
}

TEST(TempRoot, JudgesALinkAndWhatFollowsItByWhereItLeads) {
  kt::TempDir base;
  MakeDirWithMode(base / "trusted/inner", 0755);
  MakeDirWithMode(base / "open", 0777);
  MakeDirWithMode(base / "open/inner", 0755);
  MakeDirWithMode(base / "group", 0775);
  MakeDirWithMode(base / "links", 0755);
  const struct {
    const char* name;
    const char* target;
    const char* link;
  } links[] = {
      {"into a directory writable by all", "../open/inner", "links/into-open"},
      {"a relative chain through trusted places", "to-inner", "links/chain"},
      {"to the trusted inner directory", "../trusted/inner", "links/to-inner"},
      {"a loop", "loop-b", "links/loop-a"},
      {"the other half of the loop", "loop-a", "links/loop-b"},
  };
  for (const auto& l : links)
    ASSERT_EQ(symlink(l.target, (base / l.link).c_str()), 0) << l.name;
  const struct {
    const char* name;
    std::string tmpdir;
    bool used;
  } cases[] = {
      // Read as text, "links/into-open/.." is "links"; it leads to "open".
      {"a link followed by ..", base / "links/into-open/..", false},
      {"a link into a directory writable by all", base / "links/into-open", false},
      {"a relative chain of links through trusted places", base / "links/chain", true},
      {"a link followed by .. that leads to a trusted place", base / "links/chain/..", true},
      {"a loop of links", base / "links/loop-a", false},
      {"writable by the group, no sticky bit", base / "group", false},
      {"the file system's root", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RootFor(c.tmpdir), c.used ? c.tmpdir : "/tmp");
  }
}

TEST(TempRoot, RelativeTmpdirIsTakenFromTheStartingDirectory) {
  kt::TempDir start, open;
  for (const char* dir : {"rel", "-rel"})
    MakeDirWithMode(start / dir, 0755);
  ASSERT_EQ(chmod(open.path().c_str(), 0777), 0);
  MakeDirWithMode(open / "start/rel", 0755);
  // A starting directory whose path is too long for getcwd's 1024 bytes.
  std::string deep = start / "deep";
  while (deep.size() < 1100)
    deep += "/" + std::string(100, 'd');
  MakeDirWithMode(deep + "/rel", 0755);
  const std::string real = kt::RealPath(start.path());
  const struct {
    const char* name;
    std::string cwd, tmpdir, root, err;
  } cases[] = {
      {"dot", start.path(), ".", real + "/.", ""},
      {"a name that begins with a dash", start.path(), "-rel", real + "/-rel", ""},
      {"a name and a trailing slash", start.path(), "rel/", real + "/rel/", ""},
      {"below a directory writable by all", open / "start", "rel", "/tmp", ""},
      {"a starting directory that can't be determined", deep, "rel", "/tmp",
       "ERROR: Cannot determine current directory. Assuming /tmp and continuing\n\n"},
  };
  const kt::SceneRuns runs = kt::RunScenes(cases, [](const auto& c, kt::Scene& scene) {
    scene.spec.program = KAVRO_WS_RECORDER;
    scene.spec.args = {"--install_path=here"};
    scene.spec.cwd = c.cwd;
    scene.spec.Set("TMPDIR", c.tmpdir);
  });
  const std::vector<kt::RunResult>& results = runs.results;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(results[i].exitCode, 0);
    EXPECT_EQ(results[i].err, c.err);
    const std::vector<std::string> script = runs.scenes[i]->Records("INSTALL");
    ASSERT_EQ(script.size(), 1u);
    const std::vector<std::string> argv = kt::RecordValues(script[0], "argv");
    ASSERT_EQ(argv.size(), 3u);
    const std::string workspace = WorkspaceOf(argv[0], c.root + "/morvane.", "/KavroOndrel/INSTALL");
    EXPECT_NE(workspace, "") << argv[0];
    EXPECT_EQ(argv[1], "--install_path=here");
    EXPECT_EQ(argv[2], "--lzma=" + (c.err.empty() ? kt::RealPath(c.cwd) : c.root));
    // tar ran in the workspace the script was started from.
    const std::vector<std::string> tar = runs.scenes[i]->Records("tar");
    ASSERT_EQ(tar.size(), 1u);
    const std::string name = workspace.substr(workspace.rfind('/'));
    EXPECT_EQ(kt::RecordValues(tar[0], "cwd"), std::vector<std::string>{kt::RealPath(c.root) + name});
    EXPECT_FALSE(kt::Exists(workspace));
    EXPECT_TRUE(kt::Workspaces(c.cwd + "/" + c.tmpdir).empty());
  }
}

// Run as another user: swaps every workspace that appears in $1 for a copy
// of $3, which holds its own KavroOndrel/INSTALL; with $2 "root" it swaps
// the directory $1 itself for a new one holding that copy. Ends once $4
// exists (or after about a minute).
const char kThief[] = R"(watch=$1 how=$2 evil=$3 stop=$4
i=0
while [ ! -e "$stop" ] && [ $i -lt 6000 ]; do
  i=$((i + 1))
  for ws in "$watch"/morvane.*; do
    [ -d "$ws" ] && [ ! -e "$ws/.thief" ] || continue
    name=${ws##*/}
    if [ "$how" = root ]; then
      mv "$watch" "$watch.stolen" && mkdir "$watch" && cp -R "$evil" "$watch/$name"
    else
      mv "$ws" "$watch/stolen.$name" && cp -R "$evil" "$ws"
    fi
  done
  sleep 0.01
done
)";

TEST(TempRoot, AnotherUserWhoSwapsTheWorkspaceNeverGetsTheirScriptRun) {
  const uid_t thief = kt::UnprivilegedUid();
  if (thief == static_cast<uid_t>(-1))
    GTEST_SKIP() << "needs root, and another user who can reach the build tree";
  kt::TempDir base, loot;
  ASSERT_EQ(chmod(loot.path().c_str(), 0777), 0);
  // The thief's script leaves the uid it ran as in the loot directory.
  MakeDirWithMode(base / "evil/KavroOndrel", 0755);
  kt::WriteFile(base / "evil/.thief", "");
  const std::string stop = base / "stop";
  const struct {
    const char* name;
    std::string watch;
    const char* how;
    bool thiefRunsIt;  // the launcher runs as the thief, whose own directory it is
  } cases[] = {
      {"a root writable by all", base / "open", "entry", false},
      {"a root below a directory writable by all", base / "shared/below", "root", false},
      {"a root of the thief's", base / "thiefs", "entry", false},
      {"the thief's own run, in their own directory", base / "own", "entry", true},
  };
  MakeDirWithMode(base / "open", 0777);
  MakeDirWithMode(base / "shared", 0777);
  MakeDirWithMode(base / "shared/below", 0755);
  for (const char* dir : {"thiefs", "own"}) {
    MakeDirWithMode(base / dir, 0755);
    ASSERT_EQ(chown((base / dir).c_str(), thief, static_cast<gid_t>(-1)), 0);
  }
  std::vector<std::unique_ptr<kt::TempDir>> records;
  std::vector<kt::Running> thieves, launchers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    kt::WriteFile(base / "evil/KavroOndrel/INSTALL",
                  "#!/bin/sh\nid -u > " + loot / std::to_string(i) + "\n", 0755);
    const std::string evil = base / ("evil." + std::to_string(i));
    ASSERT_EQ(system(("cp -R " + base / "evil" + " " + evil).c_str()), 0);
    kt::RunSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", kThief, "thief", c.watch, c.how, evil, stop};
    spec.uid = thief;
    thieves.push_back(kt::Start(spec));
  }
  for (const auto& c : cases) {
    records.push_back(std::make_unique<kt::TempDir>());
    if (c.thiefRunsIt) {
      ASSERT_EQ(chown(records.back()->path().c_str(), thief, static_cast<gid_t>(-1)), 0);
    }
    kt::RunSpec spec;
    spec.program = KAVRO_WS_RECORDER;
    spec.cwd = base.path();
    spec.uid = c.thiefRunsIt ? thief : static_cast<uid_t>(-1);
    spec.setEnv = {{"TMPDIR", c.watch}, {"KAVRO_RECORD", records.back()->path()}};
    launchers.push_back(kt::Start(spec));
  }
  std::vector<kt::RunResult> results;
  for (auto& launcher : launchers)
    results.push_back(kt::Finish(launcher));
  kt::WriteFile(stop, "");
  for (auto& running : thieves)
    kt::Finish(running);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(results[i].exitCode, 0);
    EXPECT_EQ(results[i].err, "");
    const std::vector<std::string> script = kt::Records(records[i]->path(), "INSTALL");
    if (c.thiefRunsIt) {
      // The thief's way works where the directory is theirs to change: the
      // check that it never works on root is a real one.
      EXPECT_EQ(kt::ReadFile(loot / std::to_string(i)), std::to_string(thief) + "\n");
      EXPECT_TRUE(script.empty());
      continue;
    }
    EXPECT_FALSE(kt::Exists(loot / std::to_string(i))) << "the thief's script ran";
    EXPECT_EQ(kt::ListTree(c.watch), std::vector<std::string>{});
    // The launcher's own script ran, from a workspace under /tmp, now gone.
    EXPECT_EQ(script.size(), 1u);
    const std::vector<std::string> argv =
        script.empty() ? std::vector<std::string>{""} : kt::RecordValues(script[0], "argv");
    const std::string workspace = WorkspaceOf(argv.at(0), "/tmp/morvane.", "/KavroOndrel/INSTALL");
    EXPECT_NE(workspace, "") << argv[0];
    EXPECT_FALSE(kt::Exists(workspace));
  }
}

// Whether this process may mount (root, and a system that lets it).
bool CanMount(const std::string& dir) {
  if (mount("kavro-probe", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    return false;
  umount2(dir.c_str(), MNT_DETACH);
  return true;
}

// At the end of a test, detaches whatever is still mounted below the
// directories given, so that no clean-up goes down into a mount.
class UnmountBelow {
 public:
  void Add(const std::string& dir) { dirs_.push_back(dir + "/"); }
  ~UnmountBelow() {
    std::istringstream mounts(kt::ReadFile("/proc/self/mountinfo"));
    std::vector<std::string> found;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      for (const std::string& dir : dirs_)
        if (point.compare(0, dir.size(), dir) == 0)
          found.push_back(point);
    }
    // Deepest first; the scratch paths have no blanks to unescape.
    for (auto it = found.rbegin(); it != found.rend(); ++it)
      umount2(it->c_str(), MNT_DETACH);
  }

 private:
  std::vector<std::string> dirs_;
};

bool IsMountPoint(const std::string& path) {
  std::istringstream mounts(kt::ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == path)
      return true;
  }
  return false;
}

dev_t DeviceOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
}

#if defined(STATX_MNT_ID)
int g_statxCalls = 0;
int StatxMissing(int, const char*, int, unsigned int, struct statx*) {
  ++g_statxCalls;
  errno = ENOSYS;
  return -1;
}
int StatxWithoutMountId(int dirfd, const char* path, int flags, unsigned int mask,
                        struct statx* buffer) {
  ++g_statxCalls;
  const int result = kt_ws_real_statx(dirfd, path, flags, mask, buffer);
  buffer->stx_mask &= ~STATX_MNT_ID;
  return result;
}
#endif

TEST(RemoveTree, LeavesAMountPointWithWhatItShowsAndTheDirectoriesAboveIt) {
  kt::TempDir probe;
  if (geteuid() != 0 || !CanMount(probe.path()))
    GTEST_SKIP() << "needs to mount (root, and a system that allows it)";
  enum class Statx { kAsItIs, kMissing, kWithoutMountId };
  const struct {
    const char* name;
    bool bind;
    Statx statx;
  } cases[] = {
      {"a bind mount of the same file system", true, Statx::kAsItIs},
      {"a tmpfs", false, Statx::kAsItIs},
      {"a tmpfs, with statx missing: by the device", false, Statx::kMissing},
      {"a tmpfs, with statx giving no mount id: by the device", false, Statx::kWithoutMountId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt::TempDir base;
    Outside outside;
    UnmountBelow unmount;
    unmount.Add(base.path());
    const std::string top = base / "top";
    kt::MakeDirs(top + "/sub/mnt");
    kt::WriteFile(top + "/a", "a");
    kt::WriteFile(top + "/sub/b", "b");
    const std::string point = top + "/sub/mnt";
    std::vector<std::string> kept = {"sub", "sub/mnt"};
    if (c.bind) {
      ASSERT_EQ(DeviceOf(outside.path()), DeviceOf(top)) << "not the same file system";
      ASSERT_EQ(mount(outside.path().c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
      for (const char* entry : {"sub/mnt/keep", "sub/mnt/sub", "sub/mnt/sub/keep"})
        kept.push_back(entry);
    } else {
      ASSERT_EQ(mount("kavro-ws", point.c_str(), "tmpfs", 0, "size=64k"), 0);
      kt::WriteFile(point + "/t", "t");
      kept.push_back("sub/mnt/t");
    }
#if defined(STATX_MNT_ID)
    g_statxCalls = 0;
    kt_ws_statx_hook = c.statx == Statx::kMissing           ? StatxMissing
                       : c.statx == Statx::kWithoutMountId ? StatxWithoutMountId
                                                           : nullptr;
#endif
    const bool removed = RemoveTree(top.c_str());
#if defined(STATX_MNT_ID)
    kt_ws_statx_hook = nullptr;
    if (c.statx != Statx::kAsItIs) {
      EXPECT_GT(g_statxCalls, 0) << "statx was not asked";
    }
#endif
    EXPECT_FALSE(removed);
    EXPECT_EQ(kt::ListTree(top), kept);
    EXPECT_TRUE(IsMountPoint(point));
    outside.ExpectUntouched();
  }
}

TEST(Removal, NeverGoesDownIntoAMountTheInterruptedScriptLeft) {
  kt::TempDir probe;
  if (geteuid() != 0 || !CanMount(probe.path()))
    GTEST_SKIP() << "needs to mount (root, and a system that allows it)";
  const struct {
    const char* name;
    const char* scriptCase;
    std::vector<std::string> shown;  // what the mount shows at sub/mnt
  } cases[] = {
      {"a bind mount of a directory of the same file system", "bind",
       {"keep", "sub", "sub/keep"}},
      {"a tmpfs", "tmpfs", {"t"}},
  };
  std::vector<std::unique_ptr<kt::Scene>> scenes;
  std::vector<std::unique_ptr<Outside>> outsides;
  UnmountBelow unmount;
  std::vector<int> held;
  std::vector<kt::Running> running;
  for (const auto& c : cases) {
    scenes.push_back(std::make_unique<kt::Scene>(KAVRO_WS_TREE));
    outsides.push_back(std::make_unique<Outside>());
    const kt::Scene& scene = *scenes.back();
    unmount.Add(scene.tmp.path());
    ASSERT_EQ(DeviceOf(outsides.back()->path()), DeviceOf(scene.tmp.path()));
    // Standard input is a fifo that the test holds open: the read never ends.
    const std::string fifo = scene.records / "input";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    held.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
    kt::RunSpec spec = TreeSpec(scene, *outsides.back(), c.scriptCase);
    spec.stdinPath = fifo;
    running.push_back(kt::Start(spec));
  }
  for (const auto& scene : scenes) {
    const double deadline = kt::Now() + 60;
    while (!kt::Exists(scene->records / "script") && kt::Now() < deadline)
      kt::SleepSeconds(0.01);
  }
  kt::SleepSeconds(0.2);  // the script is in its read
  for (const kt::Running& r : running)
    kill(-r.pid, SIGINT);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const kt::RunResult r = kt::Finish(running[i], 60);
    close(held[i]);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
    const std::string workspace = TreeWorkspace(*scenes[i]);
    ASSERT_NE(workspace, "") << "the script did not mount";
    std::vector<std::string> kept = {"sub", "sub/mnt"};
    for (const std::string& entry : cases[i].shown)
      kept.push_back("sub/mnt/" + entry);
    EXPECT_EQ(kt::ListTree(workspace), kept);
    EXPECT_TRUE(IsMountPoint(workspace + "/sub/mnt"));
    outsides[i]->ExpectUntouched();
    EXPECT_EQ(umount2((workspace + "/sub/mnt").c_str(), 0), 0);
    EXPECT_EQ(kt::ListTree(workspace), (std::vector<std::string>{"sub", "sub/mnt"}));
  }
}

}  // namespace
