// An HTTP client built from a ClientConfig over libcurl: one handle whose connection cache and
// TLS session cache live as long as the client.
#pragma once

#include <memory>
#include <optional>

#include "common/clock/clock.h"
#include "common/http/client_config.h"
#include "common/http/message.h"

namespace kestrane::http {

struct CurlLibrary;

class Client {
 public:
  // `tls`: the TLS client (server certificates checked unless ValidateSSLCertificate is false);
  // otherwise the basic client, which always checks them. Both take the trust store from
  // SSL_CERT_FILE and SSL_CERT_DIR when those are set, as OpenSSL's tools do.
  Client(const ClientConfig& config, bool tls);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and follows redirects (301, 302, 303, 307, 308 with a Location) as long
  // as the redirect rule allows; the default rule stops after 10 requests. Whatever the rule,
  // a redirect from HTTPS to plain HTTP is refused, and one to another origin (scheme, host or
  // port than the first request's) is sent without the agent's headers (IsAgentHeader).
  // Returns the final response whatever its status, once its head has arrived; a body that
  // breaks off later, or outgrows the request's BodyLimit, is the response's BodyError.
  // Otherwise an error such as
  //   Get "https://host/file": dial tcp host:443: connect: connection refused
  // whose text carries "connection refused", "no such host" or "timeout" for those failures
  // and begins its reason with "proxyconnect" when the transfer ended before the proxy had
  // connected it (the proxy unreachable, or silent on a tunnel request). A proxy that refuses
  // a tunnel comes back as a response with the proxy's status (407, say) and ProxyRefused.
  // TimeoutMinute bounds the whole exchange, redirects and body included, as clock::Now
  // counts it: past it, a "timeout" error, or the BodyError once the head has arrived. Limits
  // too large to count are clamped to very long ones.
  Result<Response> Do(Request request);

  void SetCheckRedirect(CheckRedirect rule) { checkRedirect_ = std::move(rule); }

  // What one request of a chain produced; the transfer callbacks fill it.
  struct Attempt;

 private:
  Attempt Send(const Request& request, std::optional<clock::Time> deadline);

  ClientConfig config_;
  bool tls_;
  const CurlLibrary* curl_ = nullptr;
  void* handle_ = nullptr;  // the CURL easy handle
  Error unusable_;          // why there is no handle
  CheckRedirect checkRedirect_;
};

}  // namespace kestrane::http
