// The plugin protocol's HTTP framing over in-memory and real descriptor streams.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/plugin/protocol.h"
#include "common/plugin/stream.h"

namespace kestrane::plugin {
namespace {

// Hands out a fixed text a few bytes at a time, so that every parse crosses buffer refills.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // Each read returns at most step_ bytes, and zero once offset_ reaches the end, which the
    // reader takes as end of input.
    const std::size_t n = std::min({size, step_, text_.size() - offset_});
    std::copy_n(text_.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t offset_ = 0;
};

// Collects everything written into text and always returns a null Error, so any failure in these
// tests comes from the formatting code.
class StringSink final : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    text.append(data);
    return nullptr;
  }
  std::string text;
};

// Parses wire as one response through a BufferedReader; the default step of 7 bytes makes the
// status line, header and body boundaries fall in the middle of reads.
Error Parse(const std::string& wire, Response& response, std::size_t step = 7) {
  StringSource source(wire, step);
  BufferedReader reader(source);
  return ReadResponse(reader, response);
}

TEST(FramingTest, DoneRequestBytesAreExact) {
  Request request;
  request.Path = "/installcomplete";
  request.Body = EncodePluginInfo(PluginInfo{});
  // An empty PluginInfo encodes to {"Name":"","Type":""}, which is 21 bytes and hence the
  // Content-Length below.
  EXPECT_EQ(request.Body.size(), 21u);
  StringSink sink;
  ASSERT_FALSE(WriteRequest(sink, request));
  // The client sends an empty Host header and its default User-Agent before Content-Length, and no
  // Content-Type when none was set.
  EXPECT_EQ(sink.text,
            "POST /installcomplete HTTP/1.1\r\n"
            "Host: \r\n"
            "User-Agent: Kestrane-http-client/1.1\r\n"
            "Content-Length: 21\r\n"
            "\r\n"
            "{\"Name\":\"\",\"Type\":\"\"}");
}

TEST(FramingTest, InstallRequestTakesItsOwnUserAgentAndSortsHeaders) {
  Request request;
  request.Path = "/install";
  // A caller's User-Agent replaces the default; the remaining headers, Content-Length included,
  // follow in name order; CR and LF inside a value each become a space, so "two\r\nlines" goes out
  // as "two  lines".
  request.Headers = {{"Vorantium-Plugin-Message-Type", {"Execute"}},
                     {"User-Agent", {"Kestrane"}},
                     {"Content-Type", {"text/plain"}},
                     {"X-Note", {"two\r\nlines"}}};
  request.Body = "input";
  Result<std::string> bytes = FormatRequest(request);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  EXPECT_EQ(*bytes,
            "POST /install HTTP/1.1\r\n"
            "Host: \r\n"
            "User-Agent: Kestrane\r\n"
            "Content-Length: 5\r\n"
            "Content-Type: text/plain\r\n"
            "Vorantium-Plugin-Message-Type: Execute\r\n"
            "X-Note: two  lines\r\n"
            "\r\n"
            "input");
}

TEST(FramingTest, RequestThatWouldBreakTheFramingIsRefused) {
  Request badPath;
  badPath.Path = "/install HTTP/1.1\r\nX: y";
  // This path would end the request line early and add a header of its own, so FormatRequest
  // refuses it; rfind with position 0 only tests that the error text begins with the prefix.
  EXPECT_EQ(FormatRequest(badPath).error().Text().rfind("invalid request path ", 0), 0u)
      << FormatRequest(badPath).error().Text();
  Request badName;
  badName.Path = "/install";
  // A name holding ": " would be read on the wire as a different name and value, so this header is
  // refused as well.
  badName.Headers = {{"Bad: Name", {"v"}}};
  EXPECT_EQ(FormatRequest(badName).error().Text().rfind("invalid header field name ", 0), 0u)
      << FormatRequest(badName).error().Text();
}

TEST(FramingTest, PluginInfoIsCompactAndHtmlSafe) {
  EXPECT_EQ(EncodePluginInfo(PluginInfo{"a<b>&c", "t"}),
            "{\"Name\":\"a\\u003cb\\u003e\\u0026c\",\"Type\":\"t\"}");
}

