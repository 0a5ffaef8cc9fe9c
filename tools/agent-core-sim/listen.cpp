/*
 * Serves a Unix socket that speaks HTTP for a few requests. Endpoint binds under a temporary name,
 * listens, renames the socket into place, and turns SIGINT, SIGTERM and SIGHUP into a readable
 * signalfd. Listen then polls the socket and the signalfd together until enough requests were
 * served, the overall deadline passes or a signal arrives. Serve takes one request per connection,
 * prints it as a JSON line and writes the configured answer. Endpoint's destructor closes both
 * descriptors, unlinks the socket only if its inode is unchanged, and restores the signal mask.
 */
#include "tools/agent-core-sim/listen.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/plugin/protocol.h"
#include "common/plugin/stream.h"

namespace kestrane::sim {

namespace {

// The listening socket, its file and the signal descriptor; everything goes when it does.
class Endpoint {
 public:
  ~Endpoint() {
    if (fd_ >= 0) ::close(fd_);
    if (signals_ >= 0) ::close(signals_);
    // Remove the socket file only while it is still ours.
    struct stat st{};
    // inode_ is recorded right after the rename; a different inode means another file took the
    // path, and that file is left alone.
    if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    // staged_ stays set only when Open stopped between choosing the name and the rename, so a
    // bound but unrenamed socket file is removed.
    if (!staged_.empty()) ::unlink(staged_.c_str());
    // Restores the calling thread's mask as it was before watchSignals blocked the three signals.
    if (masked_) ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  }

  Error Open(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // For /tmp/installerpipe in process 1234 the staged name is /tmp/installerpipe.1234.tmp. It
    // must be shorter than sun_path so the zeroed address keeps a terminating zero, hence the >=.
    staged_ = Sprintf("%s.%d.tmp", path, ::getpid());
    if (staged_.size() >= sizeof(address.sun_path)) return Errorf("socket path %s is too long", path);
    std::memcpy(address.sun_path, staged_.data(), staged_.size());

    struct stat st{};
    // An existing socket is taken as stale and unlinked; any other kind of file ends Open before
    // anything is created.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Errorf("refusing to replace %s: not a socket", path);
      ::unlink(path.c_str());  // a stale socket of an earlier listener
    }
    ::unlink(staged_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Errorf("socket: %s", strerror(errno));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      // errno is saved before anything else can change it; staged_ is cleared because a failed
      // bind created no file.
      const int code = errno;
      staged_.clear();
      return Errorf("bind %s: %s", path, strerror(code));
    }
    if (::listen(fd_, 16) != 0) return Errorf("listen %s: %s", path, strerror(errno));
    // The file appears under its real name only once connections are accepted.
    if (::rename(staged_.c_str(), path.c_str()) != 0) return Errorf("rename to %s: %s", path, strerror(errno));
    staged_.clear();
    path_ = path;
    if (::lstat(path.c_str(), &st) == 0) inode_ = st.st_ino;
    // Runs only after the socket is in place; if it fails, the destructor still removes the
    // socket.
    return watchSignals();
  }

  int fd() const { return fd_; }
  int signals() const { return signals_; }

 private:
  Error watchSignals() {
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, signal);
    // Blocked signals lose their default action of ending the process and are delivered only
    // through the signalfd; savedMask_ keeps the previous mask.
    if (::pthread_sigmask(SIG_BLOCK, &mask, &savedMask_) != 0) return Errorf("cannot hold signals");
    masked_ = true;
    signals_ = ::signalfd(-1, &mask, SFD_CLOEXEC);
    if (signals_ < 0) return Errorf("signalfd: %s", strerror(errno));
    return nullptr;
  }

  int fd_ = -1;
  int signals_ = -1;
  std::string path_;
  std::string staged_;
  ino_t inode_ = 0;
  bool masked_ = false;
  sigset_t savedMask_{};
};

std::string RequestLine(const std::string& method, const plugin::Request& request) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, values] : request.Headers) headers[name] = values;
  nlohmann::ordered_json j = {{"method", method}, {"path", request.Path}, {"headers", headers}, {"body", request.Body}};
  // An indent of -1 gives a single line, ensure_ascii is off, and invalid UTF-8 in the body is
  // replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads one request from a new connection and answers it. Returns whether a request came.
bool Serve(int connection, const ListenOptions& options, std::ostream& out, std::ostream& err) {
  auto stream = std::make_shared<plugin::FdStream>(connection, true);
  // Connections are served one at a time, so this deadline bounds how long a silent client can
  // hold up the listener.
  stream->SetDeadline(plugin::DeadlineAfter(options.clientLimit));
  plugin::BufferedReader reader(*stream);
  plugin::Request request;
  Result<std::string> method = plugin::ReadRequest(reader, request);
  plugin::Response response;
  // A malformed request gets a 400 whose write errors are ignored, and it does not count toward
  // `count`.
  if (!method.ok()) {
    err << "agent-core-sim: bad request: " << method.error().Text() << std::endl;
    response.Status = 400;
    plugin::WriteResponse(*stream, response).Ignore();
    return false;
  }
  // Only well-formed requests are printed, one line each, before the answer is written.
  out << RequestLine(*method, request) << std::endl;
  response.Status = options.status;
  response.Body = options.body;
  response.TransactionID = options.requestID;
  // A failed answer is reported, but the request still counts because it was received.
  if (Error e = plugin::WriteResponse(*stream, response)) {
    err << "agent-core-sim: cannot answer: " << e.Text() << std::endl;
  }
  return true;
}

// Milliseconds until `deadline` for poll: -1 without one, never negative.
int PollWait(plugin::Deadline deadline) {
  if (deadline == plugin::kNoDeadline) return -1;
  // ceil rounds up, so a deadline 0.3 ms away waits 1 ms instead of polling with 0 and spinning; a
  // passed deadline gives 0, and a far one is capped at INT_MAX.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

}  // namespace

Result<ListenEnd> Listen(const ListenOptions& options, std::ostream& out, std::ostream& err) {
  Endpoint endpoint;
  if (Error e = endpoint.Open(options.socketPath)) return e;
  err << "agent-core-sim: listening on " << options.socketPath << std::endl;
  // A zero or negative limit means no deadline; the deadline covers the whole listen, not each
  // wait.
  const plugin::Deadline deadline =
      options.timeLimit.count() > 0 ? plugin::DeadlineAfter(options.timeLimit) : plugin::kNoDeadline;
  int answered = 0;
  while (answered < options.count) {
    pollfd watched[2] = {{endpoint.fd(), POLLIN, 0}, {endpoint.signals(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, PollWait(deadline));
    // After an interruption the wait is computed again from the same deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Errorf("poll: %s", strerror(errno));
    if (ready == 0) return ListenEnd::kTimeLimit;
    // A signal wins over a pending connection when both are ready in the same round.
    if (watched[1].revents != 0) return ListenEnd::kSignal;
    // One connection is taken per poll round and served before polling again.
    const int connection = ::accept4(endpoint.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;  // the client gave up before we took it
    if (Serve(connection, options, out, err)) ++answered;
  }
  return ListenEnd::kDone;
}

}  // namespace kestrane::sim
