/*
 * Wraps a lazily built Client in a client service. clientService keeps a copy of the configuration
 * and a TLS flag, builds the Client on the first Create, Do or SetCheckRedirect, and passes Do's
 * errors through ClassifyNetworkError. IsProxyFailure reads either the error text or the response
 * to tell a proxy failure from a server's answer.
 */
#include "common/http/service.h"

namespace kestrane::http {
namespace {

// The basic and the TLS service differ only in the client that Create builds.
class clientService final : public HTTPClientService {
 public:
  clientService(const ClientConfig& config, bool tls) : config_(config), tls_(tls) {}

  void Create() override {
    // The client is built only once, so a redirect rule installed earlier stays on the client that
    // later Do calls use.
    if (!client_) client_ = std::make_unique<Client>(config_, tls_);
  }

  Result<Response> Do(Request request) override {
    Create();
    Result<Response> response = client_->Do(std::move(request));
    // Only errors are classified; a response of any status passes unchanged.
    if (!response.ok()) return ClassifyNetworkError(response.error());
    return response;
  }

  void SetCheckRedirect(CheckRedirect rule) override {
    Create();
    client_->SetCheckRedirect(std::move(rule));
  }

  const ClientConfig& Config() const override { return config_; }

 private:
  ClientConfig config_;
  bool tls_;
  std::unique_ptr<Client> client_;
};

}  // namespace

std::unique_ptr<HTTPClientService> GetClientServiceByType(int clientType, const ClientConfig& config) {
  // Any type other than kTLSClientType gives the basic client.
  return std::make_unique<clientService>(config, clientType == kTLSClientType);
}

Error ClassifyNetworkError(Error err) {
  // A null error passes through unchanged. Example: "connection refused" becomes "ErrClientOffline
  // : connection refused".
  if (err && IsOfflineText(err.Text())) return Errorf("%s : %v", kErrClientOffline, err);
  return err;
}

bool IsProxyFailureStatus(int status) {
  return status == 305 || status == 401 || status == 403 || status == 407 || status == 504;
}

bool IsProxyFailure(const Result<Response>& sent) {
  // For a failed send only the error text decides, so an error without "proxyconnect", such as a
  // timeout, is not a proxy failure.
  if (!sent.ok()) return sent.error().Text().find("proxyconnect") != std::string::npos;
  return sent->ProxyRefused || IsProxyFailureStatus(sent->StatusCode);
}

}  // namespace kestrane::http
