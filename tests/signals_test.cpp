// Interrupts in every phase of a run, the signal state that tar and the
// script start with, and the launcher's own allocations made to fail.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

const std::string kProgress =
    "\nExtracting files, please wait. (This may take a while depending on the configuration of "
    "your machine)\n\n";
const std::string kMemoryNotice =
    "Unable to allocate sufficient memory. Exiting installation...\n\n";
// The big fixture's one large member, as tar writes it into the workspace.
const char kBigMember[] = "KavroOndrel/big";
constexpr off_t kBigMemberSize = 50888896;

// Whether the launcher runs with the C library's locks skipped (one thread,
// as ever) or forced on by a preloaded thread.
enum class Locks { kSkipped, kForced };
void PrintTo(Locks locks, std::ostream* out) {
  *out << (locks == Locks::kForced ? "locks forced on" : "locks skipped");
}
// Where an interrupt goes: the launcher's process group, as a terminal sends
// it, or the launcher alone.
enum class Target { kGroup, kLauncher };

// One launcher's scene, with the C library's locks as `locks` says.
std::unique_ptr<kt::Scene> SceneFor(const std::string& program, Locks locks) {
  auto scene = std::make_unique<kt::Scene>(program);
  scene->spec.args = {"--install_path=" + scene->start / "target"};
  if (locks == Locks::kForced)
    scene->spec.preload = KAVRO_SHIM_THREADS;
  return scene;
}

void Send(pid_t launcher, Target target, int signo = SIGINT) {
  kill(target == Target::kGroup ? -launcher : launcher, signo);
}

bool WaitUntil(const std::function<bool()>& done, double seconds) {
  const double deadline = kt::Now() + seconds;
  while (!done()) {
    if (kt::Now() > deadline)
      return false;
    kt::SleepSeconds(0.002);
  }
  return true;
}

// No live process is left in the launcher's group: no child outlived it. An
// orphan that has ended may stay a zombie here, where nothing reaps orphans.
bool GroupGone(pid_t launcher) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return kill(-launcher, 0) != 0 && errno == ESRCH;
  bool gone = true;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    const std::string stat = kt::ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    const size_t close = stat.rfind(')');
    char state = 0;
    int parent = 0, group = 0;
    if (close != std::string::npos &&
        sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) == 3 &&
        group == launcher && state != 'Z' && state != 'X')
      gone = false;
  }
  closedir(proc);
  return gone;
}

off_t SizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

struct Interrupted {
  std::unique_ptr<kt::Scene> where;
  kt::Running running;
  kt::RunResult result;
  double sentAt = 0;    // seconds after the start
  double endedAt = -1;  // likewise
};

// Waits for every run to end and notes when each did, before any is
// collected (the first to be collected need not be the first to end).
void AwaitEnds(std::vector<Interrupted>& runs, double seconds) {
  const double deadline = kt::Now() + seconds;
  for (bool waiting = true; waiting && kt::Now() < deadline; kt::SleepSeconds(0.002)) {
    waiting = false;
    for (auto& run : runs) {
      if (run.endedAt >= 0)
        continue;
      siginfo_t info = {};
      const id_t pid = static_cast<id_t>(run.running.pid);
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == run.running.pid)
        run.endedAt = kt::Now() - run.running.started;
      else
        waiting = true;
    }
  }
}

// Collects an interrupted run: status 1, ended within `seconds` of the
// interrupt, the progress line alone, nothing on standard error and no
// workspace left.
void ExpectEndedByTheInterrupt(Interrupted& run, double seconds) {
  run.result = kt::Finish(run.running, 60);
  EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
  ASSERT_GE(run.endedAt, 0) << "still running";
  EXPECT_LT(run.endedAt - run.sentAt, seconds) << "not ended at once";
  EXPECT_EQ(run.result.out, kProgress);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.where->Workspace(), "");
}

// Sends run i its cases[i].count interrupts, a millisecond apart, to
// cases[i].target, noting when.
template <typename Case>
void SendInterrupts(std::vector<Interrupted>& runs, const Case* cases) {
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].sentAt = kt::Now() - runs[i].running.started;
    for (int n = 0; n < cases[i].count; ++n) {
      Send(runs[i].running.pid, cases[i].target);
      kt::SleepSeconds(0.001);
    }
  }
}

class Interrupts : public ::testing::TestWithParam<Locks> {};

