// The extraction pipeline and the hand-off to the install script, seen from
// outside: the real installer on small archives, a recording tar first on
// PATH and, in some archives, a recording INSTALL.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

const std::string kProgress =
    "\nExtracting files, please wait. (This may take a while depending on the configuration of "
    "your machine)\n\n";

// Lets this process open descriptors up to its hard limit.
rlim_t RaiseOwnSoftLimit() {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// What tar must start with, whatever the launcher was started with: the pipe
// in, /dev/null out, nothing else.
void ExpectTarsDescriptors(const std::string& tar) {
  const std::vector<std::string> fds = kt::RecordValues(tar, "fd");
  ASSERT_EQ(fds.size(), 3u) << tar;
  EXPECT_EQ(fds[0].rfind("0 pipe:", 0), 0u) << tar;
  EXPECT_EQ(fds[1], "1 /dev/null");
  EXPECT_EQ(fds[2], "2 /dev/null");
}

// ---------------------------------------------------------------------------
// What tar and the script start with.

struct HandOffCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<int> extraFds;
  rlim_t nofileSoft = 0;
  bool sigpipeIgnored = false;
};

// One run's record of tar and of the script, against what it must show.
void CheckHandOff(const HandOffCase& c, const kt::Scene& scene, const kt::RunResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kProgress);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(scene.Workspace(), "");

  const std::vector<std::string> tars = scene.Records("tar");
  const std::vector<std::string> scripts = scene.Records("INSTALL");
  ASSERT_EQ(tars.size(), 1u);
  ASSERT_EQ(scripts.size(), 1u);
  const std::string& tar = tars[0];
  const std::string& script = scripts[0];

  // The workspace: a fresh directory under the temporary root.
  const std::vector<std::string> cwd = kt::RecordValues(script, "cwd");
  ASSERT_EQ(cwd.size(), 1u);
  const std::string workspace = cwd[0];
  const std::string root = kt::RealPath(scene.tmp.path()) + "/morvane.";
  EXPECT_EQ(workspace.substr(0, root.size()), root);
  EXPECT_EQ(workspace.size(), root.size() + 6);
  EXPECT_EQ(kt::RecordValues(tar, "cwd"), std::vector<std::string>{workspace});

  EXPECT_EQ(kt::RecordValues(tar, "argv"), (std::vector<std::string>{"tar", "-xf", "-"}));
  std::vector<std::string> argv = {workspace + "/KavroOndrel/INSTALL"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back("--lzma=" + kt::RealPath(scene.start.path()));
  EXPECT_EQ(kt::RecordValues(script, "argv"), argv);

  // Nothing but the standard descriptors, whatever was open.
  ExpectTarsDescriptors(tar);
  const std::vector<std::string> scriptFds = kt::RecordValues(script, "fd");
  ASSERT_EQ(scriptFds.size(), 3u) << script;
  EXPECT_EQ(scriptFds[0], "0 /dev/null");
  EXPECT_EQ(scriptFds[1].substr(scriptFds[1].size() - 4), ".out") << scriptFds[1];
  EXPECT_EQ(scriptFds[2].substr(scriptFds[2].size() - 4), ".err") << scriptFds[2];

  // SIGPIPE as the launcher's caller left it, in both programs.
  EXPECT_EQ(kt::HasSignal(tar, "SigIgn", SIGPIPE), c.sigpipeIgnored) << tar;
  EXPECT_EQ(kt::HasSignal(script, "SigIgn", SIGPIPE), c.sigpipeIgnored) << script;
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
      {"huge soft limit", {"--install_path=h"}, {7, 1500, highFd}, kt::HighestNofileLimit()},
      {"descriptors at and above a lowered soft limit", {}, {9, 64, 600}, 64},
      {"SIGPIPE ignored by the caller", {}, {}, 0, true},
  };
  const kt::SceneRuns runs = kt::RunScenes(cases, [](const HandOffCase& c, kt::Scene& scene) {
    kt::RunSpec& spec = scene.spec;
    spec.program = KAVRO_PIPELINE_REC;
    spec.args = c.args;
    spec.extraFds = c.extraFds;
    spec.nofileSoft = c.nofileSoft;
    if (c.sigpipeIgnored)
      spec.ignoredSignals = {SIGPIPE};
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    CheckHandOff(cases[i], *runs.scenes[i], runs.results[i]);
  }
}

