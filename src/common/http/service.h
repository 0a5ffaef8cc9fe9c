// Client services: an HTTP client built lazily from a ClientConfig, whose network failures
// are classified as offline where they mean that the endpoint cannot reach the network.
#pragma once

#include <memory>

#include "common/http/client.h"
#include "common/http/client_config.h"
#include "common/http/message.h"

namespace kestrane::http {

// The client type of the TLS client service; every other value selects the basic one.
inline constexpr int kTLSClientType = 20;

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // Builds the client from the service's configuration on first use; later calls do nothing.
  virtual void Create() = 0;
  // Sends `request` with the built client. A response comes back whatever its status; a
  // network failure is an error, "ErrClientOffline : <error>" when its text holds one of the
  // offline phrases. Not safe for concurrent first use.
  virtual Result<Response> Do(Request request) = 0;
  // Installs a redirect rule on the built client (building it first); it stays until replaced.
  virtual void SetCheckRedirect(CheckRedirect rule) = 0;
  // The configuration the service builds its client from.
  virtual const ClientConfig& Config() const = 0;
};

// A new client service of `clientType` holding a copy of `config`; no client is built yet.
std::unique_ptr<HTTPClientService> GetClientServiceByType(int clientType, const ClientConfig& config);

// A network failure as Do reports it.
Error ClassifyNetworkError(Error err);

// The proxy-failure statuses 305, 401, 403, 407 and 504.
bool IsProxyFailureStatus(int status);

// Whether `sent` failed because of its proxy rather than the server: the proxy could not be
// reached or never answered ("proxyconnect" in the error), refused the tunnel, or answered a
// proxy-failure status. The request may then go again without the proxy.
bool IsProxyFailure(const Result<Response>& sent);

}  // namespace kestrane::http