TEST_P(Interrupts, DuringTheTarChildsSleep) {
  struct Case {
    const char* name;
    Target target;
    int count;
    bool inheritedIgnored;
  };
  const Case cases[] = {
      {"to the group", Target::kGroup, 1, false},
      {"to the launcher alone", Target::kLauncher, 1, false},
      {"two in quick succession", Target::kGroup, 2, false},
      {"a burst of fifty", Target::kGroup, 50, false},
      {"SIGINT inherited as ignored", Target::kGroup, 1, true},
  };
  std::vector<Interrupted> runs;
  for (const Case& c : cases) {
    Interrupted run;
    run.where = SceneFor(KAVRO_SIGNALS_REC, GetParam());
    if (c.inheritedIgnored)
      run.where->spec.ignoredSignals = {SIGINT};
    run.running = kt::Start(run.where->spec);
    runs.push_back(std::move(run));
  }
  // The progress line is written out just before the tar child is forked.
  for (auto& run : runs)
    ASSERT_TRUE(WaitUntil([&] { return kt::ReadFile(run.running.outPath) == kProgress; }, 30));
  kt::SleepSeconds(1);
  SendInterrupts(runs, cases);
  AwaitEnds(runs, 60);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Interrupted& run = runs[i];
    ExpectEndedByTheInterrupt(run, 5);
    EXPECT_TRUE(run.where->Records("tar").empty()) << "tar was started";
    EXPECT_TRUE(GroupGone(run.running.pid));
  }
}

TEST_P(Interrupts, DuringTheExtraction) {
  const Target targets[] = {Target::kGroup, Target::kLauncher};
  std::vector<Interrupted> runs;
  std::vector<off_t> extractedAtSignal;
  for (Target target : targets) {
    (void)target;
    Interrupted run;
    run.where = SceneFor(KAVRO_SIGNALS_BIG, GetParam());
    run.running = kt::Start(run.where->spec);
    runs.push_back(std::move(run));
    extractedAtSignal.push_back(-1);
  }
  // Each is interrupted as soon as tar has begun to write the large member.
  const bool all = WaitUntil(
      [&] {
        bool done = true;
        for (size_t i = 0; i < runs.size(); ++i) {
          if (extractedAtSignal[i] >= 0)
            continue;
          const std::string workspace = runs[i].where->Workspace();
          const off_t size = workspace.empty() ? -1 : SizeOf(workspace + "/" + kBigMember);
          if (size > 0) {
            extractedAtSignal[i] = size;
            runs[i].sentAt = kt::Now() - runs[i].running.started;
            Send(runs[i].running.pid, targets[i]);
          } else {
            done = false;
          }
        }
        return done;
      },
      40);
  EXPECT_TRUE(all) << "the extraction was never seen";
  AwaitEnds(runs, 60);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(targets[i] == Target::kGroup ? "to the group" : "to the launcher alone");
    Interrupted& run = runs[i];
    EXPECT_LT(extractedAtSignal[i], kBigMemberSize) << "the extraction had ended already";
    ExpectEndedByTheInterrupt(run, 5);
    EXPECT_TRUE(run.where->Records("INSTALL").empty()) << "the script ran";
    EXPECT_TRUE(GroupGone(run.running.pid));
  }
}

TEST_P(Interrupts, WhileTheScriptWaitsForInput) {
  struct Case {
    const char* name;
    Target target;
    int count;
  };
  // A script that got no interrupt is given its grace, then SIGTERM.
  const Case cases[] = {
      {"to the group", Target::kGroup, 1},
      {"to the launcher alone", Target::kLauncher, 1},
      {"two in quick succession", Target::kGroup, 2},
      {"two to the launcher alone", Target::kLauncher, 2},
      {"a burst of fifty, into the exit sequence", Target::kGroup, 50},
  };
  std::vector<Interrupted> runs;
  std::vector<int> heldOpen;
  for (const Case& c : cases) {
    (void)c;
    Interrupted run;
    run.where = SceneFor(KAVRO_SIGNALS_REC, GetParam());
    // Standard input is a fifo that the test holds open: the read never ends.
    const std::string fifo = run.where->start / "input";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    heldOpen.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(heldOpen.back(), 0);
    run.where->spec.stdinPath = fifo;
    run.where->spec.Set("KAVRO_SCRIPT_READ", "1");
    run.running = kt::Start(run.where->spec);
    runs.push_back(std::move(run));
  }
  for (auto& run : runs)
    ASSERT_TRUE(WaitUntil([&] { return !run.where->Records("INSTALL").empty(); }, 40));
  kt::SleepSeconds(0.2);  // the script is in its read
  SendInterrupts(runs, cases);
  AwaitEnds(runs, 60);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Interrupted& run = runs[i];
    ExpectEndedByTheInterrupt(run, cases[i].target == Target::kGroup ? 3 : 8);
    EXPECT_TRUE(GroupGone(run.running.pid)) << "the script outlived the launcher";
    close(heldOpen[i]);
  }
}

