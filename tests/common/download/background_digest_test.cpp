#include "common/download/background_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::download {
namespace {

// Bytes that differ from block to block, so that a block fed twice or out of order shows.
std::string Bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return out;
}

TEST(BackgroundDigestTest, GivesTheDigestOfTheBytesInOrderWhateverThePieces) {
  const std::string input = Bytes(3 * 256 * 1024 + 12345);
  checksum::StringReader reader(input);
  const std::string expected = *checksum::GetService(checksum::kSHA256)->Calculate(reader);
  for (std::size_t piece : {std::size_t{1000}, std::size_t{16 * 1024}, std::size_t{256 * 1024}, input.size()}) {
    BackgroundDigest digest(checksum::GetService(checksum::kSHA256)->NewDigest());
    for (std::size_t at = 0; at < input.size(); at += piece)
      ASSERT_FALSE(digest.Update(std::string_view(input).substr(at, piece)));
    Result<std::string> got = digest.Finish();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, expected) << piece;
  }
  BackgroundDigest empty(checksum::GetService(checksum::kMD5)->NewDigest());
  EXPECT_EQ(*empty.Finish(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(BackgroundDigestTest, CanBeDroppedHalfWay) {
  // A download that fails leaves its digest unfinished; the worker stops with it.
  BackgroundDigest digest(checksum::GetService(checksum::kSHA1)->NewDigest());
  ASSERT_FALSE(digest.Update(Bytes(5 * 256 * 1024)));
}

}  // namespace
}  // namespace kestrane::download
