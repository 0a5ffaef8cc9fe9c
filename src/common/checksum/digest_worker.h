// Hashing on a second thread: a caller that reads or writes a stream in pieces hands each piece
// to the worker and goes on with the next one while the worker hashes, so that on a machine
// with two cores a digest costs little more than the copy it rides on.
//
//   DigestWorker worker;
//   std::unique_ptr<Digest> digest = service->NewDigest();
//   for (each piece, alternating between two buffers) {
//     fill the buffer ... worker.Feed(*digest, piece);
//   }
//   if (Error err = worker.Drain()) ...; digest->Finish();
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/checksum/checksum.h"
#include "common/errors/error.h"

namespace kestrane::checksum {

class DigestWorker {
 public:
  DigestWorker();
  ~DigestWorker();  // waits for the piece in hand, then stops the thread
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  // Waits until the piece handed over before is hashed, then hands `piece` to `digest` on the
  // worker thread. The piece's bytes and the digest must stay put until the next Feed or Drain
  // returns, which is why a caller alternates between two buffers. Returns, and clears, the
  // failure of an update since the last Drain; the failed piece's digest is then unusable.
  Error Feed(Digest& digest, std::string_view piece);

  // Waits until every piece handed over is hashed; the first failure since the last Drain.
  Error Drain();

 private:
  void Run();
  Error WaitIdle(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  Digest* digest_ = nullptr;  // with `piece_`: the work in hand; null when idle
  std::string_view piece_;
  Error failure_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the state above is built
};

}  // namespace kestrane::checksum
