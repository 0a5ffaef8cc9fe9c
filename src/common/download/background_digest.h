// A digest fed on a thread of its own, so that hashing a download overlaps its transfer instead
// of adding to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/checksum/checksum.h"

namespace kestrane::download {

class BackgroundDigest final : public checksum::Digest {
 public:
  // Feeds `inner` on a worker thread; when no thread can be started, feeds it on the caller's.
  explicit BackgroundDigest(std::unique_ptr<checksum::Digest> inner);
  // Stops the worker without a result.
  ~BackgroundDigest() override;
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Copies `bytes` into the block being filled and hands full blocks to the worker; waits only
  // when the worker is kBlocks blocks behind.
  Error Update(std::string_view bytes) override;
  // Hands over the last block, waits for the worker, and returns the digest.
  Result<std::string> Finish() override;

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  static constexpr std::size_t kBlocks = 4;

  void Work();
  // Queues `filling_` for the worker (or feeds it here without one).
  Error HandOver();

  std::unique_ptr<checksum::Digest> inner_;
  std::string filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;  // guarded by mutex_
  std::deque<std::string> spare_;   // emptied blocks for reuse; guarded by mutex_
  bool closing_ = false;            // guarded by mutex_: no more blocks will come
  Error error_;                     // guarded by mutex_: the worker's first failure
  std::thread worker_;
};

}  // namespace kestrane::download
