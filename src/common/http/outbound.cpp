/*
 * Sends the program's own outbound requests. BuildRequest checks the address and turns the
 * caller's method, body and headers into a Request. CurlCommunication sends that Request through a
 * proxy client first when a proxy IP is given, and then through a direct client when the proxy
 * attempt fails. Both clients are TLS client services built from OutboundClientConfig, the proxy
 * one with the ProxySetting added. Log lines show configurations only through WithoutPassword.
 */
#include "common/http/outbound.h"

#include "common/http/service.h"
#include "common/http/url.h"
#include "common/log/log.h"

namespace kestrane::http {
namespace {

// A request as the debug lines show it.
struct Shown {
  // Holds a reference to the request, so a Shown is only used inside the log call that formats it.
  const Request& request;
  void FormatTo(std::string& out, const FormatSpec&) const {
    out += Sprintf("{%s %s %s}", request.Method, request.URL, ShowHeaders(request.Header));
  }
};

// Keeps only the first value of each header name, in the map's sorted name order, and skips names
// with no value. It then sets Vorantium-Agent-OS, replacing any value the caller gave under that
// name in any letter case. Example: {"Accept": ["a","b"], "X": []} gives the one line Accept: a.
Result<Request> BuildRequest(std::string_view method, std::string_view url, std::string_view body,
                             const Headers& headers, std::size_t answerLimit) {
  // An absolute address, or an absolute path (which fails later, when it is sent).
  if (!(url.starts_with('/') && !url.starts_with("//"))) {
    // A path such as "/a" skips parsing, while "//host/a" is parsed like any address. A parse
    // failure returns ParseURL's error unchanged.
    if (Result<URLParts> parts = ParseURL(url); !parts.ok()) return parts.error();
  }
  Request request;
  request.Method = std::string(method);
  request.URL = std::string(url);
  request.Body = std::string(body);
  // The limit passes straight through to the client; 0 keeps the whole body.
  request.BodyLimit = answerLimit;
  for (const auto& [name, values] : headers)
    if (!values.empty()) request.Header.emplace_back(name, values.front());
  SetHeader(request.Header, "Vorantium-Agent-OS", "linux");
  return request;
}

// The Communication that NewCommunication hands out.
class CurlCommunication final : public Communication {
 public:
  Result<Response> CreateAndExecuteRequest(std::string_view method, std::string_view url,
                                           std::string_view transactionID, std::string_view body,
                                           const Headers& headers, const std::optional<ProxySetting>& proxy,
                                           std::size_t answerLimit) override {
    log::Log& logger = log::Get();
    // With no proxy given, an empty ProxySetting stands in, and its empty IP skips the proxy
    // attempt.
    const ProxySetting setting = proxy.value_or(ProxySetting{});
    Result<Request> request = BuildRequest(method, url, body, headers, answerLimit);
    if (!request.ok()) return Errorf("CreateRequest-1 Failed url %s err: %v", url, request.error());

    // The direct service is made before the proxy attempt even when it is never used; it builds no
    // client until its first Do.
    std::unique_ptr<HTTPClientService> direct = GetClientServiceByType(kTLSClientType, OutboundClientConfig());
    logger.Debug(transactionID, "Without Proxy => Initialize HTTP client. Config: %+v", direct->Config());

    if (!setting.IP.empty()) {
      ClientConfig proxyConfig = OutboundClientConfig();
      proxyConfig.ProxySetting = setting;
      std::unique_ptr<HTTPClientService> viaProxy = GetClientServiceByType(kTLSClientType, proxyConfig);
      logger.Debug(transactionID, "%s With Proxy => Initialize HTTP client. Config: %+v", transactionID,
                   WithoutPassword(proxyConfig));
      // The proxy's credentials travel in the proxy client's own authentication, so that they
      // reach the proxy only and never the server behind a tunnel.
      logger.Debug(transactionID, "Request With-Proxy: %v => %s", Shown{*request}, url);
      Result<Response> answer = viaProxy->Do(*request);
      // Only a proxy answer that is not a proxy failure returns here. Any error, a refused tunnel
      // or a status such as 407 goes on to the direct attempt; a 200 through the proxy returns at
      // once.
      if (answer.ok() && !IsProxyFailure(answer)) return answer;
      logger.Debug(transactionID, "Request with proxy failed with error: %v",
                   answer.ok() ? Errorf("proxy answered %s", answer->Status) : answer.error());
      // The direct attempt gets a request built afresh from the same arguments.
      request = BuildRequest(method, url, body, headers, answerLimit);
      if (!request.ok()) return Errorf("CreateRequest-2 Failed url %s err: %v", url, request.error());
    }
    logger.Debug(transactionID, "Request Without-Proxy: %v => %s", Shown{*request}, url);
    // The direct answer is returned whatever its status; a network failure comes back already
    // classified by the service.
    return direct->Do(*request);
  }
};

}  // namespace

// The field names carry the units. UseIEProxy false lets ChooseProxy take an explicit ProxySetting
// before the environment's proxy.
ClientConfig OutboundClientConfig() {
  ClientConfig config;
  config.MaxIdleConns = 20;
  config.MaxIdleConnsPerHost = 20;
  config.IdleConnTimeoutMinute = 3;
  config.TimeoutMinute = 30;
  config.DialTimeoutSecond = 100;
  config.DialKeepAliveSecond = 30;
  config.TLSHandshakeTimeoutSecond = 30;
  config.ExpectContinueTimeoutSecond = 1;
  config.UseIEProxy = false;
  config.ValidateSSLCertificate = true;
  return config;
}

// Takes the configuration by value, so the caller's copy keeps its password; only the password is
// cleared and the user name stays.
ClientConfig WithoutPassword(ClientConfig config) {
  config.ProxySetting.Password.clear();
  return config;
}

std::shared_ptr<Communication> NewCommunication() { return std::make_shared<CurlCommunication>(); }

}  // namespace kestrane::http
