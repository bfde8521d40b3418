#include "tests/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace kt {
namespace {

std::string ScratchRoot() {
  const char* root = getenv("KAVRO_TEST_SCRATCH");
  return root != nullptr && *root != '\0' ? root : KAVRO_TEST_SCRATCH;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

void ListInto(const std::string& base, const std::string& rel, std::vector<std::string>& out) {
  DIR* dir = opendir((base + "/" + rel).c_str());
  if (dir == nullptr)
    return;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    const std::string name = rel.empty() ? e->d_name : rel + "/" + e->d_name;
    out.push_back(name);
    struct stat st;
    if (lstat((base + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      ListInto(base, name, out);
  }
  closedir(dir);
}

void RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (struct dirent* e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          names.push_back(e->d_name);
      closedir(dir);
      for (const auto& n : names)
        RemoveAll(path + "/" + n);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// In the child, before exec: only 0, 1, 2 and the requested extras stay open.
void CloseInherited(const std::vector<int>& keep) {
  for (int fd = 3; fd < 4096; ++fd)
    if (std::find(keep.begin(), keep.end(), fd) == keep.end())
      close(fd);
}

}  // namespace

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void SleepSeconds(double seconds) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

TempDir::TempDir() {
  MakeDirs(ScratchRoot(), 0755);
  std::string templ = ScratchRoot() + "/t.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr)
    Fail("mkdtemp " + templ);
  chmod(templ.c_str(), 0755);  // an unprivileged run must reach what lies below
  path_ = templ;
}

TempDir::~TempDir() {
  RemoveAll(path_);
}

// The variables of unsetEnv go first, those of setEnv after them.
void RunSpec::Set(const std::string& name, const std::string& value) {
  Unset(name);
  setEnv.push_back({name, value});
}

void RunSpec::Unset(const std::string& name) {
  setEnv.erase(std::remove_if(setEnv.begin(), setEnv.end(),
                              [&](const auto& entry) { return entry.first == name; }),
               setEnv.end());
  unsetEnv.push_back(name);
}

Scene::Scene(const std::string& program) {
  spec.program = program;
  spec.cwd = start.path();
  const char* path = getenv("PATH");
  const std::string searched = path != nullptr ? path : "/usr/bin:/bin";
  spec.setEnv = {{"TMPDIR", tmp.path()},
                 {"KAVRO_RECORD", records.path()},
                 {"PATH", std::string(KAVRO_FAKEBIN) + ":" + searched}};
  spec.unsetEnv = {"KAVRO_TAR_EXIT", "KAVRO_SCRIPT_EXIT", "KAVRO_SCRIPT_SIGNAL",
                   "KAVRO_SCRIPT_READ"};
}

std::string Scene::Workspace() const {
  const std::vector<std::string> names = Workspaces(tmp.path());
  return names.empty() ? "" : tmp / names.front();
}

std::vector<std::string> Scene::Records(const std::string& name) const {
  return kt::Records(records.path(), name);
}

Running Start(const RunSpec& spec) {
  static int serial = 0;
  Running running;
  const std::string stem =
      ScratchRoot() + "/run." + std::to_string(getpid()) + "." + std::to_string(++serial);
  running.outPath = stem + ".out";
  running.errPath = stem + ".err";
  MakeDirs(ScratchRoot(), 0755);

  std::vector<std::string> argvStore;
  argvStore.push_back(spec.argv0.empty() ? spec.program : spec.argv0);
  argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  running.started = Now();
  const pid_t pid = fork();
  if (pid < 0)
    Fail("fork");
  if (pid == 0) {
    if (spec.ownProcessGroup)
      setpgid(0, 0);
    for (const auto& name : spec.unsetEnv)
      unsetenv(name.c_str());
    for (const auto& [name, value] : spec.setEnv)
      setenv(name.c_str(), value.c_str(), 1);
    if (!spec.preload.empty()) {
      setenv("LD_PRELOAD", spec.preload.c_str(), 1);
      // A sanitizer runtime wants to come first; the preload goes before it.
      const char* options = getenv("ASAN_OPTIONS");
      const std::string asan = options != nullptr && *options != '\0'
                                   ? std::string(options) + ":verify_asan_link_order=0"
                                   : "verify_asan_link_order=0";
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    const int in = open(spec.stdinPath.c_str(), O_RDONLY);
    const int out = open(running.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = open(running.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0)
      _exit(126);
    fchmod(out, 0666);
    fchmod(err, 0666);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd : spec.extraFds) {
      const int extra = open("/dev/null", O_RDONLY);
      if (extra != fd) {
        dup2(extra, fd);
        close(extra);
      }
    }
    CloseInherited(spec.extraFds);
    for (int fd : spec.closedFds)
      close(fd);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0)
      _exit(125);
    if (spec.nofileSoft != 0) {
      struct rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = spec.nofileSoft;
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < spec.nofileSoft)
        limit.rlim_max = spec.nofileSoft;  // raising the hard limit needs root
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(124);
    }
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP)
        signal(sig, SIG_DFL);
    for (int sig : spec.ignoredSignals)
      signal(sig, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : spec.blockedSignals)
      sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (spec.uid != static_cast<uid_t>(-1)) {
      const struct passwd* pw = getpwuid(spec.uid);
      const gid_t gid = pw != nullptr ? pw->pw_gid : spec.uid;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(spec.uid) != 0)
        _exit(123);
    }
    execv(spec.program.c_str(), argv.data());
    _exit(127);
  }
  running.pid = pid;
  return running;
}

RunResult Finish(Running& running, double timeoutSeconds) {
  RunResult result;
  int status = 0;
  const double deadline = running.started + timeoutSeconds;
  for (;;) {
    const pid_t r = waitpid(running.pid, &status, WNOHANG);
    if (r == running.pid)
      break;
    if (r < 0 && errno != EINTR)
      Fail("waitpid");
    if (Now() > deadline) {
      kill(-running.pid, SIGKILL);
      kill(running.pid, SIGKILL);
      waitpid(running.pid, &status, 0);
      result.err = "(killed after the test's timeout)\n";
      break;
    }
    SleepSeconds(0.01);
  }
  result.seconds = Now() - running.started;
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.termSignal = WTERMSIG(status);
  result.out = ReadFile(running.outPath);
  result.err += ReadFile(running.errPath);
  unlink(running.outPath.c_str());
  unlink(running.errPath.c_str());
  return result;
}

RunResult Run(const RunSpec& spec, double timeoutSeconds) {
  Running running = Start(spec);
  return Finish(running, timeoutSeconds);
}

std::vector<RunResult> RunAll(const std::vector<RunSpec>& specs, double timeoutSeconds) {
  std::vector<Running> running;
  for (const auto& spec : specs)
    running.push_back(Start(spec));
  std::vector<RunResult> results;
  for (auto& r : running)
    results.push_back(Finish(r, timeoutSeconds));
  return results;
}

// Plain reads: a file of /proc whose process ends meanwhile fails the read
// with ESRCH, which a stream would throw as an exception.
std::string ReadFile(const std::string& path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
      content.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  close(fd);
  return content;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

long long StatusField(const std::string& status, const std::string& name) {
  const std::string key = "\n" + name + ":";
  const size_t at = status.find(key);
  if (at == std::string::npos)
    return -1;
  return strtoll(status.c_str() + at + key.size(), nullptr, 10);
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
      Fail("write " + path);
  }
  chmod(path.c_str(), mode);
}

void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/')
      mkdir(path.substr(0, i).c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  const std::string out = real != nullptr ? real : path;
  free(real);
  return out;
}

bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

std::vector<std::string> Workspaces(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strncmp(e->d_name, "morvane.", 8) == 0)
        found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  ListInto(dir, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Records(const std::string& dir, const std::string& name) {
  std::vector<std::string> records;
  for (const auto& entry : ListTree(dir))
    if (entry.rfind(name + ".", 0) == 0)
      records.push_back(ReadFile(dir + "/" + entry));
  return records;
}

std::vector<std::string> RecordValues(const std::string& record, const std::string& key) {
  std::vector<std::string> values;
  size_t pos = 0;
  while (pos < record.size()) {
    size_t end = record.find('\n', pos);
    if (end == std::string::npos)
      end = record.size();
    const std::string line = record.substr(pos, end - pos);
    if (line.rfind(key + "=", 0) == 0) {
      std::string value;
      for (size_t i = key.size() + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          value += line[i] == 'n' ? '\n' : line[i];
        } else {
          value += line[i];
        }
      }
      values.push_back(value);
    }
    pos = end + 1;
  }
  return values;
}

bool HasSignal(const std::string& record, const std::string& key, int signo) {
  const std::vector<std::string> values = RecordValues(record, key);
  return !values.empty() && ((std::stoull(values.front(), nullptr, 16) >> (signo - 1)) & 1) != 0;
}

rlim_t HighestNofileLimit() {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::string nrOpen = ReadFile("/proc/sys/fs/nr_open");
  if (nrOpen.empty())
    return limit.rlim_max;
  const rlim_t ceiling = static_cast<rlim_t>(std::stoull(nrOpen));
  // Tried in a child, which may raise it for good.
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit raised = {ceiling, ceiling};
    _exit(setrlimit(RLIMIT_NOFILE, &raised) == 0 ? 0 : 1);
  }
  int status = 1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ceiling : limit.rlim_max;
}

// Whether `uid` can reach the build tree: the test binary (the fixture
// installers lie beside it) and the scratch area. A tree under a private home
// directory (/root is 0700) is out of its reach.
static bool CanReachTheBuild(uid_t uid, gid_t gid) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return false;
  self[n] = '\0';
  const std::string scratch = ScratchRoot();
  const pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(1);
    _exit(access(self, X_OK) == 0 && access(scratch.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uid_t UnprivilegedUid() {
  static const uid_t uid = [] {
    if (geteuid() != 0)
      return static_cast<uid_t>(-1);
    const struct passwd* pw = getpwnam("nobody");
    const uid_t nobody = pw != nullptr ? pw->pw_uid : 65534;
    const gid_t group = pw != nullptr ? pw->pw_gid : 65534;
    MakeDirs(ScratchRoot(), 0755);
    return CanReachTheBuild(nobody, group) ? nobody : static_cast<uid_t>(-1);
  }();
  return uid;
}

}  // namespace kt
