// The extraction pipeline and the hand-off to the install script, seen from
// outside: the real installer on small archives, a recording tar first on
// PATH and, in some archives, a recording INSTALL. And the descriptor sweep
// of the children, in forked processes of the test.
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(__linux__) && __has_include(<linux/seccomp.h>) && defined(SYS_close_range)
#include <linux/filter.h>
#include <linux/seccomp.h>
#define KAVRO_HAVE_SECCOMP 1
#endif

#include "launcher/descriptors.h"
#include "tests/support.h"

namespace {

const std::string kProgress =
    "\nExtracting files, please wait. (This may take a while depending on the configuration of "
    "your machine)\n\n";

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : path;
  free(real);
  return out;
}

// One run's directories: temporary root, records, starting directory.
struct Scene {
  kt::TempDir tmp, rec, start;
};

kt::RunSpec SpecFor(const std::string& installer, const Scene& scene) {
  kt::RunSpec spec;
  spec.program = installer;
  spec.cwd = scene.start.path();
  const char* path = getenv("PATH");
  const std::string searched = path != nullptr ? path : "/usr/bin:/bin";
  spec.setEnv = {{"TMPDIR", scene.tmp.path()},
                 {"KAVRO_RECORD", scene.rec.path()},
                 {"PATH", std::string(KAVRO_FAKEBIN) + ":" + searched}};
  spec.unsetEnv = {"KAVRO_TAR_EXIT", "KAVRO_SCRIPT_EXIT", "KAVRO_SCRIPT_SIGNAL",
                   "KAVRO_SCRIPT_READ"};
  return spec;
}

bool SigPipeIgnored(const std::string& record) {
  const std::vector<std::string> ign = kt::RecordValues(record, "SigIgn");
  if (ign.size() != 1)
    return false;
  return ((std::stoull(ign[0], nullptr, 16) >> (SIGPIPE - 1)) & 1) != 0;
}

// The highest soft limit the tests can give an installer: the kernel's own
// ceiling when this process may raise its hard limit (tried in a child),
// else the hard limit.
rlim_t HighestLimit() {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::string nrOpen = kt::ReadFile("/proc/sys/fs/nr_open");
  if (nrOpen.empty())
    return limit.rlim_max;
  const rlim_t ceiling = static_cast<rlim_t>(std::stoull(nrOpen));
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit raised = {ceiling, ceiling};
    _exit(setrlimit(RLIMIT_NOFILE, &raised) == 0 ? 0 : 1);
  }
  int status = 1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ceiling : limit.rlim_max;
}

// Lets this process open descriptors up to its hard limit.
rlim_t RaiseOwnSoftLimit() {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// ---------------------------------------------------------------------------
// What tar and the script start with.

struct HandOffCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<int> extraFds;
  rlim_t nofileSoft = 0;
  bool sigpipeIgnored = false;
  bool stderrClosed = false;
};

