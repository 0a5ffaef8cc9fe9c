// The done message over real Unix sockets on temporary paths.
#include "run/pipe/pipe.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

namespace kestrane::run::pipe {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Creates a stream socket and binds it to `path`, copying at most sizeof(sun_path) - 1 bytes so
// the zeroed address keeps its terminating NUL. It never calls listen, so callers pick the backlog
// or leave the socket file with no listener. A failed bind fails the test but the descriptor is
// still returned.
int BindUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
  return fd;
}

// A stand-in agent core on one socket: accepts one connection, reads the request (head and
// Content-Length body) and answers with fixed bytes, or holds the connection without answering
// until it is destroyed. It closes the connection after the reply, so a reply without a length
// ends there.
class Listener {
 public:
  // Listens with a backlog of 4, then hands the single connection to a worker thread; `reply` is
  // copied into the lambda so the worker does not depend on the caller's argument.
  Listener(const std::string& path, std::optional<std::string> reply) : fd_(BindUnix(path)) {
    EXPECT_EQ(::listen(fd_, 4), 0);
    worker_ = std::thread([this, reply] { serve(reply); });
  }
  // Order matters here. Setting release_ first frees a worker that holds a connection without
  // answering. shutdown then wakes an accept that never got a client. Joining before close keeps
  // the worker from touching a closed descriptor.
  ~Listener() {
    release_.set_value();
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept when nobody connected
    worker_.join();
    ::close(fd_);
  }
  // The bytes of the request, once the listener has read it.
  std::string Received() { return received_.get_future().get(); }

 private:
  // Serves exactly one connection: it reads until the request is whole or the peer stops sending,
  // publishes the bytes, and then either answers or waits for release.
  void serve(const std::optional<std::string>& reply) {
    const int connection = ::accept(fd_, nullptr, nullptr);
    // accept fails here only after the destructor's shutdown; an empty value keeps Received from
    // blocking forever.
    if (connection < 0) return received_.set_value("");
    std::string request;
    char buffer[4096];
    while (!complete(request)) {
      const ssize_t n = ::read(connection, buffer, sizeof(buffer));
      if (n <= 0) break;
      request.append(buffer, n);
    }
    // The request is published before the reply so a test can check it while the worker is still
    // holding the connection.
    received_.set_value(request);
    if (reply) {
      // MSG_NOSIGNAL turns a write to a client that already hung up into an error return instead
      // of SIGPIPE in the test process.
      EXPECT_EQ(::send(connection, reply->data(), reply->size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply->size()));
    } else {
      release_.get_future().wait();
    }
    ::close(connection);
  }

  // Needs the blank line that ends the head plus the declared body. Example: the head ends at
  // index 100 and the request says "Content-Length: 21", so it is complete at 100 + 4 + 21 = 125
  // bytes. stoul reads the digits after the 16-character prefix and stops at "\r". With no length
  // header the body counts as 0.
  static bool complete(const std::string& request) {
    const std::size_t head = request.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const std::size_t at = request.find("Content-Length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
    return request.size() >= head + 4 + length;
  }

  int fd_;
  std::thread worker_;
  std::promise<std::string> received_;
  std::promise<void> release_;
};

// Members are initialised in declaration order: the temp dir, then its path string, then the
// socket path, then settings that use it, so this order must stay.
class PipeTest : public ::testing::Test {
 protected:
  // Sends the done message through the agent core's socket, as the package run does.
  void SendDone() {
    AgentCoreSocket agentCore(settings_);
    Result<std::unique_ptr<plugin::ProtocolClient>> client = agentCore.Dial("tx-1");
    ASSERT_TRUE(client.ok()) << client.error().Text();
    // SendDone reports its outcome only through the log, which is why the tests inspect lines_
    // rather than a return value.
    Client(std::move(client).value()).SendDone(plugin::PluginInfo{}, "tx-1");
  }

