// kavro-sweep-bench RUNS: the cost of CloseDescriptorsExcept in a freshly
// forked child, at a soft limit of 1024 (a common default), at the current
// soft limit, at the hard limit and, where the process may raise it, at the
// system's ceiling. One line per distinct limit:
//   LIMIT MEDIAN_MS MAX_MS
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "launcher/descriptors.h"

namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The children report through shared memory: no descriptor survives them.
double* g_Elapsed = nullptr;

bool Measure(rlim_t soft, int runs) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = soft;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const pid_t pid = fork();
    if (pid < 0)
      return false;
    if (pid == 0) {
      const int32_t keep[3] = {0, 1, 2};
      const double start = Now();
      CloseDescriptorsExcept(keep, 3);
      *g_Elapsed = (Now() - start) * 1e3;
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ms.push_back(*g_Elapsed);
  }
  std::sort(ms.begin(), ms.end());
  printf("%llu %.4f %.4f\n", static_cast<unsigned long long>(soft), ms[ms.size() / 2], ms.back());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 21;
  void* shared = mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED || runs < 1)
    return 2;
  g_Elapsed = static_cast<double*>(shared);

  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t soft = limit.rlim_cur;
  const rlim_t hard = limit.rlim_max;
  if (soft != 1024 && hard >= 1024)
    Measure(1024, runs);
  Measure(soft, runs);
  if (hard != soft)
    Measure(hard, runs);

  // The ceiling a privileged caller could give, read from the system.
  rlim_t ceiling = 0;
  if (FILE* f = fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long long value = 0;
    if (fscanf(f, "%llu", &value) == 1)
      ceiling = static_cast<rlim_t>(value);
    fclose(f);
  }
  if (ceiling > hard) {
    limit.rlim_cur = limit.rlim_max = ceiling;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
      Measure(ceiling, runs);
  }
  return 0;
}
