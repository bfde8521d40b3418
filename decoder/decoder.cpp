#include "decoder/decoder.h"

#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Linux drops the pages of a file mapping on MADV_DONTNEED and reads them in
// again from the file when they are touched; elsewhere the advice may mean
// less, and the body is copied in one piece.
#if defined(__linux__) && defined(MADV_DONTNEED)
#define KAVRO_GIVE_BACK_IMAGE_PAGES 1
// The linker's bounds of the executable's image, from its first byte to the
// end of its text.
extern "C" const char __executable_start[];
extern "C" const char etext[];
#endif

unsigned char g_OutBuffer[kOutBufferSize];

const char* kCantReadMessage = "Can not read input file";
const char* kCantWriteMessage = "Can not write output file";
const char* kCantAllocateMessage = "Can not allocate memory";

namespace {

constexpr int32_t kHeaderSize = 13;
constexpr int kSizeOffset = 5;
const char kErrorLead[] = "\nError: ";
const char kPropertiesMessage[] = "Incorrect stream properties";

// Appends the decoding-error text, which carries no error lead.
void AppendDecodingError(char* messages, int result) {
  char* end = messages + strlen(messages);
  // 20 characters for a one-digit result; the longest int still fits the
  // room the owner keeps for one failure text.
  snprintf(end, 36, "\nDecoding error = %d\n", result);
}

// Header failures reported by liblzma when it parses the first 13 bytes.
int ReportHeaderFailure(char* messages, lzma_ret ret) {
  if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR)
    return PrintError(messages, kCantAllocateMessage);
  return PrintError(messages, kPropertiesMessage);
}

#ifdef KAVRO_GIVE_BACK_IMAGE_PAGES
constexpr uint32_t kCopyChunk = 1u << 20;
// One fault can map a whole block of the file's cache at once, pages already
// given back among them, as far back as one page table reaches (2 MiB on
// x86): each advice reaches this far back, so those go again with the next.
constexpr uintptr_t kReachBack = 4u << 20;

// Whether the bytes lie in the executable's own text: read-only pages of its
// file mapping, which the system reads in again from the file when touched.
// Nothing else may be advised: on a caller's heap or anonymous memory
// MADV_DONTNEED would zero the pages.
bool LiesInImageText(const unsigned char* bytes, uint32_t length) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(bytes);
  return from >= reinterpret_cast<uintptr_t>(__executable_start) &&
         from + length <= reinterpret_cast<uintptr_t>(etext);
}
#endif

// Copies the body into its block. A body in the image's text is copied a
// chunk at a time, and the image's pages behind each chunk are given back
// (only whole pages of the body), so that the body is resident once, not
// twice. The decoder never reads them again.
void CopyBody(unsigned char* body, const unsigned char* source, uint32_t length) {
#ifdef KAVRO_GIVE_BACK_IMAGE_PAGES
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize > 0 && LiesInImageText(source, length)) {
    const uintptr_t page = static_cast<uintptr_t>(pageSize);
    const uintptr_t from = reinterpret_cast<uintptr_t>(source);
    const uintptr_t firstPage = (from + page - 1) / page * page;
    uintptr_t givenBack = firstPage;
    for (uint32_t done = 0; done < length;) {
      const uint32_t chunk = length - done < kCopyChunk ? length - done : kCopyChunk;
      memcpy(body + done, source + done, chunk);
      done += chunk;
      const uintptr_t copiedPages = (from + done) / page * page;
      if (copiedPages > givenBack) {
        const uintptr_t back =
            givenBack - firstPage > kReachBack ? givenBack - kReachBack : firstPage;
        madvise(reinterpret_cast<void*>(back), copiedPages - back, MADV_DONTNEED);
        givenBack = copiedPages;
      }
    }
    return;
  }
#endif
  memcpy(body, source, length);
}

}  // namespace

int32_t MyWriteFile(int fd, const void* block, uint32_t length) {
  if (length == 0)
    return 0;
  return static_cast<int32_t>(write(fd, block, length));
}