// One well-formed response and what parsing it must yield; name becomes the test's suffix.
struct ResponseCase {
  std::string name;
  std::string wire;
  int status;
  std::string body;
  // Expected value of the X-Request-Id header, whatever its case, as stored in
  // Response::TransactionID; empty when the header is absent.
  std::string transactionID;
};

class ResponseParseTest : public testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseParseTest, ReadsStatusHeadersAndBody) {
  const ResponseCase& c = GetParam();
  // Steps of 1 byte, 7 bytes and 1 MiB feed the same wire in different pieces, so the result must
  // not depend on where the reads are cut.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    Response response;
    Error err = Parse(c.wire, response, step);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(response.Status, c.status);
    EXPECT_EQ(response.Body, c.body);
    EXPECT_EQ(response.TransactionID, c.transactionID);
  }
}

// "Length" stops after five bytes and ignores EXTRA; "Chunked" drops the ";ext=1" extension and
// the trailer but keeps the CRLFs inside chunk data (E hex is 14 bytes); chunked in any letter
// case wins over Content-Length; a response with neither is read until end of input; 204 has no
// body even when bytes follow.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ResponseParseTest,
    testing::Values(
        ResponseCase{"EmptyWithLength", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", ""},
        ResponseCase{"Length", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nabcdeEXTRA", 500, "abcde", ""},
        ResponseCase{"Chunked",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n",
                     200, "Wikipedia in\r\n\r\nchunks.", ""},
        ResponseCase{"ChunkedWinsOverLength",
                     "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                     200, "ok", ""},
        ResponseCase{"CloseDelimited", "HTTP/1.0 200 OK\r\nX-Request-Id: abc\r\n\r\nuntil the end", 200, "until the end", "abc"},
        ResponseCase{"LowerCaseNamesBareLineFeeds", "HTTP/1.1 202 Accepted\nx-request-id: r1\ncontent-length: 2\n\nhi", 202, "hi", "r1"},
        ResponseCase{"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\n\r\nignored", 204, "", ""},
        ResponseCase{"RepeatedEqualLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 200, "x", ""}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

TEST(FramingTest, HeadersAreCanonicalAndKeepEveryValue) {
  Response response;
  // Names are stored in canonical form (set-COOKIE becomes Set-Cookie), repeated fields keep each
  // value in order, and the spaces around " a " are trimmed.
  ASSERT_FALSE(Parse("HTTP/1.1 200 OK\r\nset-COOKIE:  a \r\nSet-Cookie: b\r\nContent-Length: 0\r\n\r\n", response));
  EXPECT_EQ(response.Headers["Set-Cookie"], (std::vector<std::string>{"a", "b"}));
}

struct BadCase {
  std::string name;
  std::string wire;
  std::string error;  // a part of the error text
};

class BadResponseTest : public testing::TestWithParam<BadCase> {};

// Each case must end in an error whose text contains the expected fragment, read with the default
// 7-byte step.
TEST_P(BadResponseTest, IsAnErrorNotACrash) {
  Response response;
  Error err = Parse(GetParam().wire, response);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(GetParam().error), std::string::npos) << err.Text();
}

// The explicit length 8 keeps the leading NUL byte of BinaryGarbage; 99999999999999999999 is
// larger than 64 bits hold; ffffffffffffffff is 2^64 - 1 and must be stopped by the body cap; the
// long line is kMaxHeaderLine bytes of value plus "X: ", so it is over the limit.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadResponseTest,
    testing::Values(
        BadCase{"Empty", "", "unexpected EOF"},
        BadCase{"Garbage", "garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
        BadCase{"BinaryGarbage", std::string("\x00\xff\x01 200\n", 8), "malformed HTTP response"},
        BadCase{"BadStatus", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code"},
        BadCase{"HeadCutShort", "HTTP/1.1 200 OK\r\nContent-Len", "unexpected EOF"},
        BadCase{"BadHeaderLine", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line"},
        BadCase{"BadLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
        BadCase{"ConflictingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", "multiple Content-Length"},
        BadCase{"HugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "Content-Length"},
        BadCase{"OtherEncoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "unsupported transfer encoding"},
        BadCase{"BadChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunk size"},
        BadCase{"HugeChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", "body exceeds"},
        BadCase{"ChunkWithoutLineEnd", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX\r\n0\r\n\r\n", "malformed chunked encoding"},
        BadCase{"LongHeaderLine", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeaderLine, 'a') + "\r\n\r\n", "header line too long"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(FramingTest, TruncatedBodyKeepsWhatArrived) {
  Response response;
  // Content-Length promises 10 bytes but only 3 arrive; the error comes back, yet status,
  // transaction ID and the partial body are still filled in for the caller.
  Error err = Parse("HTTP/1.1 503 Busy\r\nX-Request-Id: t\r\nContent-Length: 10\r\n\r\nabc", response);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unexpected EOF");
  EXPECT_EQ(response.Status, 503);
  EXPECT_EQ(response.Body, "abc");
  EXPECT_EQ(response.TransactionID, "t");
}

TEST(FramingTest, OversizedCloseDelimitedBodyIsRefused) {
  Response response;
  // kMaxBodyBytes + 1 bytes with no length header reach the cap while reading until end of input;
  // the 1 MiB step feeds them in large pieces.
  Error err = Parse("HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxBodyBytes + 1, 'x'), response, 1 << 20);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("body exceeds"), std::string::npos);
}

TEST(FramingTest, PeerSideRoundTrip) {
  // What a stand-in agent core or installer reads and answers.
  Request sent;
  sent.Path = "/install";
  sent.Headers = {{"Content-Type", {"text/plain"}}};
  sent.Body = "line one\r\n\r\nline two";
  // The request is read back 5 bytes at a time, and its body holds a blank line, so the body has
  // to be taken by Content-Length and not by looking for the end of the headers.
  StringSource requestSource(*FormatRequest(sent), 5);
  BufferedReader requestReader(requestSource);
  Request received;
  // ReadRequest returns the method, and path, headers and body go into the Request.
  Result<std::string> method = ReadRequest(requestReader, received);
  ASSERT_TRUE(method.ok()) << method.error().Text();
  EXPECT_EQ(*method, "POST");
  EXPECT_EQ(received.Path, "/install");
  EXPECT_EQ(received.Body, sent.Body);
  EXPECT_EQ(received.Headers["Content-Type"], std::vector<std::string>{"text/plain"});

  Response reply;
  reply.Status = 503;
  reply.TransactionID = "r-9";
  // The X-Request-Id in Headers is replaced by TransactionID and written after the other headers;
  // 503 gets its standard reason phrase and Content-Length comes last.
  reply.Headers = {{"X-Request-Id", {"stale"}}, {"Content-Type", {"application/json"}}};
  reply.Body = "{}";
  StringSink sink;
  ASSERT_FALSE(WriteResponse(sink, reply));
  EXPECT_EQ(sink.text,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
            "X-Request-Id: r-9\r\nContent-Length: 2\r\n\r\n{}");
  Response back;
  // Parsing the written bytes yields the same status, transaction ID and body.
  ASSERT_FALSE(Parse(sink.text, back));
  EXPECT_EQ(back.Status, 503);
  EXPECT_EQ(back.TransactionID, "r-9");
  EXPECT_EQ(back.Body, "{}");
}

TEST(FramingTest, MalformedRequestIsAnError) {
  // Each wire fails in a different way: no input, a request line without path and version, a
  // version other than HTTP, and a body shorter than its Content-Length.
  for (const std::string wire : {"", "GET\r\n\r\n", "POST /x FTP/1.0\r\n\r\n",
                                 "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nshort"}) {
    StringSource source(wire, 3);
    BufferedReader reader(source);
    Request request;
    EXPECT_FALSE(ReadRequest(reader, request).ok()) << wire;
  }
}

// Descriptor streams: the deadlines and the broken-pipe path.

struct SocketPair {
  // A Unix stream socket pair gives two connected ends with kernel buffers, so one end can be left
  // waiting to read or can fill up on writes.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(FdStreamTest, ReadWithNothingToReadEndsAtTheDeadline) {
  SocketPair pair;
  // false here because SocketPair closes the descriptor itself; the pipe tests pass true and never
  // close those ends.
  FdStream stream(pair.fds[0], false);
  // Nothing is ever written to the peer, so Read can only end at the 50 ms deadline; the
  // five-second bound just catches a read that ignores it.
  stream.SetDeadline(DeadlineAfter(std::chrono::milliseconds(50)));
  const auto start = std::chrono::steady_clock::now();
  char byte;
  Result<std::size_t> n = stream.Read(&byte, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "read: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(FdStreamTest, PeerThatDripsBytesCannotStretchTheDeadline) {
  SocketPair pair;
  std::atomic<bool> stop{false};
  // The header line never ends and a byte arrives every 10 ms, so only a deadline on the whole
  // exchange, not one per read, can stop the parse at 200 ms.
  std::thread dripper([&] {
    const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: ";
    ::send(pair.fds[1], head.data(), head.size(), MSG_NOSIGNAL);
    while (!stop) {
      ::send(pair.fds[1], "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  FdStream stream(pair.fds[0], false);
  stream.SetDeadline(DeadlineAfter(std::chrono::milliseconds(200)));
  BufferedReader reader(stream);
  Response response;
  const auto start = std::chrono::steady_clock::now();
  Error err = ReadResponse(reader, response);
  const auto took = std::chrono::steady_clock::now() - start;
  // stop is set only after ReadResponse returns, and the thread is joined before SocketPair's
  // destructor closes the sockets it sends on.
  stop = true;
  dripper.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "read: i/o timeout");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(FdStreamTest, WriteToAPeerThatNeverReadsEndsAtTheDeadline) {
  SocketPair pair;
  FdStream stream(pair.fds[0], false);
  stream.SetDeadline(DeadlineAfter(std::chrono::milliseconds(100)));
  // 32 MiB is far more than the socket buffers hold while nobody reads, so Write stays blocked
  // until the 100 ms deadline.
  Error err = stream.Write(std::string(32 << 20, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write: i/o timeout");
}

TEST(FdStreamTest, WriteToAClosedPipeIsAnErrorNotASignal) {
  // The default action of SIGPIPE would end this test program.
  struct sigaction saved{};
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  // SIGPIPE is set to its default action on purpose, and the saved action is restored right after
  // the write, before any assertion.
  ASSERT_EQ(sigaction(SIGPIPE, &fallback, &saved), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FdStream stream(fds[1], true);
  Error err = stream.Write("hello");
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write: broken pipe");
}

TEST(FdStreamTest, ClientSpeaksOverSeparateStreams) {
  // An installer's exchange: requests into one pipe, responses out of another.
  int requestPipe[2], responsePipe[2];
  ASSERT_EQ(::pipe(requestPipe), 0);
  ASSERT_EQ(::pipe(responsePipe), 0);
  // The client writes requests into requestPipe and reads answers from responsePipe; the test
  // plays the other end of both.
  auto sink = std::make_shared<FdStream>(requestPipe[1], true);
  auto source = std::make_shared<FdStream>(responsePipe[0], true);
  ClientHTTP client(sink, source);

  Request request;
  request.Path = "/install";
  request.Body = "in";
  ASSERT_FALSE(client.SendRequest(request));
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"k\":\"v\"}";
  // The whole reply is written and its write end closed before the client reads, so the response
  // is already waiting in the pipe.
  ASSERT_EQ(::write(responsePipe[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  ::close(responsePipe[1]);

  char buffer[256];
  // The request is small, so one read gets enough of it; only the request line is compared.
  const ssize_t n = ::read(requestPipe[0], buffer, sizeof(buffer));
  ::close(requestPipe[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, n).substr(0, 24), "POST /install HTTP/1.1\r\n");
  Response response;
  ASSERT_FALSE(client.ReceiveResponse(response));
  EXPECT_EQ(response.Body, "{\"k\":\"v\"}");
}

}  // namespace
}  // namespace kestrane::plugin
