// The client services against real servers on loopback: HTTPS with a test CA, redirects,
// broken bodies, refused connections, silent servers and proxies.
#include "common/http/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock/clock.h"
#include "common/http/curl_library.h"
#include "common/seam.h"
#include "tests/support/http/test_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"

namespace kestrane::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Answer;
using testing::Received;
using testing::TestServer;

// Every test runs against real servers on loopback. SetUp calls TlsMaterial::Trusted before any
// server or client is built, so the test TLS material is ready first.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::TlsMaterial::Trusted(); }

  // Builds a fresh TLS-type client for each call, so tests that use Get never share a connection
  // or a redirect rule. The request has no headers, no body and a null writer, so the body comes
  // back in Response::Body.
  Result<Response> Get(const std::string& url, ClientConfig config = {}) {
    return GetClientServiceByType(kTLSClientType, config)->Do(Request{"GET", url, {}, "", nullptr});
  }
};

// A 503 is not an error: Do succeeds and returns the status code, the status line, the body and
// the headers. The header is looked up in lower case, so HeaderValue has to match names regardless
// of case.
TEST_F(ClientTest, ReturnsEveryStatusAsAResponse) {
  TestServer server;
  server.Handle("/busy", [](const Received&) { return Answer{503, "try later", {{"Retry-After", "5"}}}; });
  Result<Response> response = Get(server.URL("/busy"));
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->StatusCode, 503);
  EXPECT_EQ(response->Status, "503 Service Unavailable");
  EXPECT_EQ(response->Body, "try later");
  EXPECT_EQ(HeaderValue(response->Header, "retry-after"), "5");
}

TEST_F(ClientTest, SendsHeadersAndReusesItsConnection) {
  TestServer server;
  server.Serve("/a", "A");
  // One service sends all three requests so that they can share a connection. The test itself
  // checks only that each request arrives and that the third still carries the header.
  auto service = GetClientServiceByType(kTLSClientType, {});
  for (int i = 0; i < 3; ++i) {
    Result<Response> response = service->Do(Request{"GET", server.URL("/a"), {{"X-Test", "1"}}, "", nullptr});
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->Body, "A");
  }
  const std::vector<Received> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].Header("X-Test"), "1");
  EXPECT_EQ(requests[2].Header("Accept"), "");  // nothing of its own beyond what HTTP needs
}

TEST_F(ClientTest, ClassifiesOfflineFailures) {
  // ClosedPort gives a loopback port with nothing listening, so the connection is refused at once.
  // The expected error text starts with the ErrClientOffline prefix, then the method and the
  // quoted URL, then the dial failure.
  const std::string refused = "https://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x";
  Result<Response> response = Get(refused);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Text(), StartsWith("ErrClientOffline : Get \"" + refused + "\": dial tcp"));
  EXPECT_THAT(response.error().Text(), HasSubstr(": connection refused"));

  // A label longer than 63 characters fails in the local resolver, without asking any server.
  const std::string unknown = "https://" + std::string(70, 'a') + ".invalid/x";
  response = Get(unknown);
  ASSERT_FALSE(response.ok());
  // A failed name lookup gets the same offline prefix as a refused connection, so callers can
  // treat both the same way.
  EXPECT_THAT(response.error().Text(), StartsWith("ErrClientOffline : "));
  EXPECT_THAT(response.error().Text(), HasSubstr(": no such host"));
}