// One run's record of tar and of the script, against what it must show.
void CheckHandOff(const HandOffCase& c, const Scene& scene, const kt::RunResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kProgress);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(kt::Workspaces(scene.tmp.path()).empty());

  const std::vector<std::string> tars = kt::Records(scene.rec.path(), "tar");
  const std::vector<std::string> scripts = kt::Records(scene.rec.path(), "INSTALL");
  ASSERT_EQ(tars.size(), 1u);
  ASSERT_EQ(scripts.size(), 1u);
  const std::string& tar = tars[0];
  const std::string& script = scripts[0];

  // The workspace: a fresh directory under the temporary root.
  const std::vector<std::string> cwd = kt::RecordValues(script, "cwd");
  ASSERT_EQ(cwd.size(), 1u);
  const std::string workspace = cwd[0];
  const std::string root = RealPath(scene.tmp.path()) + "/morvane.";
  EXPECT_EQ(workspace.substr(0, root.size()), root);
  EXPECT_EQ(workspace.size(), root.size() + 6);
  EXPECT_EQ(kt::RecordValues(tar, "cwd"), std::vector<std::string>{workspace});

  EXPECT_EQ(kt::RecordValues(tar, "argv"), (std::vector<std::string>{"tar", "-xf", "-"}));
  std::vector<std::string> argv = {workspace + "/KavroOndrel/INSTALL"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back("--lzma=" + RealPath(scene.start.path()));
  EXPECT_EQ(kt::RecordValues(script, "argv"), argv);

  // tar: the pipe in, /dev/null out; nothing else, whatever was open.
  const std::vector<std::string> tarFds = kt::RecordValues(tar, "fd");
  ASSERT_EQ(tarFds.size(), 3u) << tar;
  EXPECT_EQ(tarFds[0].rfind("0 pipe:", 0), 0u) << tar;
  EXPECT_EQ(tarFds[1], "1 /dev/null");
  EXPECT_EQ(tarFds[2], "2 /dev/null");
  // The script: the launcher's own 0, 1 and 2, and nothing else.
  const std::vector<std::string> scriptFds = kt::RecordValues(script, "fd");
  ASSERT_EQ(scriptFds.size(), c.stderrClosed ? 2u : 3u) << script;
  EXPECT_EQ(scriptFds[0], "0 /dev/null");
  EXPECT_EQ(scriptFds[1].substr(scriptFds[1].size() - 4), ".out") << scriptFds[1];
  if (!c.stderrClosed) {
    EXPECT_EQ(scriptFds[2].substr(scriptFds[2].size() - 4), ".err") << scriptFds[2];
  }

  // SIGPIPE as the launcher's caller left it, in both programs.
  EXPECT_EQ(SigPipeIgnored(tar), c.sigpipeIgnored) << tar;
  EXPECT_EQ(SigPipeIgnored(script), c.sigpipeIgnored) << script;
}

TEST(HandOff, TarAndScriptGetExactArgumentsTheWorkspaceAndOnlyTheStandardDescriptors) {
  const rlim_t ownLimit = RaiseOwnSoftLimit();
  const int highFd = static_cast<int>(ownLimit > 19000 ? 19000 : ownLimit - 1);
  const std::vector<HandOffCase> cases = {
      {"no arguments, descriptors left open", {}, {3, 5, 100}},
      {"arguments byte for byte",
       {"--install_path=/opt/a b", "--install_path=second",
        "--install_path='\"$HOME`id`;|&*?\\ <>", "--install_path= ", "--install_path=x\ny\tz"},
       {4}},
      {"huge soft limit", {"--install_path=h"}, {7, 1500, highFd}, HighestLimit()},
      {"descriptors at and above a lowered soft limit", {}, {9, 64, 600}, 64},
      {"SIGPIPE ignored by the caller", {}, {}, 0, true},
      {"standard error closed", {"--install_path=e"}, {}, 0, false, true},
  };
  std::vector<std::unique_ptr<Scene>> scenes;
  std::vector<kt::RunSpec> specs;
  for (const auto& c : cases) {
    scenes.push_back(std::make_unique<Scene>());
    kt::RunSpec spec = SpecFor(KAVRO_PIPELINE_REC, *scenes.back());
    spec.args = c.args;
    spec.extraFds = c.extraFds;
    spec.nofileSoft = c.nofileSoft;
    if (c.sigpipeIgnored)
      spec.ignoredSignals = {SIGPIPE};
    if (c.stderrClosed) {
      spec.args.insert(spec.args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&-", spec.program});
      spec.program = "/bin/sh";
    }
    specs.push_back(spec);
  }
  const std::vector<kt::RunResult> results = kt::RunAll(specs);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    CheckHandOff(cases[i], *scenes[i], results[i]);
  }
}

// ---------------------------------------------------------------------------
// The launcher's status.

struct StatusCase {
  std::string name;
  const char* installer;
  std::vector<std::pair<std::string, std::string>> env;
  int status;
  bool scriptRuns;
};

