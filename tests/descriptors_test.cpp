// CloseDescriptorsExcept and its comparator, run in forked children of the
// test: at every kind of open-files limit, including ones no kernel grants,
// and without the platform's ways to close in bulk.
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
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#if defined(__linux__) && __has_include(<linux/seccomp.h>) && defined(SYS_close_range)
#include <linux/filter.h>
#include <linux/seccomp.h>
#define KAVRO_HAVE_SECCOMP 1
#endif

#include "launcher/descriptors.h"
#include "tests/support.h"

// The test binary is linked with --wrap=getrlimit and --wrap=getrlimit64
// (tests/pipeline.cmake; a 32-bit build with 64-bit file offsets reads the
// limit through the latter): the launcher code in it reads the open-files
// limit through these, which hand out a limit no kernel grants
// (RLIM_INFINITY, say) while g_FakeNofile is on and the real one otherwise.
namespace {
bool g_FakeNofile = false;
rlim_t g_FakeNofileSoft = 0;
}  // namespace

extern "C" int __wrap_getrlimit(int resource, struct rlimit* limit) {
  if (g_FakeNofile && resource == RLIMIT_NOFILE) {
    limit->rlim_cur = g_FakeNofileSoft;
    limit->rlim_max = RLIM_INFINITY;
    return 0;
  }
  return prlimit(0, static_cast<__rlimit_resource>(resource), nullptr, limit);
}

extern "C" int __wrap_getrlimit64(int resource, struct rlimit64* limit) {
  if (g_FakeNofile && resource == RLIMIT_NOFILE) {
    limit->rlim_cur = g_FakeNofileSoft;
    limit->rlim_max = RLIM64_INFINITY;
    return 0;
  }
  return prlimit64(0, static_cast<__rlimit_resource>(resource), nullptr, limit);
}

namespace {

// Below this the routine closes number by number; above it, in bulk.
constexpr int kSweepBound = 1024;

// Runs `body` in a forked child, which reports on a descriptor that it
// keeps; an empty report means all went well.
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
    if (kt::IsOpen(fd))
      failures += " " + std::to_string(fd) + " still open;";
  for (int fd : kept)
    if (!kt::IsOpen(fd))
      failures += " " + std::to_string(fd) + " closed though kept;";
  return failures;
}

double CpuSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Descriptors are placed from the limit the tests can reach: a user whose
// hard limit is a few thousand gets them as high as one whose limit is a
// million, with room above the one-by-one sweep in either case.
rlim_t ReachableLimit(rlim_t cap) {
  return std::min(kt::HighestNofileLimit(), cap);
}
bool RoomAboveTheSweep(rlim_t limit) {
  return limit >= static_cast<rlim_t>(2 * kSweepBound + 8);
}

TEST(CloseDescriptors, ReturnsAtOnceAtTheHighestSoftLimit) {
  // Descriptors up to a million: a table for more would take gigabytes.
  const rlim_t highest = kt::HighestNofileLimit();
  const rlim_t reach = ReachableLimit(1 << 20);
  if (!RoomAboveTheSweep(reach))
    GTEST_SKIP() << "the hard open-files limit leaves no room above " << kSweepBound;
  const std::string report = InChild([highest, reach](int& out) -> std::string {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = highest;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return "can't raise the limit";
    const int top = static_cast<int>(reach - 1);
    const std::vector<int> fds = {3, kSweepBound - 1, kSweepBound, (kSweepBound + top) / 2, top};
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
    // Within a few sweep bounds the two cost much the same, and only the
    // bound on the time itself says something.
    const double sweepStart = CpuSeconds();
    for (int fd = 3; fd < top - 1; ++fd)
      close(fd);
    const double sweep = CpuSeconds() - sweepStart;
    const bool farAbove = top >= 64 * kSweepBound;
    if (spent > 0.02 || (farAbove && spent * 4 > sweep))
      failure += " took " + std::to_string(spent) + " s of CPU at a limit of " +
                 std::to_string(limit.rlim_cur) + ", a close per number " +
                 std::to_string(sweep) + " s";
    return failure;
  });
  EXPECT_EQ(report, "");
}

