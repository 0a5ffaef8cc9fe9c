// A one-slot hand-over between a worker thread and the thread that waits for its result.
//
// The worker puts one value; the waiter takes it, with or without a time limit. A value put
// after the waiter gave up is kept in the slot and dropped with it: a late worker never
// blocks and never reaches a waiter that has left. Share it through std::shared_ptr so that
// whichever side finishes last frees it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/clock/clock.h"
#include "common/errors/error.h"

namespace kestrane::process {

template <class T>
class Handover {
 public:
  // Stores the value unless one is stored already; returns whether it was stored.
  bool Put(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_) return false;
      value_ = std::move(value);
    }
    ready_.notify_all();
    return true;
  }

  // Blocks until a value is there and takes it.
  T Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return TakeLocked();
  }

  // Waits at most `limit` for a value (through `clock`, so that a test can decide when the
  // limit expires); empty at the limit. A limit of zero or less only looks at the slot.
  template <class Rep, class Period>
  std::optional<T> TakeFor(clock::Clock& clock, std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!clock.WaitFor(ready_, lock, std::chrono::duration_cast<clock::Duration>(limit),
                       [&] { return value_.has_value(); }))
      return std::nullopt;
    return TakeLocked();
  }

 private:
  T TakeLocked() {
    T value = std::move(*value_);
    // The slot stays marked as used: one hand-over per slot.
    return value;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

// Runs `work` on a thread of its own that nobody joins: `work` must own (or share) everything
// it uses. An error when no thread can be started (`work` is then dropped unrun).
template <class Work>
Error Detach(Work work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return Errorf("no thread to wait for it: %s", e.what());
  }
  return nullptr;
}

// Runs `work` on a thread of its own that nobody joins, and returns the slot its result goes
// into. The thread may outlive the caller, who waits on the slot with or without a limit:
// `work` must own (or share) everything it uses. An error when no thread can be started.
template <class T, class Work>
Result<std::shared_ptr<Handover<T>>> StartDetached(Work work) {
  auto slot = std::make_shared<Handover<T>>();
  if (Error err = Detach([slot, work = std::move(work)]() mutable { slot->Put(work()); })) return err;
  return slot;
}

}  // namespace kestrane::process
