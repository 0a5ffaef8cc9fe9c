/*
 * Covers the three parts of proxy choice. NoProxyMatches decides whether a host and port are
 * exempt under a no-proxy list. ChooseProxy picks between the configured proxy and the proxy
 * environment variables. IsOfflineText decides whether error text counts as an offline failure.
 */
#include "common/http/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/http/message.h"
#include "tests/support/scoped_env.h"

namespace kestrane::http {
namespace {

using testing::ScopedEnv;

// A bare domain also matches its subdomains, but not a name that merely ends in the same letters.
// Hosts compare without regard to case, and entries are comma-separated with blanks allowed. An
// entry with a port applies only to that port, and an empty list exempts nothing.
TEST(NoProxy, MatchesHostsDomainsAndPorts) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool matches;
  } cases[] = {
      {"*", "anything", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "www.example.com", "443", true},
      {".example.com", "www.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"a.test, example.com", "EXAMPLE.com", "80", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"127.0.0.1", "127.0.0.1", "80", true},
      {"", "example.com", "443", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.matches) << c.list << " " << c.host;
}

TEST(ChooseProxy, ExplicitThenEnvironment) {
  ScopedEnv https("HTTPS_PROXY", "env-proxy:3128");
  // HTTP_PROXY is cleared, so the lower-case http_proxy is what http addresses take later in the
  // test.
  ScopedEnv http("HTTP_PROXY", std::nullopt);
  ScopedEnv lowerHttp("http_proxy", "http://lower:8080");
  ScopedEnv noProxy("NO_PROXY", "skip.test");

  ClientConfig config;
  config.ProxySetting = {"10.0.0.1", 3128, "user", "secret", "http"};
  std::optional<ProxyChoice> chosen = ChooseProxy(config, "https://server.test/file");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->URL, "http://10.0.0.1:3128");
  EXPECT_EQ(chosen->UserName, "user");
  EXPECT_EQ(chosen->Password, "secret");

  // An empty Protocol makes an address that does not parse: the environment decides.
  config.ProxySetting.Protocol = "";
  chosen = ChooseProxy(config, "https://server.test/file");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->URL, "http://env-proxy:3128");
  EXPECT_EQ(chosen->Password, "");

  // The system-proxy switch ignores the explicit proxy; http addresses take HTTP_PROXY.
  config.ProxySetting.Protocol = "http";
  // With UseIEProxy set, ChooseProxy uses only the environment. An http address takes http_proxy,
  // while a host under the NO_PROXY domain, or a scheme with no matching variable, gets no proxy.
  config.UseIEProxy = true;
  EXPECT_EQ(ChooseProxy(config, "http://server.test/")->URL, "http://lower:8080");
  EXPECT_FALSE(ChooseProxy(config, "https://www.skip.test/"));
  EXPECT_FALSE(ChooseProxy(config, "ftp://server.test/"));
}

TEST(Offline, PhrasesAreMatchedAsWritten) {
  EXPECT_TRUE(IsOfflineText("dial tcp 127.0.0.1:1: connect: connection refused"));
  EXPECT_TRUE(IsOfflineText("dial tcp: lookup x: no such host"));
  EXPECT_TRUE(IsOfflineText("timeout: Connection timed out after 1001 milliseconds"));
  // The phrases after the first begin with a blank.
  EXPECT_FALSE(IsOfflineText("connection refused"));
  EXPECT_FALSE(IsOfflineText("tls: SSL certificate problem: unable to get local issuer certificate"));
}

}  // namespace
}  // namespace kestrane::http
