// kavro-decode-bench PAYLOAD none|stdout|pipe|tar|budget
//   none:   maps PAYLOAD and decodes it without writing (fd 0)
//   stdout: the same, writing every block to standard output
//   pipe:   the same, into a pipe of the system's default size (the
//           launcher's), which `cat` drains to /dev/null
//   tar:    the same, into `tar -xf -` run in the current directory: the
//           launcher's pipeline without its ten-second sleep
//   budget: prints the payload's size, its body's size and what liblzma
//           itself allocates to decode it (dictionary and state), in bytes
// KAVRO_BENCH_PIPE_SIZE=BYTES enlarges the pipe of pipe and tar first
// (F_SETPIPE_SZ), to weigh a larger pipe against the default.
// The decoding time alone goes to standard error.
#include <fcntl.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "decoder/decoder.h"

namespace {

// The payload mapped, as the installer's own lies in its mapped image.
const unsigned char* MapWhole(const char* path, size_t* size) {
  const int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(path);
    exit(2);
  }
  *size = static_cast<size_t>(st.st_size);
  void* data = mmap(nullptr, *size ? *size : 1, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (data == MAP_FAILED) {
    perror(path);
    exit(2);
  }
  return static_cast<const unsigned char*>(data);
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// liblzma's own allocation for this header: parse it and ask.
uint64_t LiblzmaUsage(const unsigned char* data) {
  lzma_stream strm = LZMA_STREAM_INIT;
  unsigned char out[1];
  if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
    return 0;
  strm.next_in = data;
  strm.avail_in = 13;
  strm.next_out = out;
  strm.avail_out = sizeof out;
  if (lzma_code(&strm, LZMA_RUN) != LZMA_OK) {
    lzma_end(&strm);
    return 0;
  }
  const uint64_t usage = lzma_memusage(&strm);
  lzma_end(&strm);
  return usage;
}

int DecodeIntoPipe(const unsigned char* data, int32_t size, char* messages, bool tar) {
  int ends[2];
  if (pipe(ends) != 0)
    return 2;
  const char* wanted = getenv("KAVRO_BENCH_PIPE_SIZE");
  const int pipeSize = wanted != nullptr ? atoi(wanted) : 0;
#ifdef F_SETPIPE_SZ
  if (pipeSize > 0)
    fcntl(ends[1], F_SETPIPE_SZ, pipeSize);
#else
  (void)pipeSize;
#endif
  const pid_t drain = fork();
  if (drain < 0)
    return 2;
  if (drain == 0) {
    dup2(ends[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
      dup2(null, 1);
    close(ends[0]);
    close(ends[1]);
    if (tar)
      execlp("tar", "tar", "-xf", "-", static_cast<char*>(nullptr));
    else
      execlp("cat", "cat", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[0]);
  const int result = LZMADecodeData(data, size, messages, ends[1]);
  close(ends[1]);
  int status = 0;
  waitpid(drain, &status, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PAYLOAD none|stdout|pipe|tar|budget\n", argv[0]);
    return 2;
  }
  size_t size = 0;
  const unsigned char* data = MapWhole(argv[1], &size);
  if (size < 13 || size >= 0x80000000u) {
    fprintf(stderr, "%s: not a usable payload\n", argv[1]);
    return 2;
  }
  if (strcmp(argv[2], "budget") == 0) {
    printf("%zu %zu %llu\n", size, size - 13,
           static_cast<unsigned long long>(LiblzmaUsage(data)));
    return 0;
  }
  char messages[800];
  memset(messages, 0, sizeof messages);
  const double start = Now();
  int result = 0;
  if (strcmp(argv[2], "pipe") == 0 || strcmp(argv[2], "tar") == 0)
    result = DecodeIntoPipe(data, static_cast<int32_t>(size), messages, argv[2][0] == 't');
  else
    result = LZMADecodeData(data, static_cast<int32_t>(size), messages,
                            strcmp(argv[2], "stdout") == 0 ? 1 : 0);
  fprintf(stderr, "decode %.6f s, result %d%s\n", Now() - start, result, messages);
  return result;
}
