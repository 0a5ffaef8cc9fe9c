// Byte streams with time limits: the transport under the plugin protocol's HTTP framing. The
// framing reads from any ByteSource and writes to any ByteSink, so the same code speaks over a
// Unix socket to the agent core and over an installer's standard streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::plugin {

// Where bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Places up to `size` bytes in `buffer` and returns how many (at least one), 0 at the end of
  // the stream, or an error.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

// Where bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data`, or returns why it could not.
  virtual Error Write(std::string_view data) = 0;
};

// I/O deadlines are real time on the monotonic clock: they bound how long the program waits for
// a peer, they are not waits that the program prescribes.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The deadline `limit` from now; a limit that does not fit gives no deadline.
Deadline DeadlineAfter(std::chrono::milliseconds limit);

// Whether `err` is a Write's failure because the peer has closed its end (EPIPE): the peer may
// still have said what it had to say before it went.
bool IsPeerClosed(const Error& err);

// A socket or pipe end as a source and a sink. Every Read and Write waits for the descriptor
// with poll(2) and fails with a time-out error once the deadline has passed, so a peer that
// accepts and never answers cannot hold the caller. Writing to a peer that has gone returns an
// error and never raises SIGPIPE. Not thread-safe; one reader and one writer at a time.
class FdStream final : public ByteSource, public ByteSink {
 public:
  // Uses `fd`; closes it on destruction when `owned`.
  FdStream(int fd, bool owned);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // Every later Read and Write fails once `deadline` has passed.
  void SetDeadline(Deadline deadline) { deadline_ = deadline; }

  // Every wait also watches `fd` (not owned), and a Read or Write fails with "cancelled" once
  // it is readable or hung up: another thread closes the write end of a pipe to call off a
  // reader it can no longer wait for.
  void SetCancel(int fd) { cancel_ = fd; }

  Result<std::size_t> Read(char* buffer, std::size_t size) override;
  Error Write(std::string_view data) override;

  int fd() const { return fd_; }

 private:
  // Waits until `events` are ready on the descriptor or the deadline passes.
  Error await(short events, std::string_view what);
  Result<std::size_t> writeSome(std::string_view data);

  int fd_;
  bool owned_;
  bool socket_;
  Deadline deadline_ = kNoDeadline;
  int cancel_ = -1;
};

// A read buffer over a source: lines for the head of a message, exact counts for its body.
class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit BufferedReader(ByteSource& source) : source_(source) {}

  // Reads one line up to LF and returns it without the LF and a CR before it. A line longer than
  // `limit` bytes, or the end of the stream before the LF, is an error.
  Result<std::string> ReadLine(std::size_t limit);

  // Appends exactly `count` bytes to `out`; the end of the stream before that is an error.
  Error ReadExactly(std::size_t count, std::string& out);

  // Appends everything up to the end of the stream to `out`; more than `limit` bytes is an
  // error.
  Error ReadToEnd(std::size_t limit, std::string& out);

 private:
  // Refills the buffer when it is empty. Returns false at the end of the stream.
  Result<bool> fill();

  ByteSource& source_;
  char buffer_[kBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kestrane::plugin
