// The payload decoder: an LZMA-alone stream in memory, decoded block by block
// into a descriptor. Its failures go into the caller's message buffer as words
// and out of the call as the result; it never prints and never ends the process.
#pragma once

#include <cstdint>

constexpr uint32_t kOutBufferSize = 32768;

// Every decoded byte passes through this block; a pass fills at most all of it.
extern unsigned char g_OutBuffer[kOutBufferSize];

extern const char* kCantReadMessage;
extern const char* kCantWriteMessage;
extern const char* kCantAllocateMessage;

/// Decodes the stream of `size` bytes at `data` (13-byte header, then body)
/// and writes it to `fd` in blocks of at most 32,768 bytes, one write each;
/// fd 0 decodes without writing. Returns 0 when the stream was decoded to its
/// end, 1 on any failure, having appended at most one failure text (at most 36
/// bytes with its NUL) at the current end of the NUL-terminated text in
/// `messages`. Blocks written before a failure stay written. Never reads or
/// closes `fd`.
int LZMADecodeData(const unsigned char* data, int32_t size, char* messages, int fd);

/// One write of the whole block: the system's result (possibly short, or -1),
/// or 0 with no system call for an empty block. No retry, no errno inspection.
int32_t MyWriteFile(int fd, const void* block, uint32_t length);

/// 1 when MyWriteFile took the whole block (an empty block included), else 0.
int MyWriteFileAndCheck(int fd, const void* block, uint32_t length);

/// Appends "\nError: " and `message`, unexpanded, at the current end of the
/// text in `messages`. Always returns 1.
int PrintError(char* messages, const char* message);
