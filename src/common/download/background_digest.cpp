/*
 * Splits incoming bytes into 256 KiB blocks and lets a worker thread feed them to the inner digest
 * in order, with at most four waiting. Blocks pass through `queued_` to the worker and come back
 * emptied through `spare_`, so their buffers are reused. Only the caller's thread touches
 * `filling_`. Finish comes after the last Update.
 */
#include "common/download/background_digest.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kestrane::download {

BackgroundDigest::BackgroundDigest(std::unique_ptr<checksum::Digest> inner) : inner_(std::move(inner)) {
  filling_.reserve(kBlockSize);
  try {
    // If starting the thread throws, `worker_` stays not joinable, and that is how the other
    // methods know to feed the digest directly.
    worker_ = std::thread([this] { Work(); });
  } catch (const std::system_error&) {
    // No thread to be had: Update feeds the digest itself, which is slower but the same digest.
  }
}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // Dropping the queued blocks lets the worker find an empty queue with closing_ set and return
    // at once.
    queued_.clear();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Error BackgroundDigest::Update(std::string_view bytes) {
  while (!bytes.empty()) {
    // Example: with 200 KiB filled and 100 KiB given, 56 KiB completes the block, which is handed
    // over, and the other 44 KiB starts the next one.
    const std::size_t taken = std::min(bytes.size(), kBlockSize - filling_.size());
    filling_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (filling_.size() == kBlockSize) {
      if (Error err = HandOver()) return err;
    }
  }
  return nullptr;
}

Result<std::string> BackgroundDigest::Finish() {
  if (Error err = HandOver()) return err;
  if (worker_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
    if (error_) return error_;
  }
  return inner_->Finish();
}

Error BackgroundDigest::HandOver() {
  if (!worker_.joinable()) {
    Error err = inner_->Update(filling_);
    filling_.clear();
    return err;
  }
  std::unique_lock lock(mutex_);
  // Waits while four blocks are queued. A worker error also ends the wait, since the worker has
  // stopped and will never make room.
  changed_.wait(lock, [this] { return queued_.size() < kBlocks || error_; });
  if (error_) return error_;
  queued_.push_back(std::move(filling_));
  if (spare_.empty()) {
    filling_ = std::string();
    filling_.reserve(kBlockSize);
  } else {
    filling_ = std::move(spare_.front());
    spare_.pop_front();
  }
  lock.unlock();
  changed_.notify_all();
  return nullptr;
}

void BackgroundDigest::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || closing_; });
    if (queued_.empty()) return;
    std::string block = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    Error err = inner_->Update(block);
    block.clear();
    lock.lock();
    spare_.push_back(std::move(block));
    // Only the first failure is kept; returning stops the worker, and HandOver and Finish then
    // report that failure.
    if (err && !error_) error_ = err;
    changed_.notify_all();
    if (error_) return;
  }
}

}  // namespace kestrane::download