TEST_P(Interrupts, ManyAtRandomMoments) {
  // Two rounds of launchers side by side, each given one to three interrupts
  // at random moments of its run, to its group or to it alone.
  constexpr int kRounds = 2;
  constexpr int kLaunchers = 12;
  constexpr double kLatest = 12.5;  // a run without interrupt lasts about ten seconds
  // KAVRO_TEST_SEED replays a run: each failure names the seed it had.
  const char* given = getenv("KAVRO_TEST_SEED");
  const unsigned seed = given != nullptr && *given != '\0'
                            ? static_cast<unsigned>(std::stoul(given))
                            : std::random_device{}();
  SCOPED_TRACE("KAVRO_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.005, kLatest);
  std::uniform_int_distribution<int> count(1, 3), coin(0, 1);

  for (int round = 0; round < kRounds; ++round) {
    struct Event {
      double at;
      size_t run;
      Target target;
    };
    std::vector<Interrupted> runs;
    std::vector<Event> events;
    for (int i = 0; i < kLaunchers; ++i) {
      Interrupted run;
      run.where = SceneFor(KAVRO_SIGNALS_REC, GetParam());
      runs.push_back(std::move(run));
      for (int n = count(random); n > 0; --n)
        events.push_back({moment(random), static_cast<size_t>(i),
                          coin(random) != 0 ? Target::kGroup : Target::kLauncher});
    }
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.at < b.at; });
    for (auto& run : runs)
      run.running = kt::Start(run.where->spec);
    for (const Event& e : events) {
      const double wait = runs[e.run].running.started + e.at - kt::Now();
      if (wait > 0)
        kt::SleepSeconds(wait);
      Send(runs[e.run].running.pid, e.target);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      Interrupted& run = runs[i];
      run.result = kt::Finish(run.running, 60);
      SCOPED_TRACE("round " + std::to_string(round) + ", launcher " + std::to_string(i));
      const bool scriptRan = !run.where->Records("INSTALL").empty();
      const bool nothingMade = run.where->Records("tar").empty() && run.result.out.empty();
      // 1 after an interrupt; 0 when the run was over before the first one; the
      // default action of SIGINT when it came before the handler was installed.
      const bool expected = run.result.exitCode == 1 || (run.result.exitCode == 0 && scriptRan) ||
                            (run.result.termSignal == SIGINT && nothingMade);
      EXPECT_TRUE(expected) << "status " << run.result.exitCode << ", signal "
                            << run.result.termSignal << ", after " << run.result.seconds << " s";
      EXPECT_TRUE(run.result.out.empty() || run.result.out == kProgress) << run.result.out;
      EXPECT_EQ(run.result.err, "");
      EXPECT_EQ(run.where->Workspace(), "");
      EXPECT_TRUE(GroupGone(run.running.pid));
    }
  }
}

std::string LocksName(const ::testing::TestParamInfo<Locks>& param) {
  return param.param == Locks::kForced ? "LocksForced" : "LocksSkipped";
}

INSTANTIATE_TEST_SUITE_P(, Interrupts, ::testing::Values(Locks::kSkipped, Locks::kForced),
                         LocksName);

// The launcher's voluntary context switches so far: each time it slept and
// was woken.
long VoluntarySwitches(pid_t pid) {
  const std::string status = kt::ReadFile("/proc/" + std::to_string(pid) + "/status");
  return static_cast<long>(kt::StatusField(status, "voluntary_ctxt_switches"));
}

// While the script runs, nothing wakes the launcher: it sleeps until the
// script ends (or an interrupt comes), and does not look every so often.
TEST(Waits, TheLauncherSleepsWhileTheScriptRuns) {
  kt::Scene scene(KAVRO_SIGNALS_REC);
  // Standard input is a fifo that the test holds open: the script reads
  // until the test lets go of it.
  const std::string fifo = scene.start / "input";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  scene.spec.stdinPath = fifo;
  scene.spec.Set("KAVRO_SCRIPT_READ", "1");
  kt::Running running = kt::Start(scene.spec);
  const bool started = WaitUntil([&] { return !scene.Records("INSTALL").empty(); }, 40);
  long woken = -1;
  if (started) {
    kt::SleepSeconds(0.2);  // the launcher is in its wait
    const long before = VoluntarySwitches(running.pid);
    kt::SleepSeconds(3);
    const long after = VoluntarySwitches(running.pid);
    if (before >= 0 && after >= 0)
      woken = after - before;
  }
  close(held);
  const kt::RunResult r = kt::Finish(running, 60);
  ASSERT_TRUE(started) << "the script never ran";
  ASSERT_GE(woken, 0) << "no voluntary_ctxt_switches in /proc";
  EXPECT_LE(woken, 10) << "woken " << woken << " times in 3 s";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(scene.Workspace(), "");
}

