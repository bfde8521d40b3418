// The decoder on whole streams: what it writes, write by write, and what it
// leaves in the message buffer; then memory and descriptors that fall short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <lzma.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decoder.h"
#include "tests/support.h"

#if defined(__SANITIZE_ADDRESS__)
#define KAVRO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRO_TEST_ASAN 1
#endif
#endif

namespace {

constexpr size_t kBlock = 32768;
constexpr size_t kMessagesSize = 800;
const char kPrior[] = "earlier text";
// Fills the buffer behind the prior text's NUL: no call may change it.
constexpr char kFiller = 'Z';

const char kNone[] = "";
const char kReadText[] = "\nError: Can not read input file";
const char kPropertiesText[] = "\nError: Incorrect stream properties";
const char kAllocateText[] = "\nError: Can not allocate memory";
const char kWriteText[] = "\nError: Can not write output file";
const char kDecodingText[] = "\nDecoding error = 1\n";

std::string StreamPath(const std::string& file) {
  if (file.compare(0, 5, "peer/") == 0)
    return std::string(KAVRO_PEER_STREAMS) + "/" + file.substr(5) + ".lzma";
  return std::string(KAVRO_DECODER_STREAMS) + "/" + file + ".lzma";
}

const std::string& PlainText() {
  static const std::string text = kt::ReadFile(std::string(KAVRO_DECODER_STREAMS) + "/text");
  return text;
}

void PrepareMessages(char* messages) {
  memset(messages, kFiller, kMessagesSize);
  strcpy(messages, kPrior);
}

// The text a call appended behind the prior one; "?" when the prior text
// changed or anything behind the new NUL did.
std::string Appended(const char* messages) {
  if (strncmp(messages, kPrior, strlen(kPrior)) != 0)
    return "?prior text changed";
  const size_t end = strlen(messages);
  for (size_t k = end + 1; k < kMessagesSize; ++k) {
    if (messages[k] != kFiller)
      return "?byte " + std::to_string(k) + " behind the text changed";
  }
  return std::string(messages + strlen(kPrior));
}

struct Decoded {
  int result = -1;
  std::string appended;
  std::vector<std::string> writes;
  bool fdStillOpen = false;
};

// Decodes into one end of a SOCK_SEQPACKET pair, which keeps every write a
// record of its own, and collects the records at the other end. With
// `asFdZero` the call gets 0, standing for that same socket.
Decoded Decode(const std::string& stream, int32_t size, bool asFdZero) {
  Decoded decoded;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair: " << strerror(errno);
    return decoded;
  }
  std::thread reader([&decoded, in = pair[1]] {
    static char record[2 * kBlock];
    for (;;) {
      const ssize_t n = recv(in, record, sizeof record, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        break;
      if (n == 0) {
        // An empty record, or the other end closed.
        pollfd hangup = {in, POLLIN, 0};
        if (poll(&hangup, 1, 0) == 1 && (hangup.revents & POLLHUP) != 0)
          break;
      }
      decoded.writes.emplace_back(record, static_cast<size_t>(n));
    }
  });
  int fd = pair[0];
  int savedZero = -1;
  if (asFdZero) {
    savedZero = dup(0);
    dup2(pair[0], 0);
    fd = 0;
  }
  char messages[kMessagesSize];
  PrepareMessages(messages);
  decoded.result = LZMADecodeData(reinterpret_cast<const unsigned char*>(stream.data()), size,
                                  messages, fd);
  decoded.appended = Appended(messages);
  decoded.fdStillOpen = fcntl(fd, F_GETFD) != -1;
  if (asFdZero) {
    dup2(savedZero, 0);
    close(savedZero);
  }
  close(pair[0]);
  reader.join();
  close(pair[1]);
  return decoded;
}

std::string Joined(const std::vector<std::string>& writes) {
  std::string all;
  for (const std::string& w : writes)
    all += w;
  return all;
}

// Every write but the last is a full block; none is empty.
void ExpectFullBlocksThenOneShorter(const std::vector<std::string>& writes) {
  for (size_t k = 0; k < writes.size(); ++k) {
    EXPECT_GT(writes[k].size(), 0u) << "write " << k;
    if (k + 1 < writes.size())
      EXPECT_EQ(writes[k].size(), kBlock) << "write " << k << " of " << writes.size();
    else
      EXPECT_LE(writes[k].size(), kBlock) << "last write";
  }
}

// Where `got` stops being a prefix of `want`, or npos when it is one.
size_t FirstDifference(const std::string& got, const std::string& want) {
  for (size_t k = 0; k < got.size(); ++k) {
    if (k >= want.size() || got[k] != want[k])
      return k;
  }
  return std::string::npos;
}

constexpr int32_t kWholeFile = INT32_MAX;
constexpr long long kAll = -1;       // the whole plain text
constexpr long long kCutShort = -2;  // three full blocks or more, but not all of it

struct StreamCase {
  const char* name;
  const char* file;   // a stream the build made, or "peer/" and a stream of the peer corpus
  int32_t size;       // what the call is given: kWholeFile for the file's length
  int result;
  const char* text;   // appended to the message buffer
  long long written;  // how much of the plain text is written: a count, kAll or kCutShort
  const char* plain;  // what a peer stream decodes to; the build's text otherwise
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class DecoderStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecoderStreams, WritesWholeBlocksAndAtMostOneText) {
  const StreamCase& c = GetParam();
  const std::string stream = kt::ReadFile(StreamPath(c.file));
  ASSERT_FALSE(stream.empty()) << StreamPath(c.file);
  const std::string plain = c.plain != nullptr ? std::string(c.plain) : PlainText();
  if (c.plain == nullptr) {
    ASSERT_GE(plain.size(), 4 * kBlock);
    ASSERT_NE(plain.size() % kBlock, 0u);
  }
  const int32_t size = c.size == kWholeFile ? static_cast<int32_t>(stream.size()) : c.size;

  for (const bool asFdZero : {false, true}) {
    SCOPED_TRACE(asFdZero ? "fd 0" : "a socket that takes every write whole");
    const Decoded d = Decode(stream, size, asFdZero);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.appended, c.text);
    EXPECT_TRUE(d.fdStillOpen);
    if (asFdZero) {
      EXPECT_EQ(d.writes.size(), 0u);
      continue;
    }
    const std::string out = Joined(d.writes);
    if (c.written == kCutShort) {
      EXPECT_GE(out.size(), 3 * kBlock);
      EXPECT_LT(out.size(), plain.size());
    } else {
      EXPECT_EQ(out.size(), c.written == kAll ? plain.size() : static_cast<size_t>(c.written));
    }
    EXPECT_EQ(FirstDifference(out, plain), std::string::npos) << "not a prefix of the plain text";
    ExpectFullBlocksThenOneShorter(d.writes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecoderStreams,
    ::testing::Values(
        StreamCase{"EndMarker", "unknown_size-with_eopm", kWholeFile, 0, kNone, kAll, nullptr},
        StreamCase{"EndMarkerSmallDictionary", "dict_4k", kWholeFile, 0, kNone, kAll, nullptr},
        StreamCase{"BodyCutShort", "unknown_size-cut", kWholeFile, 1, kDecodingText, kCutShort,
                   nullptr},
        StreamCase{"HeaderAlone", "header_only", kWholeFile, 1, kDecodingText, 0, nullptr},
        StreamCase{"SizeDeclared", "known_size-with_eopm", kWholeFile, 0, kNone, kAll, nullptr},
        // Three blocks and 1,000 bytes; the body goes on behind them.
        StreamCase{"SizeShorterThanBody", "too_small_size", kWholeFile, 0, kNone, 99304, nullptr},
        StreamCase{"SizeNoStreamReaches", "too_big_size-fe", kWholeFile, 1, kNone, kAll, nullptr},
        StreamCase{"Size2To38", "too_big_size-2_38", kWholeFile, 1, kNone, kAll, nullptr},
        StreamCase{"SizeZero", "zero_size", kWholeFile, 0, kNone, 0, nullptr},
        StreamCase{"Properties225", "props_225", kWholeFile, 1, kPropertiesText, 0, nullptr},
        StreamCase{"Properties224", "props_224", kWholeFile, 1, kPropertiesText, 0, nullptr},
        StreamCase{"Lc4Lp1", "lc4_lp1", kWholeFile, 1, kPropertiesText, 0, nullptr},
        StreamCase{"DictionaryOddSize", "dict_odd", kWholeFile, 0, kNone, kAll, nullptr},
        StreamCase{"DictionaryZero", "dict_0", kWholeFile, 0, kNone, kAll, nullptr},
        StreamCase{"Length0", "unknown_size-with_eopm", 0, 1, kReadText, 0, nullptr},
        StreamCase{"Length5", "unknown_size-with_eopm", 5, 1, kReadText, 0, nullptr},
        StreamCase{"Length12", "unknown_size-with_eopm", 12, 1, kReadText, 0, nullptr},
        StreamCase{"Length12Properties225", "props_225", 12, 1, kReadText, 0, nullptr},
        StreamCase{"LengthMinus1", "unknown_size-with_eopm", -1, 1, kReadText, 0, nullptr},
        StreamCase{"LengthMinimum", "unknown_size-with_eopm", INT32_MIN, 1, kReadText, 0, nullptr},
        StreamCase{"PeerGoodUnknownSizeWithEopm", "peer/good-unknown_size-with_eopm", kWholeFile,
                   0, kNone, kAll, "Hello\nWorld!\n"},
        StreamCase{"PeerGoodKnownSizeWithoutEopm", "peer/good-known_size-without_eopm",
                   kWholeFile, 0, kNone, kAll, "Hello\nWorld!\n"},
        StreamCase{"PeerGoodKnownSizeWithEopm", "peer/good-known_size-with_eopm", kWholeFile, 0,
                   kNone, kAll, "Hello\nWorld!\n"},
        // Decoded as far as the body goes, then the end of input.
        StreamCase{"PeerBadUnknownSizeWithoutEopm", "peer/bad-unknown_size-without_eopm",
                   kWholeFile, 1, kDecodingText, kAll, "Hello\nWorld!\n"},
        StreamCase{"PeerBadTooBigSizeWithEopm", "peer/bad-too_big_size-with_eopm", kWholeFile, 1,
                   kNone, kAll, "Hello\nWorld!\n"},
        // Declared sizes of 12, 3 and 9 bytes: those bytes, and the body
        // behind them never decoded.
        StreamCase{"PeerTooSmallSize1", "peer/bad-too_small_size-without_eopm-1", kWholeFile, 0,
                   kNone, kAll, "Hello\nWorld!"},
        StreamCase{"PeerTooSmallSize2", "peer/bad-too_small_size-without_eopm-2", kWholeFile, 0,
                   kNone, kAll, "Hel"},
        StreamCase{"PeerTooSmallSize3", "peer/bad-too_small_size-without_eopm-3", kWholeFile, 0,
                   kNone, kAll, "Hello\nYel"}),
    [](const ::testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

// Run in a child, where the limit stays: exits 0 when the call failed to
// allocate and said so.
[[noreturn]] void DecodeUnderAddressLimit(const std::string& stream) {
  const rlim_t twoGib = rlim_t{1} << 31;
  const rlimit limit = {twoGib, twoGib};
  if (setrlimit(RLIMIT_AS, &limit) != 0)
    _exit(2);
  char messages[kMessagesSize];
  PrepareMessages(messages);
  const int result = LZMADecodeData(reinterpret_cast<const unsigned char*>(stream.data()),
                                    static_cast<int32_t>(stream.size()), messages, 0);
  const std::string appended = Appended(messages);
  fprintf(stderr, "result %d, appended \"%s\"\n", result, appended.c_str());
  _exit(result == 1 && appended == kAllocateText ? 0 : 1);
}

TEST(DecoderMemory, FourGibDictionaryUnderAddressLimitCannotBeAllocated) {
#ifdef KAVRO_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer's reservations leave no room for an address-space limit";
#endif
  const std::string stream = kt::ReadFile(StreamPath("dict_4g"));
  ASSERT_FALSE(stream.empty());
  EXPECT_EXIT(DecodeUnderAddressLimit(stream), ::testing::ExitedWithCode(0), "");
}

// A caller's heap buffer is only ever read. The image's pages behind the body
// copy are given back to the system, and the same advice on anonymous memory
// would zero the caller's bytes: a multi-MiB buffer shows it.
TEST(DecoderMemory, ManyMiBOnTheHeapDecodeWholeAndStayIntact) {
  const std::string stream = kt::ReadFile(KAVRO_DECODER_MEMORY_PAYLOAD);
  const std::string archive = kt::ReadFile(KAVRO_DECODER_MEMORY_ARCHIVE);
  ASSERT_GE(stream.size(), size_t{8} << 20);
  const std::string copy = stream;

  const Decoded d = Decode(stream, static_cast<int32_t>(stream.size()), false);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.appended, kNone);
  const std::string out = Joined(d.writes);
  EXPECT_EQ(out.size(), archive.size());
  EXPECT_EQ(FirstDifference(out, archive), std::string::npos) << "not the archive";
  ExpectFullBlocksThenOneShorter(d.writes);
  EXPECT_EQ(stream.size(), copy.size());
  EXPECT_EQ(FirstDifference(stream, copy), std::string::npos) << "the input changed";
}

// What liblzma itself allocates for the stream's header (dictionary and
// state), or 0 when it refuses the header.
uint64_t LiblzmaUsage(const std::string& stream) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (stream.size() < 13 || lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
    return 0;
  unsigned char out[1];
  strm.next_in = reinterpret_cast<const uint8_t*>(stream.data());
  strm.avail_in = 13;
  strm.next_out = out;
  strm.avail_out = sizeof out;
  const uint64_t usage = lzma_code(&strm, LZMA_RUN) == LZMA_OK ? lzma_memusage(&strm) : 0;
  lzma_end(&strm);
  return usage;
}

// Bytes of a "Name:  N kB" line of /proc/PID/status, or 0 when it is missing.
uint64_t StatusBytes(const std::string& status, const std::string& name) {
  const long long kib = kt::StatusField(status, name);
  return kib < 0 ? 0 : static_cast<uint64_t>(kib) * 1024;
}

// The launcher's high-water mark, which the fixture's INSTALL reads while the
// launcher waits for it. The payload may be resident once, as its body copy:
// its pages in the image are given back as the copy goes on. Beside it come
// liblzma's own memory and 4 MiB for the program, its libraries, its stack
// and the image's pages still being copied.
TEST(DecoderMemory, InstallerPeakHoldsThePayloadOnce) {
#ifdef KAVRO_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer's shadow memory counts in the resident set";
#endif
  const std::string payload = kt::ReadFile(KAVRO_DECODER_MEMORY_PAYLOAD);
  // So large that twice the payload, the image's pages kept beside their
  // copy, is several MiB over the budget.
  ASSERT_GE(payload.size(), size_t{8} << 20);
  const uint64_t liblzma = LiblzmaUsage(payload);
  ASSERT_GT(liblzma, 0u);
  const uint64_t budget = payload.size() + liblzma + (uint64_t{4} << 20);

  kt::TempDir dir;
  kt::RunSpec spec;
  spec.program = KAVRO_DECODER_MEMORY;
  spec.args = {"--install_path=" + (dir / "target")};
  spec.setEnv = {{"TMPDIR", dir.path()}, {"KAVRO_MEMORY_STATUS", dir / "status"}};
  const kt::RunResult run = kt::Run(spec);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string status = kt::ReadFile(dir / "status");
  const uint64_t peak = StatusBytes(status, "VmHWM");
  ASSERT_GT(peak, 0u) << "no VmHWM in the launcher's status:\n" << status;
  EXPECT_LE(peak, budget) << "payload " << payload.size() << ", liblzma " << liblzma
                          << "; the launcher's status:\n" << status;
}

// A regular file under a file-size limit takes part of the block that
// crosses the limit.
TEST(DecoderDescriptor, TakingPartOfABlockFailsAndKeepsWhatWasWritten) {
  const std::string stream = kt::ReadFile(StreamPath("unknown_size-with_eopm"));
  ASSERT_FALSE(stream.empty());
  kt::TempDir dir;
  const int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const rlim_t kLimit = kBlock + 17232;

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*savedXfsz)(int) = signal(SIGXFSZ, SIG_IGN);
  const rlimit limit = {kLimit, saved.rlim_max};
  const int limited = setrlimit(RLIMIT_FSIZE, &limit);
  char messages[kMessagesSize];
  PrepareMessages(messages);
  const int result = LZMADecodeData(reinterpret_cast<const unsigned char*>(stream.data()),
                                    static_cast<int32_t>(stream.size()), messages, fd);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedXfsz);
  close(fd);
  ASSERT_EQ(limited, 0);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(Appended(messages), kWriteText);
  const std::string out = kt::ReadFile(dir / "out");
  EXPECT_EQ(out.size(), kLimit);
  EXPECT_EQ(FirstDifference(out, PlainText()), std::string::npos);
}

TEST(DecoderDescriptor, TakingNothingFails) {
  const std::string stream = kt::ReadFile(StreamPath("unknown_size-with_eopm"));
  ASSERT_FALSE(stream.empty());
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[0]);
  void (*savedPipe)(int) = signal(SIGPIPE, SIG_IGN);
  char messages[kMessagesSize];
  PrepareMessages(messages);
  const int result = LZMADecodeData(reinterpret_cast<const unsigned char*>(stream.data()),
                                    static_cast<int32_t>(stream.size()), messages, pipeFds[1]);
  signal(SIGPIPE, savedPipe);
  close(pipeFds[1]);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Appended(messages), kWriteText);
}

TEST(DecoderOutput, EmptyBlockMakesNoSystemCall) {
  // -1 is no descriptor: a write that is really made fails on it.
  EXPECT_EQ(MyWriteFile(-1, g_OutBuffer, 0), 0);
  EXPECT_EQ(MyWriteFileAndCheck(-1, g_OutBuffer, 0), 1);
  EXPECT_EQ(MyWriteFileAndCheck(-1, g_OutBuffer, 1), 0);
}

TEST(DecoderOutput, PrintErrorAppendsEachTextUnexpanded) {
  char messages[kMessagesSize] = "x";
  EXPECT_EQ(PrintError(messages, "100% %s%n"), 1);
  EXPECT_EQ(PrintError(messages, kCantWriteMessage), 1);
  EXPECT_STREQ(messages, "x\nError: 100% %s%n\nError: Can not write output file");
}

}  // namespace
