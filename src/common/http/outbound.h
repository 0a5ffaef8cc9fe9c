// Outbound requests of the program's own calls (web functions): first through a given proxy,
// then directly when the proxy fails.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "common/http/client_config.h"
#include "common/http/message.h"

namespace kestrane::http {

// The fixed settings of outbound-request clients; they are not configurable.
ClientConfig OutboundClientConfig();

class Communication {
 public:
  virtual ~Communication() = default;

  // Sends `method` to `url` with `body` and the first value of every header, plus
  // "Vorantium-Agent-OS: linux". With a proxy (IP not empty) the request goes through it
  // first, its credentials answering the proxy's basic authentication; an error, a refused
  // tunnel, or one of the proxy-failure statuses 305, 401, 403, 407, 504, sends it again
  // directly. The direct answer is returned whatever its status; its failure is the error.
  // An answer whose body is longer than `answerLimit` bytes (0: no limit) stops there, with
  // the response's BodyError. `transactionID` only marks the log lines, which never show a
  // proxy password.
  // Errors: "CreateRequest-1 Failed url %s err: %v" for an address that does not parse.
  virtual Result<Response> CreateAndExecuteRequest(std::string_view method, std::string_view url,
                                                   std::string_view transactionID, std::string_view body,
                                                   const Headers& headers,
                                                   const std::optional<ProxySetting>& proxy,
                                                   std::size_t answerLimit) = 0;
};

// A new outbound-request object, logging through the process logger.
std::shared_ptr<Communication> NewCommunication();

// `config` as the log may show it: the proxy password left out.
ClientConfig WithoutPassword(ClientConfig config);

}  // namespace kestrane::http
