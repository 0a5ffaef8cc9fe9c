// Which proxy a request goes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http/client_config.h"

namespace kestrane::http {

struct ProxyChoice {
  std::string URL;  // "scheme://host:port"; from the environment it may carry user information
  std::string UserName;
  std::string Password;
};

// The proxy for a request to `requestURL` under `config`:
//   - UseIEProxy: the environment's proxy;
//   - otherwise an explicit ProxySetting (IP not empty) as "%s://%s:%d" of Protocol, IP and
//     Port, with its credentials; when that address does not parse (an empty Protocol, say),
//     the environment's proxy;
//   - otherwise the environment's proxy.
// The environment's proxy is HTTPS_PROXY for https addresses and HTTP_PROXY for http ones
// (upper case first, then lower case), unless NO_PROXY (or no_proxy) names the host. None:
// a direct connection.
std::optional<ProxyChoice> ChooseProxy(const ClientConfig& config, std::string_view requestURL);

// True when the NO_PROXY list `noProxy` names `host` (port `port`): "*", a host name or its
// parent domain (with or without a leading dot), an address, or any of these with ":port".
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace kestrane::http
