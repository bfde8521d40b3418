// Sizes and counts whose width is fixed at 32 or 64 bits whatever the word
// size: the places where a truncation or a sign change would pass unseen on
// one of the two builds. The whole suite runs in both; these cases are the
// ones whose values straddle 32 bits.
#include <gtest/gtest.h>
#include <lzma.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "launcher/descriptors.h"
#include "tests/support.h"

// The test binary is linked with --wrap=getrlimit and --wrap=getrlimit64
// (tests/wordsize.cmake; a 32-bit build with 64-bit file offsets reads the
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

// 100,000 bytes of text that compresses well: three full output blocks and a
// short fourth.
std::string SampleText() {
  std::string text;
  for (size_t i = 0; text.size() < 100000; ++i)
    text += "line " + std::to_string(i % 977) + " of the sample text\n";
  text.resize(100000);
  return text;
}

// An LZMA-alone stream of `text` from liblzma's encoder: no declared size,
// ending with the end marker.
std::string Encode(const std::string& text) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.dict_size = 1 << 16;
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&strm, &options) != LZMA_OK)
    return "";
  std::string out(text.size() + 1024, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(text.data());
  strm.avail_in = text.size();
  strm.next_out = reinterpret_cast<uint8_t*>(&out[0]);
  strm.avail_out = out.size();
  lzma_ret ret;
  while ((ret = lzma_code(&strm, LZMA_FINISH)) == LZMA_OK) {
  }
  out.resize(ret == LZMA_STREAM_END ? out.size() - strm.avail_out : 0);
  lzma_end(&strm);
  return out;
}

// The stream with bytes 5 to 12 of its header declaring `size`.
std::string WithDeclaredSize(std::string stream, uint64_t size) {
  for (int k = 0; k < 8; ++k)
    stream[static_cast<size_t>(5 + k)] = static_cast<char>((size >> (8 * k)) & 0xFF);
  return stream;
}

struct Decoded {
  int result = -1;
  std::string messages;
  std::string written;
};

// Decodes `size` bytes at `data` into a file and reads back what was written.
Decoded DecodeToFile(const std::string& data, int32_t size) {
  kt::TempDir dir;
  const std::string path = dir / "out";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GT(fd, 0);
  char messages[800] = "";
  Decoded decoded;
  decoded.result =
      LZMADecodeData(reinterpret_cast<const unsigned char*>(data.data()), size, messages, fd);
  close(fd);
  decoded.messages = messages;
  decoded.written = kt::ReadFile(path);
  return decoded;
}

// Declared sizes above 4 GiB that the stream, ending with its end marker,
// never reaches: 0x1_0000_0010 leaves 16 bytes when the high half is lost;
// 2^32 plus the text's length leaves a low half of 0 once the text is out,
// which passes for the end when only that half is looked at.
TEST(Wordsize, SizeAbove4GiBIsDeclaredAndNotReached) {
  const std::string text = SampleText();
  const std::string encoded = Encode(text);
  ASSERT_GT(encoded.size(), 13u);
  for (const uint64_t declared : {0x100000010ULL, 0x100000000ULL + text.size()}) {
    SCOPED_TRACE("declared " + std::to_string(declared));
    const std::string stream = WithDeclaredSize(encoded, declared);
    const Decoded d = DecodeToFile(stream, static_cast<int32_t>(stream.size()));
    // Everything up to the end marker is written; short of the declared
    // size, the call fails without a text.
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.written.size(), text.size());
    EXPECT_TRUE(d.written == text);
  }
}

// The difference wraps around in 32 bits: nonzero for every unequal pair,
// even where it does not fit an int32.
TEST(Wordsize, CompareDescriptorsWrapsIn32Bits) {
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

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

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
  const bool keptOpen[3] = {IsOpen(0), IsOpen(1), IsOpen(2)};

  g_FakeNofileSoft = soft;
  g_FakeNofile = true;
  // The launcher code calls what this calls: the fake must be seen here too.
  struct rlimit seen;
  if (getrlimit(RLIMIT_NOFILE, &seen) != 0 || seen.rlim_cur != soft)
    _exit(kSetUpFailed);
  const int32_t keep[3] = {0, 1, 2};
  CloseDescriptorsExcept(keep, 3);

  int status = 0;
  if (IsOpen(5))
    status |= kLowStillOpen;
  if (IsOpen(1024))
    status |= kAtBoundStillOpen;
  if (IsOpen(1500))
    status |= kHighStillOpen;
  for (int fd = 0; fd < 3; ++fd)
    if (keptOpen[fd] && !IsOpen(fd))
      status |= kKeptClosed;
  _exit(status);
}

// A soft limit at or above 2^31 is negative as an int32, and one above
// UINT32_MAX (RLIM_INFINITY on a 64-bit build) loses its high half; on a
// 32-bit build RLIM_INFINITY is all ones. Every such limit must still
// close what is open, above 1024 too, and not sweep for minutes.
TEST(Wordsize, SweepWithLimitBeyondInt32ClosesAllAndReturns) {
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

}  // namespace