// ---------------------------------------------------------------------------
// Started as cron, a daemon or a service manager may start it: standard
// descriptors closed, SIGCHLD ignored.

struct StartCase {
  std::string name;
  std::vector<int> closed;  // standard descriptors closed at the start
  bool sigchldIgnored;
  const char* installer;
  std::vector<std::pair<std::string, std::string>> env;
  int status;
  bool scriptRuns;
};

// What the script must find on a standard descriptor: the launcher's own,
// or nothing when that was closed.
std::vector<std::string> ExpectedScriptFds(const std::vector<int>& closed) {
  std::vector<std::string> fds;
  const char* const ends[3] = {"/dev/null", ".out", ".err"};
  for (int fd = 0; fd < 3; ++fd)
    if (std::find(closed.begin(), closed.end(), fd) == closed.end())
      fds.push_back(std::to_string(fd) + " " + ends[fd]);
  return fds;
}

// Each record line cut to what ExpectedScriptFds gives: the number, and the
// end of the file's name.
std::vector<std::string> ScriptFds(const std::string& record) {
  std::vector<std::string> fds = kt::RecordValues(record, "fd");
  for (std::string& fd : fds) {
    const size_t blank = fd.find(' ');
    const std::string target = blank == std::string::npos ? "" : fd.substr(blank + 1);
    if (target != "/dev/null" && target.size() >= 4)
      fd = fd.substr(0, blank + 1) + target.substr(target.size() - 4);
  }
  return fds;
}

// One run from a starting state, against what it must show.
void CheckStart(const StartCase& c, const kt::Scene& scene, const kt::RunResult& r) {
  const auto closed = [&](int fd) {
    return std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
  };
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, c.status) << r.err;
  // Nothing of the launcher's in a closed standard output: the progress
  // line is lost, not put anywhere else.
  EXPECT_EQ(r.out, closed(1) ? "" : kProgress);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(scene.Workspace(), "");

  const std::vector<std::string> tar = scene.Records("tar");
  ASSERT_EQ(tar.size(), 1u);
  ExpectTarsDescriptors(tar[0]);
  EXPECT_EQ(kt::HasSignal(tar[0], "SigIgn", SIGCHLD), c.sigchldIgnored) << tar[0];
  EXPECT_FALSE(kt::HasSignal(tar[0], "SigBlk", SIGCHLD)) << tar[0];

  const std::vector<std::string> script = scene.Records("INSTALL");
  if (!c.scriptRuns) {
    EXPECT_TRUE(script.empty()) << "the script ran after a failed extraction";
    EXPECT_FALSE(kt::Exists(scene.records / "script-ran"));
    return;
  }
  ASSERT_EQ(script.size(), 1u);
  EXPECT_EQ(ScriptFds(script[0]), ExpectedScriptFds(c.closed)) << script[0];
  EXPECT_EQ(kt::HasSignal(script[0], "SigIgn", SIGCHLD), c.sigchldIgnored) << script[0];
  EXPECT_FALSE(kt::HasSignal(script[0], "SigBlk", SIGCHLD)) << script[0];
}

