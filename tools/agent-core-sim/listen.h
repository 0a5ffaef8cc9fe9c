// The agent core's side of the done message: a Unix socket that answers each request with a
// chosen status and prints what it received.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "common/errors/error.h"

namespace kestrane::sim {

struct ListenOptions {
  std::string socketPath = "/tmp/installerpipe";
  int status = 200;
  std::string body;
  std::string requestID;  // sent as "X-Request-Id" when set
  int count = 1;          // messages to answer before returning
  std::chrono::milliseconds timeLimit{0};  // zero: wait as long as it takes
  std::chrono::milliseconds clientLimit{std::chrono::seconds(10)};  // per connection
};

// How the listener ended.
enum class ListenEnd { kDone, kTimeLimit, kSignal };

// Listens at options.socketPath (a stale socket there is replaced; any other file is refused)
// and answers requests until `count` were read, the time limit passes, or SIGINT, SIGTERM or
// SIGHUP arrives. Prints one JSON line per request to `out`: method, path, headers, body. The
// socket file appears only once it accepts connections, and is removed at the end.
Result<ListenEnd> Listen(const ListenOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kestrane::sim
