/*
 * Runs Digest::Update on one background thread, so a caller can hash one piece while it produces
 * the next. Feed hands over a piece once the previous one is done, and Drain waits for the last
 * piece. Both return the first failure since the previous report.
 */
#include "common/checksum/digest_worker.h"

namespace kestrane::checksum {

DigestWorker::DigestWorker() : thread_([this] { Run(); }) {}

DigestWorker::~DigestWorker() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return digest_ == nullptr; });  // a failure no one asked for goes with it
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Error DigestWorker::Feed(Digest& digest, std::string_view piece) {
  std::unique_lock lock(mutex_);
  if (Error failed = WaitIdle(lock)) return failed;
  digest_ = &digest;
  piece_ = piece;
  lock.unlock();
  changed_.notify_all();
  return nullptr;
}

Error DigestWorker::Drain() {
  std::unique_lock lock(mutex_);
  return WaitIdle(lock);
}

Error DigestWorker::WaitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return digest_ == nullptr; });
  Error failed = failure_;
  failure_ = nullptr;
  return failed;
}

void DigestWorker::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return digest_ != nullptr || stopping_; });
    if (digest_ == nullptr) return;
    Digest* digest = digest_;
    // The piece is read after the lock is released, so its bytes must stay valid until the next
    // Feed or Drain returns.
    const std::string_view piece = piece_;
    lock.unlock();
    Error failed = digest->Update(piece);
    lock.lock();
    if (failed && !failure_) failure_ = std::move(failed);
    digest_ = nullptr;
    changed_.notify_all();
  }
}

}  // namespace kestrane::checksum