TEST(Sigterm, AtItsDefaultActionDuringTheExtractionEndsTheLauncherAndTheWorkspaceStays) {
  kt::Scene where(KAVRO_SIGNALS_BIG);
  kt::Running running = kt::Start(where.spec);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string workspace = where.Workspace();
        return !workspace.empty() && SizeOf(workspace + "/" + kBigMember) > 0;
      },
      40));
  Send(running.pid, Target::kGroup, SIGTERM);
  const kt::RunResult r = kt::Finish(running, 60);
  EXPECT_EQ(r.termSignal, SIGTERM);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(where.Workspace(), "") << "an at-exit handler ran";
  EXPECT_TRUE(WaitUntil([&] { return GroupGone(running.pid); }, 10)) << "tar outlived the test";
  // The TempDir removes what stayed.
}

// What the recorder finds in /proc/self/status.
std::vector<std::string> SignalState(const std::string& record) {
  std::vector<std::string> state;
  for (const char* key : {"SigBlk", "SigIgn", "SigCgt"}) {
    const auto values = kt::RecordValues(record, key);
    state.push_back(std::string(key) + "=" + (values.empty() ? "(none)" : values.front()));
  }
  return state;
}

TEST(ChildSignalState, TarAndTheScriptStartWithTheStateTheLauncherInherited) {
  struct Case {
    const char* name;
    std::vector<int> ignored, blocked;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {}},
      {"ignored", {SIGINT, SIGPIPE, SIGHUP, SIGUSR2, SIGCHLD}, {}},
      {"blocked", {}, {SIGINT, SIGPIPE, SIGUSR1, SIGTERM, SIGCHLD}},
      {"ignored and blocked", {SIGINT, SIGQUIT}, {SIGPIPE, SIGUSR1}},
  };
  // Each launcher beside the recorder started directly in the same state:
  // what tar and the script must find (a sanitizer's own handlers included).
  std::vector<std::unique_ptr<kt::Scene>> where;
  std::vector<kt::RunSpec> specs;
  for (const Case& c : cases) {
    where.push_back(SceneFor(KAVRO_SIGNALS_REC, Locks::kSkipped));
    where.back()->spec.ignoredSignals = c.ignored;
    where.back()->spec.blockedSignals = c.blocked;
    specs.push_back(where.back()->spec);
    kt::RunSpec control = where.back()->spec;
    control.program = KAVRO_SIGNALS_RECORDER;
    control.argv0 = "control";
    specs.push_back(control);
  }
  const auto results = kt::RunAll(specs);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[2 * i].exitCode, 0) << results[2 * i].err;
    const auto control = where[i]->Records("control");
    const auto tar = where[i]->Records("tar");
    const auto script = where[i]->Records("INSTALL");
    ASSERT_EQ(control.size(), 1u);
    ASSERT_EQ(tar.size(), 1u);
    ASSERT_EQ(script.size(), 1u);
    EXPECT_EQ(SignalState(tar.front()), SignalState(control.front()));
    EXPECT_EQ(SignalState(script.front()), SignalState(control.front()));
    const std::vector<int>& ignored = cases[i].ignored;
    const bool intIgnored = std::find(ignored.begin(), ignored.end(), SIGINT) != ignored.end();
    EXPECT_EQ(kt::HasSignal(tar.front(), "SigIgn", SIGINT), intIgnored);
    EXPECT_EQ(kt::HasSignal(script.front(), "SigIgn", SIGINT), intIgnored);
  }
}

// Failure injection: one of the launcher's own allocations fails, picked out
// by a size that nothing else in the run asks for.
enum class Fault { kWorkspacePath, kScriptPath, kArgumentVector, kArgumentCopy, kLzmaArgument,
                   kChildPath };
const char* const kFaultNames[] = {"WorkspacePath", "ScriptPath",   "ArgumentVector",
                                   "ArgumentCopy",  "LzmaArgument", "ChildPath"};
void PrintTo(Fault fault, std::ostream* out) {
  *out << kFaultNames[static_cast<int>(fault)];
}