// A server that accepts the connection but never speaks stalls the TLS handshake. With both
// timeouts set to one second, the call must fail as offline with a timeout well inside the
// ten-second margin.
TEST_F(ClientTest, SilentServerIsBoundedByTheConnectTimeouts) {
  testing::RawServer silent(testing::RawServer::Mode::kSilent);
  ClientConfig config;
  config.DialTimeoutSecond = 1;
  config.TLSHandshakeTimeoutSecond = 1;
  const auto start = std::chrono::steady_clock::now();
  Result<Response> response = Get("https://127.0.0.1:" + std::to_string(silent.Port()) + "/", config);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().Text(), StartsWith("ErrClientOffline : "));
  EXPECT_THAT(response.error().Text(), HasSubstr("timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ClientTest, ServerThatNeverAnswersIsBoundedByTheWholeRequestTime) {
  // The program's clock runs a minute for every real second: the one-minute limit passes in
  // about a second, and the test never waits for the limit itself.
  const clock::Time start = clock::nowImpl();
  // start is read from nowImpl, the real clock, and not from the overridden Now. The scaled clock
  // therefore begins at the real present and runs 60 times faster from there.
  ScopedOverride fast(clock::Now, [start] { return start + (clock::nowImpl() - start) * 60; });
  ClientConfig config;
  config.TimeoutMinute = 1;
  // The steady clock is not overridden, so begin measures real elapsed time for the thirty-second
  // bound at the end.
  const auto begin = std::chrono::steady_clock::now();

  // Plain HTTP, so the connection opens at once and only the request goes unanswered.
  testing::RawServer silent(testing::RawServer::Mode::kSilent);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  Result<Response> response = Get(url, config);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(),
            "ErrClientOffline : Get \"" + url + "\": timeout: the whole request was not done within its time limit");

  // A body that trickles in is cut at the same limit.
  TestServer server;
  server.Handle("/slow", [](const Received&) {
    // The stream is 16 MiB sent with 500 ms between chunks, so it cannot finish before the
    // one-minute limit on the scaled clock. UINT64_MAX as the cut point means the server never
    // breaks the body off itself.
    return Answer::Stream(16 << 20, [](std::uint64_t, std::size_t n, std::string& out) { out.append(n, 's'); },
                          UINT64_MAX, /*delayMsPerChunk=*/500);
  });
  response = Get(server.URL("/slow"), config);
  // The headers arrived in time, so Do succeeds. The timeout while reading the body is reported in
  // BodyError, not as the call's error.
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_THAT(response->BodyError.Text(), HasSubstr("timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

// Three servers whose certificates each fail for a different reason: a name that does not match,
// an issuer that is not trusted, and an expired certificate.
TEST_F(ClientTest, ChecksCertificatesUnlessTold) {
  TestServer otherName(true, testing::Certificate::kOtherName);
  otherName.Serve("/f", "F");
  TestServer selfSigned(true, testing::Certificate::kSelfSigned);
  selfSigned.Serve("/f", "F");
  TestServer expired(true, testing::Certificate::kExpired);
  expired.Serve("/f", "F");
  for (TestServer* server : {&otherName, &selfSigned, &expired}) {
    Result<Response> response = Get(server->URL("/f"));
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error().Text(), StartsWith("Get \""));  // not an offline failure
    EXPECT_THAT(response.error().Text(), HasSubstr("tls: "));

    ClientConfig unchecked;
    unchecked.ValidateSSLCertificate = false;
    // With ValidateSSLCertificate turned off, the TLS-type client gets through all three of these
    // servers.
    ASSERT_TRUE(Get(server->URL("/f"), unchecked).ok());
    // The basic client applies the platform's check whatever the setting.
    EXPECT_FALSE(GetClientServiceByType(0, unchecked)->Do(Request{"GET", server->URL("/f"), {}, "", nullptr}).ok());
  }
  EXPECT_THAT(Get(expired.URL("/f")).error().Text(), HasSubstr("certificate has expired"));
  // The trusted server answers under both of its names.
  TestServer trusted;
  trusted.Serve("/f", "F");
  // LocalhostURL reaches the same server by name instead of by IP address, so the trusted
  // certificate has to cover both.
  EXPECT_TRUE(Get(trusted.LocalhostURL("/f")).ok());
}

TEST_F(ClientTest, TrustsTheCertificateFolderThatSslCertDirNames) {
  TestServer server;
  server.Serve("/f", "F");
  // A trust store that does not know the test CA, and a folder that does (by hashed name).
  testing::ScopedEnv file("SSL_CERT_FILE", testing::TlsMaterial::Trusted().selfSignedCert);
  // With SSL_CERT_FILE pointing at a file that lacks the test CA, this request must fail first.
  // Without that, the later success would prove nothing about SSL_CERT_DIR.
  ASSERT_FALSE(Get(server.URL("/f")).ok());
  testing::ScopedTempDir folder;
  // openssl rehash creates the hashed-name links that certificates in a folder are looked up by. A
  // nonzero exit status stops the test before SSL_CERT_DIR is set.
  ASSERT_EQ(testing::Shell("cp '" + testing::TlsMaterial::Trusted().caFile + "' '" + folder.Path().string() +
                           "/' && openssl rehash '" + folder.Path().string() + "' 2>&1")
                .status,
            0);
  testing::ScopedEnv dir("SSL_CERT_DIR", folder.Path().string());
  Result<Response> response = Get(server.URL("/f"));
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->Body, "F");
}

TEST_F(ClientTest, FollowsRedirectsUnderItsRule) {
  TestServer server;
  // Each of the thirty hops redirects to the next one. /hop9 is then registered again to serve a
  // body, and the test relies on that later registration replacing the redirect.
  for (int i = 0; i < 30; ++i) {
    server.Handle("/hop" + std::to_string(i), [&server, i](const Received&) {
      return Answer{302, "", {{"Location", "/hop" + std::to_string(i + 1)}}};
    });
  }
  server.Serve("/hop9", "end");
  // From /hop0 the chain is nine redirects to /hop9, which is under the limit of ten.
  Result<Response> response = Get(server.URL("/hop0"));  // nine redirects
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->Body, "end");
  EXPECT_EQ(response->URL, server.URL("/hop9"));

  // From /hop10 every hop redirects, so the client stops after ten redirects. The error names
  // /hop20, the target of the tenth redirect (hop10→hop11 is the first, hop19→hop20 the tenth).
  response = Get(server.URL("/hop10"));  // a chain that never ends
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "Get \"" + server.URL("/hop20") + "\": stopped after 10 redirects");

  // A rule sees each next request and may change it.
  auto service = GetClientServiceByType(kTLSClientType, {});
  std::vector<std::size_t> seen;
  // The rule receives the next request, which it may change, and the requests already made.
  // Returning a null Error lets the redirect go ahead. From /hop7 it sees via sizes 1 (to hop8)
  // and 2 (to hop9), so the last request carries X-Hop 2.
  service->SetCheckRedirect([&](Request& next, const std::vector<Request>& via) {
    seen.push_back(via.size());
    SetHeader(next.Header, "X-Hop", std::to_string(via.size()));
    return Error();
  });
  ASSERT_TRUE(service->Do(Request{"GET", server.URL("/hop7"), {}, "", nullptr}).ok());
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(server.Requests().back().Header("X-Hop"), "2");
}