TEST(HandOff, StatusIsTheScriptsOwnAndOneWhenExtractionOrTheStartFails) {
  const std::vector<StatusCase> cases = {
      {"script exits 0", KAVRO_PIPELINE_SCRIPT, {{"KAVRO_SCRIPT_EXIT", "0"}}, 0, true},
      {"script exits 3", KAVRO_PIPELINE_SCRIPT, {{"KAVRO_SCRIPT_EXIT", "3"}}, 3, true},
      {"script killed by SIGUSR1", KAVRO_PIPELINE_SCRIPT, {{"KAVRO_SCRIPT_SIGNAL", "USR1"}},
       128 + SIGUSR1, true},
      {"tar fails after extracting INSTALL", KAVRO_PIPELINE_TRUNCATED, {}, 1, false},
      {"no INSTALL in the archive", KAVRO_PIPELINE_NOINSTALL, {}, 1, false},
      {"INSTALL not executable", KAVRO_PIPELINE_NOEXEC, {}, 1, false},
  };
  std::vector<std::unique_ptr<Scene>> scenes;
  std::vector<kt::RunSpec> specs;
  for (const auto& c : cases) {
    scenes.push_back(std::make_unique<Scene>());
    kt::RunSpec spec = SpecFor(c.installer, *scenes.back());
    spec.setEnv.insert(spec.setEnv.end(), c.env.begin(), c.env.end());
    specs.push_back(spec);
  }
  const std::vector<kt::RunResult> results = kt::RunAll(specs);

  for (size_t i = 0; i < cases.size(); ++i) {
    const StatusCase& c = cases[i];
    const Scene& scene = *scenes[i];
    const kt::RunResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    // The progress line first, in a file too, then whatever the script wrote.
    EXPECT_EQ(r.out, kProgress + (c.scriptRuns ? "script ran\n" : ""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kt::Exists(scene.rec / "script-ran"), c.scriptRuns);
    EXPECT_EQ(kt::Records(scene.rec.path(), "tar").size(), 1u);
    EXPECT_TRUE(kt::Workspaces(scene.tmp.path()).empty());
  }
}

// A child that can't be created: status 1, nothing left, no script.
TEST(HandOff, AFailedForkOfEitherChildEndsTheRunWithStatusOne) {
  const char* options = getenv("ASAN_OPTIONS");
  // A sanitizer runtime wants to come first; the shim is put before it.
  const std::string asanOptions =
      std::string(options != nullptr && *options != '\0' ? std::string(options) + ":" : "") +
      "verify_asan_link_order=0";
  const std::vector<std::string> failing = {"1", "2"};  // the tar child, the script child
  std::vector<std::unique_ptr<Scene>> scenes;
  std::vector<kt::RunSpec> specs;
  for (const auto& nth : failing) {
    scenes.push_back(std::make_unique<Scene>());
    kt::RunSpec spec = SpecFor(KAVRO_PIPELINE_REC, *scenes.back());
    spec.preload = KAVRO_PIPELINE_SHIM_FORK;
    spec.setEnv.push_back({"KAVRO_FORK_FAIL", nth});
    spec.setEnv.push_back({"ASAN_OPTIONS", asanOptions});
    specs.push_back(spec);
  }
  const std::vector<kt::RunResult> results = kt::RunAll(specs);
  for (size_t i = 0; i < failing.size(); ++i) {
    SCOPED_TRACE("fork " + failing[i] + " fails");
    const kt::RunResult& r = results[i];
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, kProgress);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kt::Records(scenes[i]->rec.path(), "tar").size(), i == 0 ? 0u : 1u);
    EXPECT_TRUE(kt::Records(scenes[i]->rec.path(), "INSTALL").empty());
    EXPECT_TRUE(kt::Workspaces(scenes[i]->tmp.path()).empty());
  }
}

// ---------------------------------------------------------------------------
// Extraction that fails: never a death by SIGPIPE, nothing left behind.