// A directory below `base` whose path is exactly `length` characters long.
std::string PathOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t room = length - path.size() - 1;  // after the slash
    // Components of at most 100; none shorter than 1.
    const size_t part = room > 100 ? (room - 100 >= 2 ? 100 : room - 2) : room;
    path += "/" + std::string(part, 'p');
    kt::MakeDirs(path);
  }
  return path;
}

class Allocation : public ::testing::TestWithParam<Fault> {};

TEST_P(Allocation, FailsWithTheMemoryNoticeAndLeavesNothingBehind) {
  const Fault fault = GetParam();
  const std::unique_ptr<kt::Scene> where =
      SceneFor(fault == Fault::kChildPath ? KAVRO_SIGNALS_LONGNAME : KAVRO_SIGNALS_REC,
               Locks::kSkipped);
  kt::RunSpec& spec = where->spec;
  std::string root = where->tmp.path();
  const size_t kTemplateLength = 15;  // "/morvane.XXXXXX"
  std::string call = "calloc", size;
  switch (fault) {
    case Fault::kWorkspacePath:  // malloc(root + "/morvane.XXXXXX" and its NUL)
      root = PathOfLength(root, 317);
      call = "malloc";
      size = std::to_string(root.size() + kTemplateLength + 1);
      break;
    case Fault::kScriptPath:  // calloc(workspace path + "/KavroOndrel/INSTALL" and its NUL, 1)
      root = PathOfLength(root, 311);
      size = std::to_string(root.size() + kTemplateLength + 21) + " 1";
      break;
    case Fault::kArgumentVector:  // calloc(argc + 2, sizeof(char*))
      spec.args.assign(28, "--install_path=x");
      size = std::to_string(1 + spec.args.size() + 2) + " " + std::to_string(sizeof(char*));
      break;
    case Fault::kArgumentCopy:  // calloc(the argument and its NUL, 1)
      spec.args = {"--install_path=" + std::string(345, 'a')};
      size = std::to_string(spec.args[0].size() + 1) + " 1";
      break;
    case Fault::kLzmaArgument:  // calloc("--lzma=", the starting directory and its NUL, 1)
      spec.cwd = PathOfLength(where->start.path(), 365);
      size = std::to_string(spec.cwd.size() + 8) + " 1";
      break;
    case Fault::kChildPath:  // malloc(dir + "/" + name and its NUL), on every try
      root = PathOfLength(root, 180);
      call = "malloc";
      size = std::to_string(root.size() + kTemplateLength + strlen("/KavroOndrel") +
                            strlen(KAVRO_SIGNALS_LONG_ENTRY) + 2);
      spec.Set("KAVRO_FAULT_TIMES", "0");
      break;
  }
  spec.Set("TMPDIR", root);
  spec.preload = KAVRO_SHIM_FAULT;
  const std::string program = spec.program;
  spec.Set("KAVRO_FAULT_EXE", program.substr(program.rfind('/') + 1));
  spec.Set("KAVRO_FAULT_CALL", call);
  spec.Set("KAVRO_FAULT_SIZE", size);

  const kt::RunResult r = kt::Run(spec);
  const bool scriptRan = !where->Records("INSTALL").empty();
  if (fault == Fault::kChildPath) {
    // The run itself went well; the entry whose child path can't be made
    // stays, and so do the directories above it. One notice for each try.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(scriptRan);
    EXPECT_EQ(r.out, kProgress);
    ASSERT_FALSE(r.err.empty());
    std::string notices;
    while (notices.size() < r.err.size())
      notices += kMemoryNotice;
    EXPECT_EQ(r.err, notices);
    const auto names = kt::Workspaces(root);
    ASSERT_EQ(names.size(), 1u);
    const std::string ws = names.front();
    EXPECT_EQ(kt::ListTree(root),
              (std::vector<std::string>{ws, ws + "/KavroOndrel",
                                        ws + "/KavroOndrel/" + KAVRO_SIGNALS_LONG_ENTRY}));
    return;
  }
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, kMemoryNotice);
  EXPECT_EQ(r.out, fault == Fault::kWorkspacePath ? "" : kProgress);
  EXPECT_FALSE(scriptRan);
  EXPECT_EQ(kt::ListTree(root), std::vector<std::string>{});
}

std::string FaultName(const ::testing::TestParamInfo<Fault>& param) {
  return kFaultNames[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(, Allocation,
                         ::testing::Values(Fault::kWorkspacePath, Fault::kScriptPath,
                                           Fault::kArgumentVector, Fault::kArgumentCopy,
                                           Fault::kLzmaArgument, Fault::kChildPath),
                         FaultName);

}  // namespace
