// The agent-core pipe: the done message that tells the agent core that the installation run is
// over, sent as one HTTP request over the agent core's Unix socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/plugin/protocol.h"
#include "common/plugin/stream.h"

namespace kestrane::run::pipe {

// Settings, replaceable in tests: the agent core's socket, how long a connect may take, and how
// long the whole exchange (request and response) may take once connected.
inline std::string AgentCorePipePath = "/tmp/installerpipe";
inline std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(60);
inline std::chrono::milliseconds ExchangeTimeout = std::chrono::seconds(60);

// The error code of a refused peer.
inline constexpr std::string_view kAgentCorePipeError = "KSAgentCorePipeError";

// Connects a Unix stream socket to `path`, trying for at most `limit` while the listener's
// backlog is full. A missing socket or one that nobody listens on fails at once.
Result<std::unique_ptr<plugin::FdStream>> DialPipe(const std::string& path, std::chrono::milliseconds limit);

// The user id of the process listening at the other end of a connected Unix socket.
Result<unsigned> PeerUID(int fd);

// Connects to the agent core at AgentCorePipePath within ConnectTimeout and wraps the
// connection in a clientHTTP whose exchange must end within ExchangeTimeout. The listener must
// run as root or as this program's user; any other listener is refused as if the agent core
// were unreachable, and the refusal is logged once per process at ERROR with its uid under
// `context`. The connection carries one message.
Result<std::unique_ptr<plugin::ProtocolClient>> dialAgentCorePipeImpl(std::string_view context);
inline std::function<decltype(dialAgentCorePipeImpl)> DialAgentCorePipe = dialAgentCorePipeImpl;

// Tests only: lets the next refused listener be logged again.
void ResetPeerRefusalLogForTest();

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