// After the 303 the client follows with GET and drops the body, so /done sees method GET and an
// empty body and answers "GET:".
TEST_F(ClientTest, PostTurnsIntoGetAfterA303) {
  TestServer server;
  server.Handle("/form", [](const Received&) { return Answer{303, "", {{"Location", "/done"}}}; });
  server.Handle("/done", [](const Received& r) { return Answer{200, r.method + ":" + r.body}; });
  Result<Response> response =
      GetClientServiceByType(kTLSClientType, {})->Do(Request{"POST", server.URL("/form"), {}, "data", nullptr});
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->Body, "GET:");
}

TEST_F(ClientTest, StreamsBodiesAndReportsOnesThatBreakOff) {
  TestServer server;
  // fill writes a repeating alphabet keyed to the offset in the whole body, so any chunk can be
  // produced on its own.
  const auto fill = [](std::uint64_t offset, std::size_t length, std::string& out) {
    for (std::size_t i = 0; i < length; ++i) out += static_cast<char>('a' + (offset + i) % 26);
  };
  server.Handle("/whole", [&](const Received&) { return Answer::Stream(1 << 20, fill); });
  // The third argument cuts the stream off after 300000 of its 1 MiB, which the client reports as
  // an unexpected EOF.
  server.Handle("/cut", [&](const Received&) { return Answer::Stream(1 << 20, fill, 300000); });

  std::uint64_t received = 0;
  int statusSeen = 0;
  // When a writer is set, each chunk goes to the writer together with the response head, and Body
  // stays empty. The writer's counters show that the full 1 MiB and status 200 arrived.
  Request request{"GET", server.URL("/whole"), {}, "", [&](const Response& head, std::string_view chunk) {
                    statusSeen = head.StatusCode;
                    received += chunk.size();
                    return Error();
                  }};
  auto service = GetClientServiceByType(kTLSClientType, {});
  Result<Response> response = service->Do(request);
  ASSERT_TRUE(response.ok());
  EXPECT_FALSE(response->BodyError) << response->BodyError.Text();
  EXPECT_EQ(received, 1u << 20);
  EXPECT_EQ(statusSeen, 200);
  EXPECT_TRUE(response->Body.empty());

  request.URL = server.URL("/cut");
  response = service->Do(request);
  // A body that is cut short still gives a response. The short read is reported in BodyError
  // instead.
  ASSERT_TRUE(response.ok());
  EXPECT_THAT(response->BodyError.Text(), HasSubstr("unexpected EOF"));

  // A writer that refuses stops the transfer with its own error.
  request.URL = server.URL("/whole");
  request.Writer = [](const Response&, std::string_view) { return Errorf("disk full"); };
  response = service->Do(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->BodyError.Text(), "disk full");
}