  testing::ScopedTempDir tmp_;
  const std::string dir_ = tmp_.Path().string();
  const std::string path_ = dir_ + "/installerpipe";
  testing::LogCapture lines_;
  PipeSettings settings_{.path = path_, .exchangeTimeout = milliseconds(5000)};
};

TEST_F(PipeTest, DoneAcceptedIsLoggedOnceAndBytesAreExact) {
  Listener agentCore(path_, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  SendDone();
  // The body {"Name":"","Type":""} is exactly 21 bytes, which matches the Content-Length header.
  EXPECT_EQ(agentCore.Received(),
            "POST /installcomplete HTTP/1.1\r\nHost: \r\nUser-Agent: Kestrane-http-client/1.1\r\n"
            "Content-Length: 21\r\n\r\n{\"Name\":\"\",\"Type\":\"\"}");
  const std::string text = lines_.Text();
  EXPECT_NE(text.find("tx-1"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO   installation done sent to core\n"), std::string::npos) << text;
  // Exactly one newline means the single logged line carries both the transaction id and the INFO
  // text.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

struct ReplyCase {
  std::string name;
  std::optional<std::string> reply;  // none: accept and never answer
  std::string logged;
};

class DoneReplyTest : public PipeTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DoneReplyTest, OutcomeIsLoggedAtInfo) {
  // With the 5000 ms default, NeverAnswers would take about 5 s and fail the bound below. The 200
  // ms limit shows the exchange timeout is honoured.
  settings_.exchangeTimeout = milliseconds(200);
  Listener agentCore(path_, GetParam().reply);
  const auto start = std::chrono::steady_clock::now();
  SendDone();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string text = lines_.Text();
  EXPECT_NE(text.find("INFO   " + GetParam().logged + "\n"), std::string::npos) << text;
}

// Each case's name becomes the test suffix. An empty reply closes without sending anything, which
// gives EOF. A reply with no length or chunking ends when the listener closes the connection.
INSTANTIATE_TEST_SUITE_P(
    Replies, DoneReplyTest,
    ::testing::Values(
        ReplyCase{"Refused", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nnope",
                  "non-ok status returned from sending done to core - status 500"},
        ReplyCase{"ChunkedAccepted", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nyes\r\n0\r\n\r\n",
                  "installation done sent to core"},
        ReplyCase{"CloseDelimitedAccepted", "HTTP/1.1 200 OK\r\n\r\nfine", "installation done sent to core"},
        ReplyCase{"Garbage", "garbage\r\n", "Error sending done to agent core malformed HTTP response \"garbage\""},
        ReplyCase{"ClosedWithoutReply", "", "Error sending done to agent core unexpected EOF"},
        ReplyCase{"NeverAnswers", std::nullopt, "Error sending done to agent core read: i/o timeout"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// This test skips SendDone so it can inspect the Response. The same stream serves as both reader
// and writer, the chunk "2\r\nok" decodes to "ok", and X-Request-Id fills TransactionID.
TEST_F(PipeTest, ReplyBodyAndRequestIdAreRead) {
  Listener agentCore(path_, "HTTP/1.1 200 OK\r\nX-Request-Id: abc\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  Result<std::unique_ptr<plugin::FdStream>> stream = DialPipe(path_, milliseconds(1000));
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  std::shared_ptr<plugin::FdStream> shared = std::move(stream).value();
  Client client(std::make_unique<plugin::ClientHTTP>(shared, shared));
  plugin::Response response;
  // SendToAgentCore yields a value that tests false when the exchange succeeds.
  ASSERT_FALSE(client.SendToAgentCore(plugin::PluginInfo{"pkg", "tool"}, "/installcomplete", response));
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "ok");
  EXPECT_EQ(response.TransactionID, "abc");
  EXPECT_NE(agentCore.Received().find("{\"Name\":\"pkg\",\"Type\":\"tool\"}"), std::string::npos);
}

TEST_F(PipeTest, UnreachableAgentCoreFailsAtOnceWithoutLogging) {
  // No socket file at all, then a socket file that nobody listens on any more.
  AgentCoreSocket agentCore(settings_);
  Result<std::unique_ptr<plugin::ProtocolClient>> missing = agentCore.Dial("tx-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos);
  ::close(BindUnix(path_));
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<plugin::ProtocolClient>> stale = agentCore.Dial("tx-1");
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().Text().find("connection refused"), std::string::npos) << stale.error().Text();
  // Failing in under 2 s shows that a refused connection is not retried until some limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(lines_.Text(), "");
}

TEST_F(PipeTest, FullBacklogEndsAtTheConnectLimit) {
  const int fd = BindUnix(path_);
  ASSERT_EQ(::listen(fd, 0), 0);
  // A backlog of 0 holds one pending connection; the next one waits for room.
  Result<std::unique_ptr<plugin::FdStream>> first = DialPipe(path_, milliseconds(1000));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const auto start = std::chrono::steady_clock::now();
  // The listener never accepts, so this dial can only end at its own 150 ms limit; the two bounds
  // below check that it waited that long and no longer.
  Result<std::unique_ptr<plugin::FdStream>> second = DialPipe(path_, milliseconds(150));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("i/o timeout"), std::string::npos) << second.error().Text();
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(PipeTest, PathTooLongForASocketIsAnError) {
  // The 205-byte path is longer than sun_path can hold, so the dial rejects it before touching the
  // socket.
  Result<std::unique_ptr<plugin::FdStream>> stream = DialPipe("/tmp/" + std::string(200, 'p'), milliseconds(100));
  ASSERT_FALSE(stream.ok());
  EXPECT_NE(stream.error().Text().find("invalid socket path"), std::string::npos);
}

TEST_F(PipeTest, ListenerOfAnotherUserIsRefusedAndLoggedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The kernel records the listener's credentials when listen() is called.
  ::chmod(dir_.c_str(), 0755);
  const int fd = BindUnix(path_);
  // The effective uid is switched to 65534 only around listen, so that uid is the one the kernel
  // records for the listener.
  ASSERT_EQ(::seteuid(65534), 0);
  const int listened = ::listen(fd, 4);
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(listened, 0);

  AgentCoreSocket agentCore(settings_);
  // Both dials return the error, but the single log line checked below shows the refusal is logged
  // only once per socket object.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::unique_ptr<plugin::ProtocolClient>> client = agentCore.Dial("tx-1");
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().Text().find("held by uid 65534, neither root nor uid 0"), std::string::npos)
        << client.error().Text();
  }
  ::close(fd);
  const std::string text = lines_.Text();
  EXPECT_NE(text.find("ERROR  KSAgentCorePipeError agent core pipe " + path_ + " is held by uid 65534"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace kestrane::run::pipe