TEST(CloseDescriptors, ClosesDescriptorsAtAndAboveALoweredSoftLimit) {
  const std::string report = InChild([](int& out) -> std::string {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Beyond the one-by-one sweep where the hard limit leaves room for it.
    const int high = static_cast<int>(std::min<rlim_t>(2 * kSweepBound, limit.rlim_max - 1));
    const std::vector<int> fds = {3, 40, 63, 64, 300, high};
    std::string failure = Prepare(out, 100, fds);
    if (!failure.empty())
      return failure;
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
  // The last resort closes up to 65536: the limit stays below that.
  const rlim_t reach = ReachableLimit(60001);
  if (!RoomAboveTheSweep(reach))
    GTEST_SKIP() << "the hard open-files limit leaves no room above " << kSweepBound;
  for (bool refuseOpen : {false, true}) {
    SCOPED_TRACE(refuseOpen ? "no close_range, no listing" : "no close_range");
    const std::string report = InChild([refuseOpen, reach](int& out) -> std::string {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = reach;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "can't set the limit";
      const int top = static_cast<int>(reach - 1);
      const int reportAt = top / 2;
      const std::vector<int> fds = {3, kSweepBound, (reportAt + top) / 2, top};
      std::string failure = Prepare(out, reportAt, fds);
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

// Bits of the sweep child's exit status.
constexpr int kLowStillOpen = 1;
constexpr int kAtBoundStillOpen = 2;
constexpr int kHighStillOpen = 4;
constexpr int kKeptClosed = 8;
constexpr int kSetUpFailed = 64;

// In a forked child: descriptors 5, 1024 and 1500 open, the limit faked as
// `soft`, then the sweep; the status says what stayed open.
[[noreturn]] void SweepChild(rlim_t soft) {
  struct rlimit real;
  if (prlimit(0, RLIMIT_NOFILE, nullptr, &real) != 0)
    _exit(kSetUpFailed);
  real.rlim_cur = real.rlim_max;
  setrlimit(RLIMIT_NOFILE, &real);
  const int null = open("/dev/null", O_RDONLY);
  if (null < 0 || dup2(null, 5) != 5 || dup2(null, 1024) != 1024 || dup2(null, 1500) != 1500)
    _exit(kSetUpFailed);
  if (null != 5)
    close(null);
  const bool keptOpen[3] = {kt::IsOpen(0), kt::IsOpen(1), kt::IsOpen(2)};

  g_FakeNofileSoft = soft;
  g_FakeNofile = true;
  // The launcher code calls what this calls: the fake must be seen here too.
  struct rlimit seen;
  if (getrlimit(RLIMIT_NOFILE, &seen) != 0 || seen.rlim_cur != soft)
    _exit(kSetUpFailed);
  const int32_t keep[3] = {0, 1, 2};
  CloseDescriptorsExcept(keep, 3);

  int status = 0;
  if (kt::IsOpen(5))
    status |= kLowStillOpen;
  if (kt::IsOpen(1024))
    status |= kAtBoundStillOpen;
  if (kt::IsOpen(1500))
    status |= kHighStillOpen;
  for (int fd = 0; fd < 3; ++fd)
    if (keptOpen[fd] && !kt::IsOpen(fd))
      status |= kKeptClosed;
  _exit(status);
}

// A soft limit at or above 2^31 is negative as an int32, and one above
// UINT32_MAX (RLIM_INFINITY on a 64-bit build) loses its high half; on a
// 32-bit build RLIM_INFINITY is all ones. Every such limit must still
// close what is open, above 1024 too, and not sweep for minutes.
TEST(CloseDescriptors, ClosesAllAndReturnsAtALimitBeyondInt32) {
  struct rlimit real;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &real), 0);
  if (real.rlim_max != RLIM_INFINITY && real.rlim_max <= 1500)
    GTEST_SKIP() << "the hard open-files limit leaves no room for descriptor 1500";

  std::vector<rlim_t> limits = {RLIM_INFINITY, static_cast<rlim_t>(0x80000000U)};
  if (sizeof(rlim_t) > sizeof(uint32_t)) {
    // All ones in 32 bits; 2^32 + 2 is 2 in its low half, 2^32 + 1500 is 1500.
    limits.push_back(static_cast<rlim_t>(UINT32_MAX));
    limits.push_back(static_cast<rlim_t>(UINT32_MAX) + 3);
    limits.push_back(static_cast<rlim_t>(UINT32_MAX) + 1501);
  }
  // One child per limit, side by side: a sweep that runs on is stopped at
  // the deadline.
  std::vector<pid_t> children;
  for (const rlim_t soft : limits) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
      SweepChild(soft);
    children.push_back(child);
  }
  const double deadline = kt::Now() + 10;
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE("soft limit " + std::to_string(limits[i]));
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(children[i], &status, WNOHANG)) == 0 && kt::Now() < deadline)
      kt::SleepSeconds(0.01);
    if (waited == 0) {
      kill(children[i], SIGKILL);
      waitpid(children[i], &status, 0);
      ADD_FAILURE() << "the sweep did not return within 10 seconds";
      continue;
    }
    if (!WIFEXITED(status) || (WEXITSTATUS(status) & kSetUpFailed) != 0) {
      ADD_FAILURE() << "the child failed to set up or did not exit (status " << status << ")";
      continue;
    }
    const int bits = WEXITSTATUS(status);
    EXPECT_EQ(bits & kLowStillOpen, 0) << "descriptor 5 stayed open";
    EXPECT_EQ(bits & kAtBoundStillOpen, 0) << "descriptor 1024 stayed open";
    EXPECT_EQ(bits & kHighStillOpen, 0) << "descriptor 1500 stayed open";
    EXPECT_EQ(bits & kKeptClosed, 0) << "a descriptor of the keep list was closed";
  }
}

// The difference wraps around in 32 bits: nonzero for every unequal pair,
// even where it does not fit an int32.
TEST(CompareDescriptors, WrapsIn32Bits) {
  struct Case {
    int32_t a, b, difference;
  };
  const Case cases[] = {
      {INT32_MIN, 1, INT32_MAX},
      {1, INT32_MIN, INT32_MIN + 1},
      {0, INT32_MIN, INT32_MIN},
      {INT32_MAX, -1, INT32_MIN},
      {-1, INT32_MAX, INT32_MIN},
      {INT32_MIN, INT32_MAX, 1},
      {INT32_MIN, INT32_MIN, 0},
      {-1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(CompareDescriptors(&c.a, &c.b), c.difference);
  }
}

}  // namespace
