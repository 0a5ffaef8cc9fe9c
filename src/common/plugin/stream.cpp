/*
 * Implements the descriptor stream and the read buffer under the protocol. FdStream turns each
 * Read and Write into a poll wait, bounded by the deadline and also watching the optional cancel
 * descriptor. The wait is followed by a non-blocking recv or send on sockets, or a plain read or
 * PIPE_BUF-bounded write on pipes. BufferedReader keeps a window [begin_, end_) over a ByteSource
 * and refills it only when it is empty, so bytes read beyond one message stay for later calls.
 */
#include "common/plugin/stream.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/os/error.h"

namespace kestrane::plugin {

namespace {

// A write to a peer that has closed its end; its text is that of any other write failure.
class PeerClosedError final : public ErrorObject {
 public:
  // IsPeerClosed matches this by type; its text is the ordinary EPIPE message.
  std::string Text() const override { return "write: " + os::ErrnoText(EPIPE); }
};

// Writes to a pipe with SIGPIPE held back in this thread, so that an installer that closed its
// standard input yields EPIPE instead of ending the program. A SIGPIPE raised by this write is
// taken off the pending set before the old mask comes back.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly, saved;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE already pending before the write belongs to someone else, so it is left in place.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
  const ssize_t n = ::write(fd, data, size);
  const int writeErrno = errno;
  if (n < 0 && writeErrno == EPIPE && !alreadyPending) {
    const timespec zero{0, 0};
    // A zero-timeout wait removes this write's SIGPIPE from the pending set before the mask is
    // restored; EINTR retries.
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // The signal calls may change errno, and writeSome reads it right after this returns.
  errno = writeErrno;
  return n;
}

}  // namespace

bool IsPeerClosed(const Error& err) { return err.As<PeerClosedError>() != nullptr; }

Deadline DeadlineAfter(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  // For huge limits now + limit would overflow the time_point, so the room left before kNoDeadline
  // is compared first.
  if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - now)) {
    return kNoDeadline;
  }
  return now + limit;
}

FdStream::FdStream(int fd, bool owned) : fd_(fd), owned_(owned), socket_(false) {
  struct stat st{};
  // Checked once so every later call can choose recv/send over read/write; if fstat fails the
  // descriptor is treated as a pipe.
  socket_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdStream::~FdStream() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Error FdStream::await(short events, std::string_view what) {
  while (true) {
    int waitMs = -1;
    if (deadline_ != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      // The remaining time is rounded up, so the poll never ends early by a fraction of a
      // millisecond; at or past the deadline it fails without polling.
      if (left.count() <= 0) return Errorf("%s: i/o timeout", what);
      waitMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd p[2] = {{fd_, events, 0}, {cancel_, POLLIN, 0}};
    // The cancel descriptor joins the poll set only when one has been set.
    const int ready = ::poll(p, cancel_ >= 0 ? 2 : 1, waitMs);
    // Cancellation wins when both descriptors are reported at once.
    if (ready > 0 && cancel_ >= 0 && p[1].revents != 0) return Errorf("%s: cancelled", what);
    if (ready > 0) return nullptr;  // readiness, hang-up and errors all show in the next call
    // A timeout (ready == 0) and EINTR both loop back, and the deadline check at the top then
    // reports the timeout.
    if (ready < 0 && errno != EINTR) return Errorf("%s: poll: %s", what, os::ErrnoText(errno));
  }
}

Result<std::size_t> FdStream::Read(char* buffer, std::size_t size) {
  if (size == 0) return std::size_t{0};
  while (true) {
    if (Error err = await(POLLIN, "read")) return err;
    // MSG_DONTWAIT keeps recv from blocking when the readiness poll reported is gone; EAGAIN then
    // loops back to poll.
    const ssize_t n = socket_ ? ::recv(fd_, buffer, size, MSG_DONTWAIT) : ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return os::NewSyscallError("read", errno);
  }
}

Result<std::size_t> FdStream::writeSome(std::string_view data) {
  if (socket_) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE here instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
  } else {
    // After POLLOUT a pipe takes PIPE_BUF bytes without blocking.
    const ssize_t n = WriteWithoutSigpipe(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n >= 0) return static_cast<std::size_t>(n);
  }
  // A try that made no progress counts as zero bytes, and Write polls again.
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
  if (errno == EPIPE) return Error(std::make_shared<PeerClosedError>());
  return os::NewSyscallError("write", errno);
}

Error FdStream::Write(std::string_view data) {
  while (!data.empty()) {
    if (Error err = await(POLLOUT, "write")) return err;
    Result<std::size_t> n = writeSome(data);
    if (!n.ok()) return n.error();
    data.remove_prefix(*n);
  }
  return nullptr;
}

Result<bool> BufferedReader::fill() {
  // Refills only when every buffered byte is consumed, so resetting begin_ loses nothing.
  if (begin_ < end_) return true;
  Result<std::size_t> n = source_.Read(buffer_, kBufferSize);
  if (!n.ok()) return n.error();
  begin_ = 0;
  end_ = *n;
  return *n > 0;
}

Result<std::string> BufferedReader::ReadLine(std::size_t limit) {
  std::string line;
  while (true) {
    Result<bool> more = fill();
    if (!more.ok()) return more.error();
    if (!*more) return Errorf("unexpected EOF");
    const char* start = buffer_ + begin_;
    const void* lf = std::memchr(start, '\n', end_ - begin_);
    const std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : end_ - begin_;
    // limit + 2 leaves room for CR LF while gathering, so an overlong line fails before it is
    // fully buffered.
    if (line.size() + take > limit + 2) return Errorf("header line too long");
    line.append(start, take);
    begin_ += take;
    if (lf) break;
  }
  // Drops the LF, which is always the last byte since the loop only breaks on it.
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The final check is on the content alone: with limit 3, "abc\r\n" passes and "abcd\n" fails.
  if (line.size() > limit) return Errorf("header line too long");
  return line;
}

Error BufferedReader::ReadExactly(std::size_t count, std::string& out) {
  while (count > 0) {
    Result<bool> more = fill();
    if (!more.ok()) return more.error();
    if (!*more) return Errorf("unexpected EOF");
    const std::size_t take = std::min(count, end_ - begin_);
    out.append(buffer_ + begin_, take);
    begin_ += take;
    count -= take;
  }
  return nullptr;
}

Error BufferedReader::ReadToEnd(std::size_t limit, std::string& out) {
  std::size_t taken = 0;
  while (true) {
    Result<bool> more = fill();
    if (!more.ok()) return more.error();
    if (!*more) return nullptr;
    const std::size_t take = end_ - begin_;
    if (taken + take > limit) return Errorf("body exceeds %d bytes", limit);
    out.append(buffer_ + begin_, take);
    taken += take;
    // Marks the whole window consumed, so the next fill reads from the source.
    begin_ = end_;
  }
}

}  // namespace kestrane::plugin