// Starts two local proxies, one open and one that requires basic credentials. TestServer(false) is
// a plain HTTP server, so the tests cover both the tunnel used for HTTPS and the forwarded plain
// request.
TEST_F(ClientTest, GoesThroughTinyproxyWithBasicAuthentication) {
  testing::Tinyproxy open;
  testing::Tinyproxy guarded("agent", "s3cret-pass");
  ASSERT_TRUE(open.Running() && guarded.Running());
  TestServer server;
  server.Serve("/f", "via proxy");
  TestServer plain(false);
  plain.Serve("/f", "plain");

  ClientConfig config;
  config.ProxySetting = {"127.0.0.1", open.Port(), "", "", "http"};
  Result<Response> response = Get(server.URL("/f"), config);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->Body, "via proxy");
  response = Get(plain.URL("/f"), config);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  // Only a forwarded plain request goes through the proxy as HTTP, so the plain server is where
  // the proxy's Via header can be seen.
  EXPECT_THAT(plain.Requests().back().Header("Via"), HasSubstr("tinyproxy"));

  config.ProxySetting = {"127.0.0.1", guarded.Port(), "agent", "s3cret-pass", "http"};
  response = Get(server.URL("/f"), config);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->Body, "via proxy");

  // Wrong credentials: the proxy's refusal is the answer, for a tunnel as for a plain request
  // (tinyproxy refuses with 401, which the proxy-failure statuses include).
  config.ProxySetting.Password = "wrong";
  response = Get(server.URL("/f"), config);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->StatusCode, 401);
  response = Get(plain.URL("/f"), config);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(response->StatusCode, 401);

  // A proxy that cannot be reached is named as such.
  config.ProxySetting = {"127.0.0.1", testing::ClosedPort(), "", "", "http"};
  response = Get(server.URL("/f"), config);
  ASSERT_FALSE(response.ok());
  // proxyconnect comes before the dial failure in the text, so a caller can tell that the proxy,
  // not the target, was unreachable.
  EXPECT_THAT(response.error().Text(), HasSubstr("proxyconnect tcp: dial tcp 127.0.0.1:"));
}

// libcurl is opened at the first client; a library that cannot serve is an error, not a crash.
TEST(CurlLibraryTest, OpeningALibraryThatCannotServeIsAnError) {
  // Each case pairs a library file with the start of the expected error. One file does not exist;
  // the other is a real shared library that lacks libcurl's entry point.
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"libkestrane-no-such-library.so.4", "load libcurl: libkestrane-no-such-library.so.4: cannot open shared object file"},
      {"libz.so.1", "load libcurl: libz.so.1 has no curl_global_init"},
  };
  for (const auto& c : cases) {
    Result<CurlLibrary> opened = OpenCurlLibrary(c.file);
    ASSERT_FALSE(opened.ok()) << c.file;
    EXPECT_THAT(opened.error().Text(), StartsWith(c.error));
  }
  // The real soname must load, and a call through what it opened must work: easyStrerror of
  // CURLE_OK returns libcurl's own text.
  Result<CurlLibrary> curl = OpenCurlLibrary(kCurlSoname);
  ASSERT_TRUE(curl.ok()) << curl.error().Text();
  EXPECT_STREQ(curl->easyStrerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace kestrane::http
