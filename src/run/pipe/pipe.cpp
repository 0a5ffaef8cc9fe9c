/*
 * Opens the connection to the agent core and carries the done message over it. DialPipe makes a
 * non-blocking Unix stream connection and retries only while the listener's backlog is full.
 * AgentCoreSocket::Dial then uses PeerUID to check that the listener runs as root or as this
 * program's effective user, sets the exchange deadline and wraps the stream in an HTTP protocol
 * client. Client sends one request through that client and reads its reply; SendDone turns the
 * outcome into log lines and a received flag.
 */
#include "run/pipe/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/log/log.h"
#include "common/os/error.h"

namespace kestrane::run::pipe {

namespace {

// Pause between connect attempts while the listener's backlog is full: an I/O back-off, not a
// wait the program prescribes, so it does not go through the program clock.
void BackOff() { ::poll(nullptr, 0, 10); }

}  // namespace

Result<std::unique_ptr<plugin::FdStream>> DialPipe(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address stays NUL-terminated only when the path is shorter than sun_path; with
  // Linux's 108-byte sun_path, a 107-byte path passes and a 108-byte one is refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return Errorf("dial unix %s: invalid socket path", path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("dial unix %s: socket: %s", path, os::ErrnoText(errno));
  auto stream = std::make_unique<plugin::FdStream>(fd, true);

  const plugin::Deadline deadline = plugin::DeadlineAfter(limit);
  // The deadline is checked only after a full-backlog refusal, so each retry costs about one 10 ms
  // back-off; any other error, a missing socket included, ends the dial at once.
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    // A non-blocking Unix connect reports a full backlog as EAGAIN and never waits by itself.
    if (code != EAGAIN) return Errorf("dial unix %s: connect: %s", path, os::ErrnoText(code));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("dial unix %s: connect: i/o timeout", path);
    }
    BackOff();
  }
  return stream;
}

Result<unsigned> PeerUID(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return Errorf("peer credentials: %s", os::ErrnoText(errno));
  }
  return static_cast<unsigned>(credentials.uid);
}

Result<std::unique_ptr<plugin::ProtocolClient>> AgentCoreSocket::Dial(std::string_view context) {
  Result<std::unique_ptr<plugin::FdStream>> dialed = DialPipe(settings_.path, settings_.connectTimeout);
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<plugin::FdStream> stream = std::move(dialed).value();

  // The done message is only for the agent core, which runs as root or as this program's user.
  Result<unsigned> uid = PeerUID(stream->fd());
  if (!uid.ok()) return uid.error();
  const unsigned self = ::geteuid();
  // Root (uid 0) and the effective uid are accepted; exchange returns the previous flag, so only
  // this object's first refusal is logged while every refusal still returns the error.
  if (*uid != 0 && *uid != self) {
    const std::string why =
        Sprintf("agent core pipe %s is held by uid %d, neither root nor uid %d", settings_.path, *uid, self);
    if (!peerRefusalLogged_.exchange(true)) log::Get().Error(context, kAgentCorePipeError, "%s", why);
    return Errorf("%s : %s", kAgentCorePipeError, why);
  }

  // The exchange clock starts here, after the connect and the peer check, not at the start of
  // Dial.
  stream->SetDeadline(plugin::DeadlineAfter(settings_.exchangeTimeout));
  return std::unique_ptr<plugin::ProtocolClient>(std::make_unique<plugin::ClientHTTP>(stream, stream));
}

Error Client::SendToAgentCore(const plugin::PluginInfo& info, const std::string& path, plugin::Response& response) {
  plugin::Request request;
  request.Path = path;
  request.Body = plugin::EncodePluginInfo(info);
  if (Error err = protocol_->SendRequest(request)) return err;
  return protocol_->ReceiveResponse(response);
}

bool Client::SendDone(const plugin::PluginInfo& info, std::string_view context) {
  plugin::Response response;
  if (Error err = SendToAgentCore(info, "/installcomplete", response)) {
    log::Get().Info(context, "Error sending done to agent core %v", err);
    return false;
  }
  if (response.Status == 200) {
    log::Get().Info(context, "installation done sent to core");
  } else {
    log::Get().Info(context, "non-ok status returned from sending done to core - status %v", response.Status);
  }
  return true;
}

}  // namespace kestrane::run::pipe