int MyWriteFileAndCheck(int fd, const void* block, uint32_t length) {
  return MyWriteFile(fd, block, length) == static_cast<int32_t>(length) ? 1 : 0;
}

int PrintError(char* messages, const char* message) {
  strcpy(messages + strlen(messages), kErrorLead);
  strcpy(messages + strlen(messages), message);
  return 1;
}

int LZMADecodeData(const unsigned char* data, int32_t size, char* messages, int fd) {
  if (size < kHeaderSize)
    return PrintError(messages, kCantReadMessage);

  uint64_t remaining = 0;
  bool endMarkerMode = true;
  for (int k = 0; k < 8; ++k) {
    remaining |= static_cast<uint64_t>(data[kSizeOffset + k]) << (8 * k);
    if (data[kSizeOffset + k] != 0xFF)
      endMarkerMode = false;
  }

  // liblzma is never told the declared size: it would stop at it on its own
  // and refuse a body that goes on behind it, or an end marker before it.
  // The loop counts the declared bytes itself, so the header it reads always
  // says that no size is declared.
  unsigned char header[kHeaderSize];
  memcpy(header, data, kSizeOffset);
  memset(header + kSizeOffset, 0xFF, kHeaderSize - kSizeOffset);

  // liblzma reads the header itself: fed alone, it is checked and the
  // dictionary allocated before any body byte is looked at. It parses only
  // while it has room for output, though no output can come of a header.
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_alone_decoder(&strm, UINT64_MAX);
  if (ret != LZMA_OK) {
    lzma_end(&strm);
    return ReportHeaderFailure(messages, ret);
  }
  strm.next_in = header;
  strm.avail_in = kHeaderSize;
  strm.next_out = g_OutBuffer;
  strm.avail_out = 1;
  ret = lzma_code(&strm, LZMA_RUN);
  if (ret != LZMA_OK || strm.avail_in != 0) {
    lzma_end(&strm);
    return ReportHeaderFailure(messages, ret);
  }

  // The body is copied whole into one block before decoding starts; every
  // pass hands liblzma all of the input that is left.
  const uint32_t bodySize = static_cast<uint32_t>(size - kHeaderSize);
  unsigned char* body = nullptr;
  if (bodySize != 0) {
    body = static_cast<unsigned char*>(malloc(bodySize));
    if (body == nullptr) {
      lzma_end(&strm);
      return PrintError(messages, kCantAllocateMessage);
    }
    CopyBody(body, data + kHeaderSize, bodySize);
  }
  strm.next_in = body;
  strm.avail_in = bodySize;

  int result = 0;
  for (;;) {
    uint32_t request = kOutBufferSize;
    if (!endMarkerMode && remaining < request)
      request = static_cast<uint32_t>(remaining);
    strm.next_out = g_OutBuffer;
    strm.avail_out = request;
    ret = lzma_code(&strm, LZMA_FINISH);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      if (ret == LZMA_MEM_ERROR)
        PrintError(messages, kCantAllocateMessage);
      else
        AppendDecodingError(messages, 1);
      result = 1;
      break;
    }
    const uint32_t produced = request - static_cast<uint32_t>(strm.avail_out);
    if (fd != 0 && !MyWriteFileAndCheck(fd, g_OutBuffer, produced)) {
      PrintError(messages, kCantWriteMessage);
      result = 1;
      break;
    }
    remaining -= produced;
    if (ret == LZMA_STREAM_END) {
      // At the end marker, a failure only while declared bytes are still due.
      result = (!endMarkerMode && remaining != 0) ? 1 : 0;
      break;
    }
    if (!endMarkerMode && remaining == 0)
      break;
    // A pass that produced nothing without LZMA_STREAM_END is not the end:
    // liblzma reports a body cut short as LZMA_BUF_ERROR on a following call.
  }

  free(body);
  lzma_end(&strm);
  return result;
}
