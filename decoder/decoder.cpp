#include "decoder/decoder.h"

#include <lzma.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    memcpy(body, data + kHeaderSize, bodySize);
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
