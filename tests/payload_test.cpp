// The payload the build embeds: its header, its length between the labels,
// and that the same folder always gives the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "payload/payload.h"
#include "tests/support.h"

namespace {

TEST(Payload, HeaderIsPropertiesEightMebibyteDictionaryAndNoDeclaredSize) {
  const std::string payload = kt::ReadFile(KAVRO_SAMPLE_PAYLOAD);
  ASSERT_GE(payload.size(), 13u);
  // The explicit length 13 keeps the zero bytes, which would otherwise end the string. The
  // dictionary size is little-endian: 00 00 80 00 reads as 0x00800000, or 8 MiB.
  const std::string expected("\x5D\x00\x00\x80\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 13);
  EXPECT_EQ(payload.substr(0, 13), expected);
}

TEST(Payload, LabelsSpanExactlyThePayloadFile) {
  const std::string payload = kt::ReadFile(KAVRO_SAMPLE_PAYLOAD);
  // Fatal on a mismatch, because the next line reads payload.size() bytes from c_start.
  ASSERT_EQ(static_cast<size_t>(c_end - c_start), payload.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c_start), payload.size()), payload);
}

TEST(Payload, SameFolderGivesSameBytes) {
  const std::string first = kt::ReadFile(KAVRO_SAMPLE_PAYLOAD);
  const std::string second = kt::ReadFile(KAVRO_SAMPLE_PAYLOAD_AGAIN);
  // Two empty strings would compare equal and prove nothing.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

TEST(Payload, ArchiveListsTheFolderFirstAndInstallSecond) {
  // The single quotes keep a path with blanks whole in the shell; --numeric-owner prints 0/0
  // instead of account names.
  const std::string command = std::string("xz --format=lzma -dc '") + KAVRO_SAMPLE_PAYLOAD +
                              "' | tar --numeric-owner -tvf -";
  FILE* listing = popen(command.c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::string text;
  char line[512];
  while (fgets(line, sizeof line, listing) != nullptr)
    text += line;
  // The shell reports the status of tar, the last command in the pipe.
  ASSERT_EQ(pclose(listing), 0);
  const size_t firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_NE(text.substr(0, firstEnd).find(" 0/0 "), std::string::npos) << text;
  const std::string first = text.substr(0, firstEnd);
  EXPECT_EQ(first.substr(0, 10), "drwxr-xr-x") << first;
  EXPECT_EQ(first.substr(first.size() - 12), "KavroOndrel/") << first;
  // Both newlines stay out: with them at 60 and 130, the second line is the 69 characters from 61.
  const size_t secondEnd = text.find('\n', firstEnd + 1);
  const std::string second = text.substr(firstEnd + 1, secondEnd - firstEnd - 1);
  EXPECT_EQ(second.substr(0, 10), "-rwxr-xr-x") << second;
  EXPECT_EQ(second.substr(second.size() - 19), "KavroOndrel/INSTALL") << second;
  // Entry names must start at the folder itself, without a "./" prefix.
  EXPECT_EQ(text.find("./"), std::string::npos) << text;
}

}  // namespace
