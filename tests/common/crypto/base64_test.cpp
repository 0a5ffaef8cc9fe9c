/*
 * Checks standard Base64 encoding and decoding both ways. Line breaks are skipped on input, and
 * every other departure from the standard alphabet and padding is refused.
 */
#include "common/crypto/base64.h"

#include <gtest/gtest.h>

namespace kestrane::crypto {
namespace {

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    Result<std::string> decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, SkipsLineBreaks) {
  Result<std::string> decoded = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, "foobar");
}

TEST(Base64, RefusesWhatIsNotStandardBase64) {
  // Unpadded or over-padded input, URL-safe characters, padding before the end and embedded spaces
  // are all refused. Only CR and LF are skipped.
  for (const char* bad : {"Zm9", "Zg", "Zg=", "Z===", "Zm9v!", "Zm-_", "Zg==Zg==", "=Zg=", "Zm 9v", "not base64"})
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  // The error gives the zero-based offset of the first bad byte; '!' is byte 4 of "Zm9v!".
  EXPECT_EQ(Base64Decode("Zm9v!").error().Text(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace kestrane::crypto