struct FailedCase {
  std::string name;
  const char* installer;
  bool noTar;  // PATH without any tar
  const char* tarExit;
  bool sigpipeIgnored;
  bool tarStarts;
};

TEST(Extraction, FailsWithStatusOneAndLeavesNothingWhenTheArchiveCantBeUnpacked) {
  const std::vector<FailedCase> cases = {
      {"payload rejected by the decoder", KAVRO_PIPELINE_CORRUPT, false, nullptr, false, false},
      {"no tar on PATH", KAVRO_PIPELINE_BIG, true, nullptr, false, false},
      {"no tar on PATH, SIGPIPE ignored", KAVRO_PIPELINE_BIG, true, nullptr, true, false},
      {"tar stops reading at once", KAVRO_PIPELINE_BIG, false, "0", false, true},
      {"tar stops reading at once, SIGPIPE ignored", KAVRO_PIPELINE_BIG, false, "0", true, true},
      {"tar fails at once, payload within the pipe", KAVRO_PIPELINE_SCRIPT, false, "2", false,
       true},
  };
  kt::TempDir emptyBin;
  std::vector<std::unique_ptr<Scene>> scenes;
  std::vector<kt::RunSpec> specs;
  for (const auto& c : cases) {
    scenes.push_back(std::make_unique<Scene>());
    kt::RunSpec spec = SpecFor(c.installer, *scenes.back());
    if (c.noTar)
      spec.setEnv.push_back({"PATH", emptyBin.path()});
    if (c.tarExit != nullptr)
      spec.setEnv.push_back({"KAVRO_TAR_EXIT", c.tarExit});
    if (c.sigpipeIgnored)
      spec.ignoredSignals = {SIGPIPE};
    specs.push_back(spec);
  }
  std::vector<kt::Running> running;
  for (const auto& spec : specs)
    running.push_back(kt::Start(spec));
  std::vector<kt::RunResult> results;
  std::vector<bool> groupLeft;
  for (auto& run : running) {
    results.push_back(kt::Finish(run));
    // Nothing of the run outlives the launcher: no tar child still asleep.
    groupLeft.push_back(kill(-run.pid, 0) == 0);
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const FailedCase& c = cases[i];
    const Scene& scene = *scenes[i];
    const kt::RunResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, kProgress);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(kt::Workspaces(scene.tmp.path()).empty());
    EXPECT_TRUE(kt::Records(scene.rec.path(), "INSTALL").empty());
    EXPECT_FALSE(kt::Exists(scene.rec / "script-ran"));
    EXPECT_EQ(kt::Records(scene.rec.path(), "tar").size(), c.tarStarts ? 1u : 0u);
    EXPECT_FALSE(groupLeft[i]);
    if (!c.tarStarts && !c.noTar) {
      EXPECT_LT(r.seconds, 8.0) << "the sleeping tar child was waited for";
    }
  }
}

// ---------------------------------------------------------------------------
// CloseDescriptorsExcept itself, in a forked child. The child reports on a
// descriptor that it keeps, and an empty report means all went well.

std::string InChild(const std::function<std::string(int& report)>& body) {
  int ends[2];
  if (pipe(ends) != 0)
    return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    int report = ends[1];
    const std::string failure = body(report);
    if (write(report, failure.data(), failure.size()) < 0)
      _exit(2);
    _exit(0);
  }
  close(ends[1]);
  std::string report;
  char buffer[256];
  ssize_t n;
  while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
    report.append(buffer, static_cast<size_t>(n));
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += " (the child did not end normally)";
  return report;
}

bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Moves the report descriptor to `to`, and opens each of `fds` on /dev/null.
std::string Prepare(int& report, int to, const std::vector<int>& fds) {
  if (dup2(report, to) != to)
    return "can't move the report to " + std::to_string(to);
  close(report);
  report = to;
  for (int fd : fds) {
    const int opened = open("/dev/null", O_RDONLY);
    if (opened < 0 || dup2(opened, fd) != fd)
      return "can't open descriptor " + std::to_string(fd);
    close(opened);
  }
  return "";
}