TEST(StartingState, TarAlwaysGetsTheStandardDescriptorsAndTheScriptWhatTheLauncherGot) {
  const std::vector<StartCase> cases = {
      {"0 and 1 closed", {0, 1}, false, KAVRO_PIPELINE_REC, {}, 0, true},
      {"1 closed", {1}, false, KAVRO_PIPELINE_REC, {}, 0, true},
      {"0 closed", {0}, false, KAVRO_PIPELINE_REC, {}, 0, true},
      {"2 closed", {2}, false, KAVRO_PIPELINE_REC, {}, 0, true},
      {"0, 1 and 2 closed", {0, 1, 2}, false, KAVRO_PIPELINE_REC, {}, 0, true},
      {"SIGCHLD ignored", {}, true, KAVRO_PIPELINE_REC, {}, 0, true},
      {"SIGCHLD ignored, the script exits 3", {}, true, KAVRO_PIPELINE_REC,
       {{"KAVRO_SCRIPT_EXIT", "3"}}, 3, true},
      // tar extracts the script, then fails: only its status stops the run.
      {"SIGCHLD ignored, tar fails", {}, true, KAVRO_PIPELINE_TRUNCATED, {}, 1, false},
  };
  const kt::SceneRuns runs = kt::RunScenes(cases, [](const StartCase& c, kt::Scene& scene) {
    kt::RunSpec& spec = scene.spec;
    spec.program = c.installer;
    spec.closedFds = c.closed;
    if (c.sigchldIgnored)
      spec.ignoredSignals = {SIGCHLD};
    for (const auto& [name, value] : c.env)
      spec.Set(name, value);
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    CheckStart(cases[i], *runs.scenes[i], runs.results[i]);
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
  const kt::SceneRuns runs = kt::RunScenes(cases, [](const StatusCase& c, kt::Scene& scene) {
    scene.spec.program = c.installer;
    for (const auto& [name, value] : c.env)
      scene.spec.Set(name, value);
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const StatusCase& c = cases[i];
    const kt::Scene& scene = *runs.scenes[i];
    const kt::RunResult& r = runs.results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    // The progress line first, in a file too, then whatever the script wrote.
    EXPECT_EQ(r.out, kProgress + (c.scriptRuns ? "script ran\n" : ""));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kt::Exists(scene.records / "script-ran"), c.scriptRuns);
    EXPECT_EQ(scene.Records("tar").size(), 1u);
    EXPECT_EQ(scene.Workspace(), "");
  }
}

// A child that can't be created, or whose end can't be known: status 1,
// nothing left open or on disk, and no script after such a tar.
TEST(HandOff, AFailedForkOrWaitEndsTheRunWithStatusOne) {
  const struct {
    const char* name;
    const char* variable;  // the shim's: which fork fails, or the wait for which child
    const char* nth;
    bool tarStarts, scriptRuns;
  } cases[] = {
      {"the fork of the tar child fails", "KAVRO_FORK_FAIL", "1", false, false},
      {"the fork of the script child fails", "KAVRO_FORK_FAIL", "2", true, false},
      {"the wait for tar fails", "KAVRO_WAIT_FAIL", "1", true, false},
      {"the wait for the script fails", "KAVRO_WAIT_FAIL", "2", true, true},
  };
  const kt::SceneRuns runs = kt::RunScenes(cases, [](const auto& c, kt::Scene& scene) {
    kt::RunSpec& spec = scene.spec;
    spec.program = KAVRO_PIPELINE_REC;
    spec.preload = KAVRO_PIPELINE_SHIM_CHILDREN;
    spec.Set(c.variable, c.nth);
    spec.Set("KAVRO_FDS_AT_EXIT", scene.records / "fds-at-exit");
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const kt::Scene& scene = *runs.scenes[i];
    const kt::RunResult& r = runs.results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, kProgress);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(scene.Records("tar").size(), c.tarStarts ? 1u : 0u);
    EXPECT_EQ(scene.Records("INSTALL").size(), c.scriptRuns ? 1u : 0u);
    EXPECT_EQ(scene.Workspace(), "");
    // The pipe's ends go with a fork that failed.
    if (std::string(c.variable) == "KAVRO_FORK_FAIL") {
      EXPECT_EQ(kt::ReadFile(scene.records / "fds-at-exit"), "0\n1\n2\n");
    }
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
  std::vector<std::unique_ptr<kt::Scene>> scenes;
  std::vector<kt::RunSpec> specs;
  for (const auto& c : cases) {
    scenes.push_back(std::make_unique<kt::Scene>(c.installer));
    kt::RunSpec& spec = scenes.back()->spec;
    if (c.noTar)
      spec.Set("PATH", emptyBin.path());
    if (c.tarExit != nullptr)
      spec.Set("KAVRO_TAR_EXIT", c.tarExit);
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
    const kt::Scene& scene = *scenes[i];
    const kt::RunResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, kProgress);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(scene.Workspace(), "");
    EXPECT_TRUE(scene.Records("INSTALL").empty());
    EXPECT_FALSE(kt::Exists(scene.records / "script-ran"));
    EXPECT_EQ(scene.Records("tar").size(), c.tarStarts ? 1u : 0u);
    EXPECT_FALSE(groupLeft[i]);
    if (!c.tarStarts && !c.noTar) {
      EXPECT_LT(r.seconds, 8.0) << "the sleeping tar child was waited for";
    }
  }
}

}  // namespace
