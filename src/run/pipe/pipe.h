// The agent-core pipe: the done message that tells the agent core that the installation run is
// over, sent as one HTTP request over the agent core's Unix socket.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/plugin/protocol.h"
#include "common/plugin/stream.h"

namespace kestrane::run::pipe {

// The error code of a refused peer.
inline constexpr std::string_view kAgentCorePipeError = "KSAgentCorePipeError";

// Connects a Unix stream socket to `path`, trying for at most `limit` while the listener's
// backlog is full. A missing socket or one that nobody listens on fails at once.
Result<std::unique_ptr<plugin::FdStream>> DialPipe(const std::string& path, std::chrono::milliseconds limit);

// The user id of the process listening at the other end of a connected Unix socket.
Result<unsigned> PeerUID(int fd);

// The socket the agent core listens on, unless the environment names another.
inline constexpr std::string_view kDefaultAgentCorePipePath = "/tmp/installerpipe";

// Where the agent core listens, how long a connect may take, and how long the whole exchange
// (request and response) may take once connected.
struct PipeSettings {
  std::string path{kDefaultAgentCorePipePath};
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds exchangeTimeout = std::chrono::seconds(60);
};

// The way to the agent core. The production one is AgentCoreSocket; a test derives from
// AgentCorePipeWrapper, or from this class, to stand in for the agent core.
class AgentCorePipe {
 public:
  virtual ~AgentCorePipe() = default;

  // A connection to the agent core that carries one message; the error when it cannot be
  // reached. `context` is the log context of what the pipe logs.
  virtual Result<std::unique_ptr<plugin::ProtocolClient>> Dial(std::string_view context) = 0;
};

// The agent core's Unix socket.
class AgentCoreSocket final : public AgentCorePipe {
 public:
  explicit AgentCoreSocket(PipeSettings settings) : settings_(std::move(settings)) {}

  // Connects to settings.path within connectTimeout and wraps the connection in a ClientHTTP
  // whose exchange must end within exchangeTimeout. The listener must run as root or as this
  // program's user; any other listener is refused as if the agent core were unreachable, and
  // the refusal is logged once per object at ERROR with its uid under `context`. Thread-safe.
  Result<std::unique_ptr<plugin::ProtocolClient>> Dial(std::string_view context) override;

 private:
  PipeSettings settings_;
  std::atomic<bool> peerRefusalLogged_{false};
};

// Forwards every call to `target`, which must outlive it.
class AgentCorePipeWrapper : public AgentCorePipe {
 public:
  explicit AgentCorePipeWrapper(AgentCorePipe& target) : target_(target) {}
  Result<std::unique_ptr<plugin::ProtocolClient>> Dial(std::string_view context) override {
    return target_.Dial(context);
  }

 private:
  AgentCorePipe& target_;
};

// The pipe client: one protocol channel to the agent core.
class Client {
 public:
  explicit Client(std::unique_ptr<plugin::ProtocolClient> protocol) : protocol_(std::move(protocol)) {}

  // Sends `info` as the JSON body of a request for `path` and reads the reply into `response`.
  // A write failure returns at once and leaves `response` as it was; a read failure leaves in it
  // what was received.
  Error SendToAgentCore(const plugin::PluginInfo& info, const std::string& path, plugin::Response& response);

  // Sends `info` to "/installcomplete" and logs the outcome at INFO under `context`: "installation
  // done sent to core" for 200, the status for any other, the error for a failure. Returns
  // whether the agent core received it (a reply came, whatever its status); the outcome changes
  // nothing else.
  bool SendDone(const plugin::PluginInfo& info, std::string_view context);

 private:
  std::unique_ptr<plugin::ProtocolClient> protocol_;
};

}  // namespace kestrane::run::pipe