std::string CheckClosed(const std::vector<int>& fds, const std::vector<int>& kept) {
  std::string failures;
  for (int fd : fds)
    if (IsOpen(fd))
      failures += " " + std::to_string(fd) + " still open;";
  for (int fd : kept)
    if (!IsOpen(fd))
      failures += " " + std::to_string(fd) + " closed though kept;";
  return failures;
}

double CpuSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(CloseDescriptors, ReturnsAtOnceAtTheHighestSoftLimit) {
  const std::string report = InChild([](int& out) -> std::string {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = HighestLimit();
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return "can't raise the limit";
    // Descriptors up to a million: a table for more would take gigabytes.
    const int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20) - 1);
    const std::vector<int> fds = {3, 1023, 1024, 5000, top};
    std::string failure = Prepare(out, top - 1, fds);
    if (!failure.empty())
      return failure;
    const int32_t keep[4] = {0, 1, 2, out};
    const double before = CpuSeconds();
    CloseDescriptorsExcept(keep, 4);
    const double spent = CpuSeconds() - before;
    failure = CheckClosed(fds, {0, 1, 2, out});
    // What one close per number below the limit costs here, for comparison:
    // a good tenth of a second at a million, some milliseconds at 20000.
    const double sweepStart = CpuSeconds();
    for (int fd = 3; fd < top - 1; ++fd)
      close(fd);
    const double sweep = CpuSeconds() - sweepStart;
    if (spent > 0.02 || spent * 4 > sweep)
      failure += " took " + std::to_string(spent) + " s of CPU at a limit of " +
                 std::to_string(limit.rlim_cur) + ", a close per number " +
                 std::to_string(sweep) + " s";
    return failure;
  });
  EXPECT_EQ(report, "");
}

TEST(CloseDescriptors, ClosesDescriptorsAtAndAboveALoweredSoftLimit) {
  const std::string report = InChild([](int& out) -> std::string {
    const std::vector<int> fds = {3, 40, 63, 64, 300, 2000};
    std::string failure = Prepare(out, 100, fds);
    if (!failure.empty())
      return failure;
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return "can't lower the limit";
    const int32_t keep[4] = {0, 1, 2, out};
    CloseDescriptorsExcept(keep, 4);
    return CheckClosed(fds, {0, 1, 2, out});
  });
  EXPECT_EQ(report, "");
}

#if defined(KAVRO_HAVE_SECCOMP)
const char kCantFilter[] = "can't install the filter";

// Where close_range is missing (older kernels, other systems) the open
// descriptors are listed, and where even that fails, a bounded loop closes
// them. The kernel is made to refuse close_range, and then opening too.
TEST(CloseDescriptors, ClosesEverythingWithoutCloseRange) {
  for (bool refuseOpen : {false, true}) {
    SCOPED_TRACE(refuseOpen ? "no close_range, no listing" : "no close_range");
    const std::string report = InChild([refuseOpen](int& out) -> std::string {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = HighestLimit() < 60001 ? HighestLimit() : 60001;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "can't raise the limit";
      const int top = static_cast<int>(limit.rlim_cur - 1);
      const std::vector<int> fds = {3, 1024, 5000, top};
      std::string failure = Prepare(out, 2048, fds);
      if (!failure.empty())
        return failure;
      struct sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, refuseOpen ? SECCOMP_RET_ERRNO | EACCES : SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                   filter};
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return kCantFilter;
      const int32_t keep[4] = {0, 1, 2, out};
      CloseDescriptorsExcept(keep, 4);
      return CheckClosed(fds, {0, 1, 2, out});
    });
    if (report == kCantFilter)
      GTEST_SKIP() << "this system won't let a process filter its system calls";
    EXPECT_EQ(report, "");
  }
}
#endif

}  // namespace
