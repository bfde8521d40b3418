#include "launcher/descriptors.h"

#include <dirent.h>
#include <search.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cstdlib>

namespace {

constexpr uint32_t kFallbackLimit = 1024;
// Numbers below this are swept one close at a time; beyond it the open
// descriptors are closed in bulk, so a huge limit never turns into a hang.
constexpr uint32_t kSweepBound = 1024;
// Last resort when the platform can't close in bulk or list descriptors.
constexpr uint32_t kLastResortBound = 65536;

bool IsKept(int32_t fd, const int32_t* keep, uint32_t count) {
  size_t entries = count;
  return lfind(&fd, keep, &entries, sizeof(int32_t), CompareDescriptors) != nullptr;
}

// Closes [low, high] in one call where the platform allows it; high is
// INT32_MAX for "all from low up".
bool CloseRangeAtOnce(uint32_t low, uint32_t high) {
#if defined(__linux__) && defined(SYS_close_range)
  return syscall(SYS_close_range, low, high, 0) == 0;
#elif defined(__sun) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || \
    defined(__DragonFly__)
  if (high != INT32_MAX)
    return false;
  closefrom(static_cast<int>(low));
  return true;
#else
  (void)low;
  (void)high;
  return false;
#endif
}

// Closes the open descriptors from `low` up, listed in the process's own fd
// directory; false when there is none.
bool CloseListedFrom(uint32_t low, const int32_t* keep, uint32_t count) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    dir = opendir("/dev/fd");
  if (dir == nullptr)
    return false;
  const int own = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0 || fd == own)
      continue;
    if (static_cast<unsigned long>(fd) >= low && !IsKept(static_cast<int32_t>(fd), keep, count))
      close(static_cast<int>(fd));
  }
  closedir(dir);
  return true;
}

// Every open descriptor from `low` up that is not kept.
void CloseFrom(uint32_t low, const int32_t* keep, uint32_t count) {
  // Bulk-close the gaps between the kept numbers at or above `low`.
  uint32_t from = low;
  bool bulk = true;
  while (bulk) {
    uint32_t next = UINT32_MAX;  // the smallest kept number >= from
    for (uint32_t i = 0; i < count; ++i)
      if (keep[i] >= 0 && static_cast<uint32_t>(keep[i]) >= from &&
          static_cast<uint32_t>(keep[i]) < next)
        next = static_cast<uint32_t>(keep[i]);
    if (next > from && !CloseRangeAtOnce(from, next == UINT32_MAX ? INT32_MAX : next - 1))
      bulk = false;
    else if (next == UINT32_MAX)
      return;
    else
      from = next + 1;
  }
  if (CloseListedFrom(low, keep, count))
    return;
  for (uint32_t fd = low; fd < kLastResortBound; ++fd)
    if (!IsKept(static_cast<int32_t>(fd), keep, count))
      close(static_cast<int>(fd));
}

}  // namespace

int CompareDescriptors(const void* a, const void* b) {
  const uint32_t x = static_cast<uint32_t>(*static_cast<const int32_t*>(a));
  const uint32_t y = static_cast<uint32_t>(*static_cast<const int32_t*>(b));
  return static_cast<int32_t>(x - y);
}

void CloseDescriptorsExcept(const int32_t* keep, uint32_t count) {
  uint32_t softLimit = kFallbackLimit;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    softLimit = limit.rlim_cur > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit.rlim_cur);

  const uint32_t sweepEnd = softLimit < kSweepBound ? softLimit : kSweepBound;
  for (uint32_t fd = 0; fd < sweepEnd; ++fd)
    if (!IsKept(static_cast<int32_t>(fd), keep, count))
      close(static_cast<int>(fd));

  // A descriptor at or above the soft limit (opened before it was lowered)
  // must not reach the program either.
  CloseFrom(sweepEnd, keep, count);
}
