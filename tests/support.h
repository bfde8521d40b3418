// Running the real installer binaries as a user would, and small file helpers.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kt {

struct RunSpec {
  std::string program;                 // the installer (or any program)
  std::vector<std::string> args;       // argv[1] onwards; argv[0] is `program`
  std::string argv0;                   // argv[0] when not empty
  std::vector<std::pair<std::string, std::string>> setEnv;  // on top of the test's environment
  std::vector<std::string> unsetEnv;
  std::string cwd;                     // empty: the test's own
  std::string stdinPath = "/dev/null";
  // Extra descriptors left open in the program (each on /dev/null).
  std::vector<int> extraFds;
  std::vector<int> closedFds;          // closed at the start: 0, 1 or 2, say
  rlim_t nofileSoft = 0;               // 0: unchanged
  uid_t uid = static_cast<uid_t>(-1);  // run as this user (needs root)
  std::vector<int> ignoredSignals;     // started with these ignored
  std::vector<int> blockedSignals;     // started with these blocked
  std::string preload;                 // LD_PRELOAD, a sanitizer runtime let behind it
  bool ownProcessGroup = true;         // so that a test can signal the group as a terminal would

  /// Sets `name` for the run, in place of any value given before.
  void Set(const std::string& name, const std::string& value);
  /// Leaves `name` out of the run's environment.
  void Unset(const std::string& name);
};

struct RunResult {
  int exitCode = -1;    // when it exited
  int termSignal = 0;   // when a signal ended it
  std::string out;      // standard output (a file)
  std::string err;      // standard error (a file)
  double seconds = 0;
};

struct Running {
  pid_t pid = -1;
  std::string outPath, errPath;
  double started = 0;
};

/// Starts the program with standard output and error on fresh files.
Running Start(const RunSpec& spec);
/// Waits (up to `timeoutSeconds`, then SIGKILL to its group) and collects.
RunResult Finish(Running& running, double timeoutSeconds = 120);
RunResult Run(const RunSpec& spec, double timeoutSeconds = 120);
/// Runs many at once (the tar child sleeps ten seconds in each).
std::vector<RunResult> RunAll(const std::vector<RunSpec>& specs, double timeoutSeconds = 120);

double Now();
void SleepSeconds(double seconds);

/// A fresh directory under the build's scratch area, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// One run's surroundings: a temporary root (TMPDIR), a starting directory
/// (the working directory) and a directory for the recorder's records
/// (KAVRO_RECORD), with the recording tar first on PATH and none of the
/// recorder's other settings inherited. `spec` runs `program` in them.
struct Scene {
  explicit Scene(const std::string& program);
  TempDir tmp, start, records;
  RunSpec spec;

  /// The workspace left under the temporary root, or "" when there is none.
  std::string Workspace() const;
  /// The records of the programs named `name` ("tar" or "INSTALL").
  std::vector<std::string> Records(const std::string& name) const;
};

/// A table test's runs: one scene per case, side by side.
struct SceneRuns {
  std::vector<std::unique_ptr<Scene>> scenes;
  std::vector<RunResult> results;
};

/// Makes a scene for each case, has `setUp(c, scene)` name its program and
/// complete its spec, then runs them all at once (RunAll). The scenes and
/// results come in the cases' order.
template <typename Cases, typename SetUp>
SceneRuns RunScenes(const Cases& cases, SetUp setUp) {
  SceneRuns runs;
  std::vector<RunSpec> specs;
  for (const auto& c : cases) {
    runs.scenes.push_back(std::make_unique<Scene>(""));
    setUp(c, *runs.scenes.back());
    specs.push_back(runs.scenes.back()->spec);
  }
  runs.results = RunAll(specs);
  return runs;
}

std::string ReadFile(const std::string& path);
bool Contains(const std::string& text, const std::string& part);
/// The number after "name:" in the text of a /proc/PID/status file, or -1
/// when the field isn't there.
long long StatusField(const std::string& status, const std::string& name);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
void MakeDirs(const std::string& path, mode_t mode = 0755);
bool Exists(const std::string& path);  // lstat
/// The path with every link resolved, or `path` itself when it can't be.
std::string RealPath(const std::string& path);
/// Whether `fd` is an open descriptor of this process.
bool IsOpen(int fd);
/// Names in `dir` that begin with "morvane." (workspaces left behind).
std::vector<std::string> Workspaces(const std::string& dir);
/// Every entry below `dir`, relative, sorted ("a", "a/b", ...).
std::vector<std::string> ListTree(const std::string& dir);
/// The records that kavro_recorder wrote into `dir` for programs named `name`.
std::vector<std::string> Records(const std::string& dir, const std::string& name);
/// The values of `key=` lines of a record, in order.
std::vector<std::string> RecordValues(const std::string& record, const std::string& key);
/// Whether the record's signal set `key` ("SigBlk", "SigIgn" or "SigCgt")
/// holds `signo`.
bool HasSignal(const std::string& record, const std::string& key, int signo);

/// The highest open-files limit a run can be given: the kernel's own ceiling
/// when this process may raise its hard limit, else the hard limit.
rlim_t HighestNofileLimit();

/// The uid of an unprivileged user who can reach the build tree, or -1 when
/// the tests don't run as root or that user can't reach it.
uid_t UnprivilegedUid();

}  // namespace kt
