#include "common/checksum/digest_worker.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::checksum {
namespace {

// Feeds `text` in pieces of `piece` bytes, alternating between two buffers as a copy loop does,
// each buffer refilled only once the next Feed has returned.
Result<std::string> HashInPieces(DigestWorker& worker, const Type& type, const std::string& text, std::size_t piece) {
  std::unique_ptr<Digest> digest = GetService(type)->NewDigest();
  std::string buffers[2];
  for (std::size_t at = 0, turn = 0; at < text.size(); at += piece, turn ^= 1) {
    buffers[turn] = text.substr(at, piece);
    if (Error err = worker.Feed(*digest, buffers[turn])) return err;
  }
  if (Error err = worker.Drain()) return err;
  return digest->Finish();
}

TEST(DigestWorkerTest, HashesWhatItIsFedAsOneStreamWouldBe) {
  std::string text(3'000'001, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 2654435761u) >> 11);
  StringReader whole(text);
  const std::string expected = *GetService(kSHA256)->Calculate(whole);

  DigestWorker worker;  // one worker for many digests, one after the other
  for (const std::size_t piece : {std::size_t{1} << 18, std::size_t{4096}, std::size_t{7}, text.size()}) {
    Result<std::string> got = HashInPieces(worker, kSHA256, text, piece);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, expected) << piece;
  }
  Result<std::string> empty = HashInPieces(worker, kSHA256, "", 10);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A digest whose every update after the first `good` fails.
class FailingDigest final : public Digest {
 public:
  explicit FailingDigest(int good) : good_(good) {}
  Error Update(std::string_view) override {
    ++updates;
    return good_-- > 0 ? nullptr : Errorf("the digest broke");
  }
  Result<std::string> Finish() override { return std::string(); }

  int updates = 0;

 private:
  int good_;
};

TEST(DigestWorkerTest, AFailedUpdateComesBackOnceFromTheNextCall) {
  // The digests outlive the worker, as the pieces they are handed must.
  FailingDigest digest(1);
  FailingDigest broken(0);
  FailingDigest fine(5);
  {
    DigestWorker worker;
    EXPECT_EQ(worker.Feed(digest, "a").Text(), "");
    EXPECT_EQ(worker.Feed(digest, "b").Text(), "");  // hands "b" over; it fails on the worker
    EXPECT_EQ(worker.Drain().Text(), "the digest broke");
    EXPECT_EQ(worker.Drain().Text(), "");

    EXPECT_EQ(worker.Feed(broken, "c").Text(), "");
    EXPECT_EQ(worker.Feed(broken, "d").Text(), "the digest broke");
    EXPECT_EQ(broken.updates, 1) << "a Feed that reports a failure hands nothing over";
    EXPECT_EQ(worker.Feed(fine, "e").Text(), "");
  }
  EXPECT_EQ(fine.updates, 1) << "a worker that goes with a piece in hand hashes it first";
}

}  // namespace
}  // namespace kestrane::checksum
