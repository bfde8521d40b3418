// Sizes and counts whose width is fixed at 32 or 64 bits whatever the word
// size: the places where a truncation or a sign change would pass unseen on
// one of the two builds. The whole suite runs in both; these cases are the
// ones whose values straddle 32 bits (the sweep's open-files limits beyond
// 32 bits are in descriptors_test.cpp).
#include <gtest/gtest.h>
#include <lzma.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "decoder/decoder.h"
#include "tests/support.h"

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

}  // namespace
