// The workspace: our mkdtemp, the temporary root, the starting directory,
// and the removal of the workspace at exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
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
  // formed: how the workspace path begins (the script's path holds it; none
  // when the script can't be found from inside the workspace, whose start
  // then fails with status 1); entered: the directory tar runs in.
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
      {"relative", true, "rel", "", kt::RealPath(start / "rel") + "/morvane."},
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
    EXPECT_EQ(r.exitCode, c.formed.empty() ? 1 : 0);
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
    if (c.formed.empty()) {
      EXPECT_TRUE(script.empty());
      EXPECT_TRUE(kt::ListTree(start / c.tmpdir).empty());
      continue;
    }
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
    GTEST_SKIP() << "needs root to run the installer as another user";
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
    GTEST_SKIP() << "needs root to run the installer as another user";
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

}  // namespace
