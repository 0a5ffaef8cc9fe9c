// Outbound requests: proxy first, directly after a proxy failure, with the log never showing a
// proxy password.
#include "common/http/outbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto/base64.h"
#include "common/log/log.h"
#include "tests/support/http/test_server.h"
#include "tests/support/log_capture.h"

namespace kestrane::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Received;
using testing::TestServer;

// Each test gets a log capture at trace level and one TLS server serving /fn. logs_ is declared
// first, so it is built before the server and captures from the start.
class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TlsMaterial::Trusted();
    server_.Serve("/fn", "value");
  }

  // Makes a new communication object for every call and passes a fixed transaction ID, an empty
  // body and a zero last argument. std::nullopt as the proxy means no proxy.
  Result<Response> Call(const std::string& url, const std::optional<ProxySetting>& proxy, const Headers& headers = {}) {
    return NewCommunication()->CreateAndExecuteRequest("GET", url, "tx-1", "", headers, proxy, 0);
  }

  testing::LogCapture logs_{kestrane::log::kTrace};
  TestServer server_;
};

TEST_F(OutboundTest, SendsTheFirstValueOfEachHeaderAndTheOperatingSystem) {
  // endpointID has two values and Empty has none. Only the first value is sent, and only once, and
  // a header with no values arrives empty. The client also adds an operating-system header of its
  // own.
  Result<Response> response = Call(server_.URL("/fn"), std::nullopt,
                                   {{"endpointID", {"E1", "E2"}}, {"Empty", {}}, {"Accept", {"*/*"}}});
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->Body, "value");
  const Received sent = server_.Requests().back();
  EXPECT_EQ(sent.Header("endpointID"), "E1");
  EXPECT_EQ(sent.Header("Vorantium-Agent-OS"), "linux");
  int endpointLines = 0;
  for (const auto& [name, value] : sent.headers) endpointLines += name == "endpointID";
  EXPECT_EQ(endpointLines, 1);
  EXPECT_EQ(sent.Header("Empty"), "");
}

// The server gets the credentials; the debug lines show the headers without their values.
TEST_F(OutboundTest, DebugLinesLeaveCredentialsOut) {
  Result<Response> response = Call(server_.URL("/fn"), std::nullopt,
                                   {{"Vorantium-Agent-Payload-Sign", {"sig-123"}}, {"authorization", {"Bearer tok-456"}},
                                    {"endpointID", {"E1"}}});
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(server_.Requests().back().Header("Vorantium-Agent-Payload-Sign"), "sig-123");
  // The debug line lists every header name, but the two credential headers show an empty value
  // list while ordinary headers keep their values.
  EXPECT_THAT(logs_.Text(), HasSubstr("Vorantium-Agent-Payload-Sign:[] authorization:[] endpointID:[E1]"));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("sig-123")));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("tok-456")));
}

TEST_F(OutboundTest, AddressThatDoesNotParse) {
  // The space inside the scheme makes the URL fail to parse. This is reported under the
  // CreateRequest-1 prefix, with no connection made.
  Result<Response> response = Call("ht tp://bad address", std::nullopt);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Text(), StartsWith("CreateRequest-1 Failed url ht tp://bad address err: parse "));
}

TEST_F(OutboundTest, ProxyThatAnswers407FallsBackToADirectRequestWithoutCredentials) {
  // kRefusingProxy answers every request with 407. The client then retries directly, for both the
  // HTTPS and the plain server, and both calls end with 200.
  testing::RawServer proxy(testing::RawServer::Mode::kRefusingProxy);
  TestServer plain(false);
  plain.Serve("/fn", "plain value");
  for (const std::string& url : {server_.URL("/fn"), plain.URL("/fn")}) {
    Result<Response> response = Call(url, ProxySetting{"127.0.0.1", proxy.Port(), "agent", "pw:1", "http"});
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->StatusCode, 200);
  }
  // The proxy got the credentials, the servers never did.
  const std::string credential = "Proxy-Authorization: Basic " + crypto::Base64Encode("agent:pw:1");
  // Two heads, one for each URL, the first being the CONNECT for HTTPS. Each carries the Base64 of
  // the user and password joined by a colon, including the colon inside the password.
  ASSERT_EQ(proxy.Heads().size(), 2u);
  EXPECT_THAT(proxy.Heads()[0], StartsWith("CONNECT 127.0.0.1:"));
  for (const std::string& head : proxy.Heads()) EXPECT_THAT(head, HasSubstr(credential));
  // The direct retries carry no Proxy-Authorization header. The log records the fallback without
  // the password, in plain or encoded form.
  EXPECT_EQ(server_.Requests().back().Header("Proxy-Authorization"), "");
  EXPECT_EQ(plain.Requests().back().Header("Proxy-Authorization"), "");
  EXPECT_THAT(logs_.Text(), HasSubstr("Request with proxy failed with error"));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("pw:1")));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr(crypto::Base64Encode("agent:pw:1"))));
}

// With a working proxy the request reaches the plain server once, through the proxy (shown by its
// Via header), and no direct second request follows.
TEST_F(OutboundTest, WorkingProxyIsTheOnlyRoute) {
  testing::Tinyproxy proxy;
  TestServer plain(false);
  plain.Serve("/fn", "plain value");
  Result<Response> response = Call(plain.URL("/fn"), ProxySetting{"127.0.0.1", proxy.Port(), "", "", "http"});
  ASSERT_TRUE(response.ok()) << response.error().Text();
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_THAT(plain.Requests()[0].Header("Via"), HasSubstr("tinyproxy"));
}

TEST_F(OutboundTest, UnreachableProxyAndServer) {
  const int closed = testing::ClosedPort();
  // The closed proxy port makes the proxied attempt fail, and the direct attempt then reaches the
  // server exactly once.
  Result<Response> response = Call(server_.URL("/fn"), ProxySetting{"127.0.0.1", closed, "", "", "http"});
  ASSERT_TRUE(response.ok()) << response.error().Text();  // the direct attempt worked
  EXPECT_EQ(server_.Count("/fn"), 1);

  // With no proxy there is nothing to fall back on, so the refused direct connection is the result
  // and is marked offline.
  response = Call("https://127.0.0.1:" + std::to_string(closed) + "/fn", std::nullopt);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Text(), StartsWith("ErrClientOffline : "));
}

TEST_F(OutboundTest, ServerErrorsOnTheDirectRouteAreResponses) {
  // A 503 on the direct route comes back as a response carrying its status, not as a failed call.
  server_.Handle("/down", [](const Received&) { return testing::Answer{503, "later"}; });
  Result<Response> response = Call(server_.URL("/down"), std::nullopt);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->StatusCode, 503);
}

}  // namespace
}  // namespace kestrane::http
