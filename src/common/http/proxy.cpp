/*
 * Picks the proxy for a request. ChooseProxy takes the explicit ProxySetting when UseIEProxy is
 * off and the setting's address parses, and otherwise falls back to the proxy named by environment
 * variables. EnvironmentProxy reads the variable for the request's scheme and drops the proxy when
 * NoProxyMatches finds the target in NO_PROXY. NoProxyMatches walks the comma-separated list one
 * entry at a time and returns at the first entry that matches.
 */
#include "common/http/proxy.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "common/format/format.h"
#include "common/http/url.h"
#include "common/text/text.h"

namespace kestrane::http {
namespace {

// An empty variable counts as unset, so an empty HTTPS_PROXY lets https_proxy through.
std::string Environment(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// Only http and https addresses get a proxy; any other scheme, or an address that does not parse,
// goes direct. The port compared with NO_PROXY is the one ParseURL fills in, which is the scheme's
// default when the address names none.
std::optional<ProxyChoice> EnvironmentProxy(std::string_view requestURL) {
  Result<URLParts> target = ParseURL(requestURL);
  if (!target.ok()) return std::nullopt;
  const std::string& scheme = target->scheme;
  std::string proxy;
  if (scheme == "https") proxy = Environment("HTTPS_PROXY", "https_proxy");
  else if (scheme == "http") proxy = Environment("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  if (NoProxyMatches(Environment("NO_PROXY", "no_proxy"), target->host, target->port)) return std::nullopt;
  // A proxy named without a scheme is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  // Environment proxies carry no separate credentials; any user information stays inside the URL.
  return ProxyChoice{proxy, "", ""};
}

}  // namespace

bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  const std::string name = text::ToLower(host);
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    std::string entry = text::ToLower(text::TrimSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry == "*") return true;
    // "host:port" limits the entry to one port; an IPv6 address keeps its colons.
    if (const std::size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                                     entry.find(':') == colon) {
      // Example: the entry "api.example.com:8443" is skipped for port "443". For port "8443" it is
      // cut to "api.example.com" and compared with the host below.
      if (entry.substr(colon + 1) != port) continue;
      entry.resize(colon);
    }
    // A leading dot is dropped, so ".example.com" and "example.com" match the same hosts. An entry
    // that is only "." or is left empty after the port is cut is skipped.
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The suffix must start on a label boundary. "example.com" matches "a.example.com" but not
    // "badexample.com", because the byte before the suffix must be a dot.
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<ProxyChoice> ChooseProxy(const ClientConfig& config, std::string_view requestURL) {
  const ProxySetting& setting = config.ProxySetting;
  if (!config.UseIEProxy && !setting.IP.empty()) {
    const std::string address = Sprintf("%s://%s:%d", setting.Protocol, setting.IP, setting.Port);
    if (ParseURL(address).ok()) return ProxyChoice{address, setting.UserName, setting.Password};
  }
  return EnvironmentProxy(requestURL);
}

}  // namespace kestrane::http
