#include "common/http/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/clock/clock.h"
#include "common/http/curl_library.h"
#include "common/http/proxy.h"
#include "common/http/url.h"
#include "common/text/text.h"
#include "common/os/error.h"

namespace kestrane::http {
namespace {

using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

constexpr int kDefaultRedirectLimit = 10;
constexpr long kReceiveBuffer = 100 * 1024;

// "GET" as the first word of an error: "Get".
std::string Operation(std::string_view method) {
  std::string out;
  for (char c : method) out += static_cast<char>(out.empty() ? std::toupper(static_cast<unsigned char>(c))
                                                             : std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

const char* ReasonPhrase(long status) {
  switch (status) {
    case 305: return "Use Proxy";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// What one request of a chain produced.
struct Client::Attempt {
  Response response;
  bool headDone = false;    // the head of a final (not 1xx) response has arrived
  bool following = false;   // this response is a redirect that will be followed: its body is dropped
  BodyWriter writer;
  std::size_t bodyLimit = 0;
  Error writerError;
  std::optional<ProxyChoice> proxy;
  // A proxy was chosen and the transfer ended before it had connected us: the proxy could not
  // be reached, or never answered the tunnel request.
  bool proxyUnreached = false;
  CURLcode code = CURLE_OK;
  long osErrno = 0;
  std::string message;      // libcurl's error buffer
  std::string redirectTo;   // the resolved Location of a redirect to follow
  // The end of the whole request (redirects and body included); none: no limit.
  std::optional<clock::Time> deadline;
  bool timedOut = false;    // the deadline passed and ended the transfer
};

namespace {

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* attempt = static_cast<Client::Attempt*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  Response& response = attempt->response;
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx answer or the final one.
    response.Header.clear();
    const std::string_view status = text::TrimSpace(line.substr(std::min(line.find(' '), line.size())));
    response.Status = std::string(status);
    response.StatusCode = std::atoi(std::string(status.substr(0, 3)).c_str());
    attempt->headDone = false;
  } else if (text::TrimSpace(line).empty()) {
    if (response.StatusCode >= 200) {
      attempt->headDone = true;
      attempt->following = IsRedirect(response.StatusCode) && !HeaderValue(response.Header, "Location").empty();
    }
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    response.Header.emplace_back(std::string(text::TrimSpace(line.substr(0, colon))),
                                 std::string(text::TrimSpace(line.substr(colon + 1))));
  }
  return length;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* attempt = static_cast<Client::Attempt*>(user);
  const std::size_t length = size * count;
  if (attempt->following) return length;
  const std::string_view chunk(data, length);
  if (!attempt->writer) {
    if (attempt->bodyLimit > 0 && attempt->response.Body.size() + length > attempt->bodyLimit) {
      attempt->writerError = Errorf("the body is larger than %d bytes", attempt->bodyLimit);
      return 0;
    }
    attempt->response.Body.append(chunk);
    return length;
  }
  if (Error err = attempt->writer(attempt->response, chunk)) {
    attempt->writerError = err;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  return length;
}

// Ends the transfer once the whole request's deadline has passed. The deadline is kept on the
// program's clock rather than handed to libcurl, so that a test can let a limit of minutes
// pass in a moment; libcurl calls this at least about once a second, also while nothing
// arrives.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* attempt = static_cast<Client::Attempt*>(user);
  if (!attempt->deadline || clock::Now() < *attempt->deadline) return 0;
  attempt->timedOut = true;
  return 1;  // CURLE_ABORTED_BY_CALLBACK
}

// The host and port that a failed connection aimed at: the proxy's when there was one.
std::string Endpoint(const Client::Attempt& attempt, std::string_view url, bool withPort = true) {
  Result<URLParts> parts = ParseURL(attempt.proxy ? std::string_view(attempt.proxy->URL) : url);
  if (!parts.ok()) return std::string(url);
  return withPort ? parts->host + ":" + parts->port : parts->host;
}

// The reason of a failed transfer, worded so that the offline phrases show where they apply.
std::string TransferReason(const Client::Attempt& attempt, std::string_view url) {
  const std::string& detail = attempt.message;
  const std::string dialPrefix = attempt.proxy ? "proxyconnect tcp: " : "";
  if (attempt.timedOut) return "timeout: the whole request was not done within its time limit";
  switch (attempt.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + Endpoint(attempt, url, false) + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup " + Endpoint(attempt, url, false) + ": no such host";
    case CURLE_COULDNT_CONNECT: {
      const std::string why = attempt.osErrno != 0 ? os::ErrnoText(static_cast<int>(attempt.osErrno)) : detail;
      return dialPrefix + "dial tcp " + Endpoint(attempt, url) + ": connect: " + why;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout: " + detail;
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF: " + detail;
    case CURLE_GOT_NOTHING:
      return "EOF: " + detail;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: " + detail;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (attempt.osErrno != 0) return os::ErrnoText(static_cast<int>(attempt.osErrno)) + ": " + detail;
      return detail;
    default:
      return detail;
  }
}

// The reason of a failed transfer; one that ended before the proxy had connected us begins
// with "proxyconnect", whatever stopped it (a refused connection, a time-out, a reset).
std::string Reason(const Client::Attempt& attempt, std::string_view url) {
  std::string reason = TransferReason(attempt, url);
  if (attempt.proxyUnreached && !reason.starts_with("proxyconnect")) reason = "proxyconnect tcp: " + reason;
  return reason;
}

// libcurl's time-outs in milliseconds, from limits of any size: a limit too large to count
// stays a very long one instead of wrapping round.
long Milliseconds(clock::Duration limit) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// A redirect never leaves HTTPS for plain HTTP, where anyone on the way could read what the
// request carries and change what comes back. One that leads to another origin (scheme, host or
// port) loses the headers that speak for the agent, as curl drops Authorization: they are for
// the server the request was made for. `first` is the first request of the chain.
Error GuardRedirect(const Request& first, const Request& previous, Request& next) {
  Result<URLParts> to = ParseURL(next.URL);
  if (!to.ok()) return to.error();
  Result<URLParts> from = ParseURL(previous.URL);
  if (from.ok() && from->scheme == "https" && to->scheme != "https")
    return Errorf("refused a redirect from %s to %s", from->scheme, to->scheme);
  Result<URLParts> origin = ParseURL(first.URL);
  if (!origin.ok() || origin->scheme != to->scheme || !text::EqualFold(origin->host, to->host) ||
      origin->port != to->port)
    std::erase_if(next.Header, [](const auto& header) { return IsAgentHeader(header.first); });
  return nullptr;
}

}  // namespace

Client::Client(const ClientConfig& config, bool tls) : config_(config), tls_(tls) {
  Result<const CurlLibrary*> curl = Curl();
  if (!curl.ok()) {
    unusable_ = curl.error();
    return;
  }
  curl_ = *curl;
  handle_ = curl_->easyInit();
  if (handle_ == nullptr) unusable_ = Errorf("%s", curl_->easyStrerror(CURLE_FAILED_INIT));
}

Client::~Client() {
  if (handle_ != nullptr) curl_->easyCleanup(static_cast<CURL*>(handle_));
}

Client::Attempt Client::Send(const Request& request, std::optional<clock::Time> deadline) {
  CURL* handle = static_cast<CURL*>(handle_);
  Attempt attempt;
  attempt.deadline = deadline;
  attempt.writer = request.Writer;
  attempt.bodyLimit = request.BodyLimit;
  attempt.response.URL = request.URL;
  if (handle == nullptr) {
    attempt.code = CURLE_FAILED_INIT;
    attempt.message = unusable_.Text();
    return attempt;
  }
  // A reset keeps the connection cache and the TLS session cache; every option is set anew.
  curl_->easyReset(handle);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_->easySetopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_->easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_->easySetopt(handle, CURLOPT_URL, request.URL.c_str());
  curl_->easySetopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_->easySetopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_->easySetopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_->easySetopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_->easySetopt(handle, CURLOPT_HEADERDATA, &attempt);
  // The size of curl's own tool: a body arrives in fewer, larger pieces than the default 16 KB
  // allows, each of them one write to the file and one step of its digest.
  curl_->easySetopt(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_->easySetopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_->easySetopt(handle, CURLOPT_WRITEDATA, &attempt);
  curl_->easySetopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_->easySetopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_->easySetopt(handle, CURLOPT_XFERINFODATA, &attempt);

  if (request.Method == "GET" && request.Body.empty()) {
    curl_->easySetopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_->easySetopt(handle, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    if (!request.Body.empty() || request.Method == "POST" || request.Method == "PUT") {
      curl_->easySetopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
      curl_->easySetopt(handle, CURLOPT_POSTFIELDS, request.Body.data());
    }
    if (request.Method == "HEAD") curl_->easySetopt(handle, CURLOPT_NOBODY, 1L);
  }
  Slist headers(nullptr, curl_->slistFreeAll);
  for (const auto& [name, value] : request.Header) {
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_->slistAppend(headers.release(), line.c_str()));
  }
  // libcurl adds "Accept: */*" and an "Expect" header of its own unless told otherwise.
  if (HeaderValue(request.Header, "Accept").empty()) headers.reset(curl_->slistAppend(headers.release(), "Accept:"));
  curl_->easySetopt(handle, CURLOPT_HTTPHEADER, headers.get());

  // Time-outs. libcurl bounds the TCP connection and the TLS handshake as one phase. Each limit
  // is at most about 292 years in milliseconds, so their sum cannot overflow.
  const long connectMs =
      std::max(0L, Milliseconds(clock::Seconds(config_.DialTimeoutSecond))) +
      std::max(0L, Milliseconds(clock::Seconds(config_.TLSHandshakeTimeoutSecond)));
  if (connectMs > 0) curl_->easySetopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_->easySetopt(handle, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   std::max(0L, Milliseconds(clock::Seconds(config_.ExpectContinueTimeoutSecond))));
  if (config_.DialKeepAliveSecond > 0) {
    // The socket option holds an int.
    const long keepAlive = std::min<std::int64_t>(config_.DialKeepAliveSecond, INT_MAX);
    curl_->easySetopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_->easySetopt(handle, CURLOPT_TCP_KEEPIDLE, keepAlive);
    curl_->easySetopt(handle, CURLOPT_TCP_KEEPINTVL, keepAlive);
  }
  // The pool: this client's connection cache. libcurl has no separate per-host bound, so the
  // smaller of the two limits bounds it.
  long idle = config_.MaxIdleConns;
  if (config_.MaxIdleConnsPerHost > 0 && (idle <= 0 || config_.MaxIdleConnsPerHost < idle)) idle = config_.MaxIdleConnsPerHost;
  if (idle > 0) curl_->easySetopt(handle, CURLOPT_MAXCONNECTS, idle);
  if (config_.IdleConnTimeoutMinute > 0)
    curl_->easySetopt(handle, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           clock::Minutes(config_.IdleConnTimeoutMinute)).count()));

  // Certificates: the trust store that OpenSSL's tools would use.
  const bool verify = !tls_ || config_.ValidateSSLCertificate;
  curl_->easySetopt(handle, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_->easySetopt(handle, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_->easySetopt(handle, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_->easySetopt(handle, CURLOPT_CAPATH, dir);

  // The proxy is chosen here rather than by libcurl, so that its failures can be told apart.
  attempt.proxy = ChooseProxy(config_, request.URL);
  curl_->easySetopt(handle, CURLOPT_PROXY, attempt.proxy ? attempt.proxy->URL.c_str() : "");
  curl_->easySetopt(handle, CURLOPT_NOPROXY, "");
  if (attempt.proxy && !(attempt.proxy->UserName.empty() && attempt.proxy->Password.empty())) {
    curl_->easySetopt(handle, CURLOPT_PROXYUSERNAME, attempt.proxy->UserName.c_str());
    curl_->easySetopt(handle, CURLOPT_PROXYPASSWORD, attempt.proxy->Password.c_str());
    curl_->easySetopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }

  attempt.code = curl_->easyPerform(handle);
  attempt.message = text::TrimSpace(errorBuffer);
  if (attempt.message.empty() && attempt.code != CURLE_OK) attempt.message = curl_->easyStrerror(attempt.code);
  curl_->easyGetinfo(handle, CURLINFO_OS_ERRNO, &attempt.osErrno);
  if (attempt.code == CURLE_OK && attempt.following) {
    char* location = nullptr;
    if (curl_->easyGetinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      attempt.redirectTo = location;
    else
      attempt.following = false;
  }
  long connectCode = 0;
  curl_->easyGetinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  curl_off_t pretransfer = 0;
  curl_->easyGetinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (attempt.code != CURLE_OK && !attempt.headDone && attempt.proxy && connectCode >= 300) {
    // The proxy refused the tunnel: its answer is the response.
    attempt.response.StatusCode = static_cast<int>(connectCode);
    attempt.response.Status = std::to_string(connectCode) + " " + ReasonPhrase(connectCode);
    attempt.response.Header.clear();
    attempt.response.ProxyRefused = true;
    attempt.headDone = true;
    attempt.code = CURLE_OK;
  }
  // Through a tunnel the proxy has done its part once it answered the tunnel request; for a
  // plain request, once the request could be sent to it.
  attempt.proxyUnreached = attempt.code != CURLE_OK && attempt.proxy && connectCode == 0 && pretransfer == 0;
  // Cut the options that point at this frame's buffers.
  curl_->easySetopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_->easySetopt(handle, CURLOPT_HTTPHEADER, nullptr);
  return attempt;
}

Result<Response> Client::Do(Request request) {
  std::optional<clock::Time> deadline;
  if (config_.TimeoutMinute > 0) deadline = clock::After(clock::Minutes(config_.TimeoutMinute));
  std::vector<Request> via;
  for (;;) {
    Attempt attempt = Send(request, deadline);
    const std::string operation = Operation(request.Method);
    if (attempt.code != CURLE_OK && (!attempt.headDone || attempt.following)) {
      return Errorf("%s %q: %s", operation, request.URL, Reason(attempt, request.URL));
    }
    if (attempt.code != CURLE_OK) {
      attempt.response.BodyError =
          attempt.writerError ? attempt.writerError
                              : Errorf("%s", Reason(attempt, request.URL));
      return std::move(attempt.response);
    }
    if (!attempt.following) return std::move(attempt.response);

    via.push_back(request);
    Request next = request;
    next.URL = attempt.redirectTo;
    const int status = attempt.response.StatusCode;
    // As browsers do: 301, 302 and 303 turn the request into a GET without a body.
    if ((status == 301 || status == 302 || status == 303) && request.Method != "GET" && request.Method != "HEAD") {
      next.Method = "GET";
      next.Body.clear();
    }
    Error refused = checkRedirect_ ? checkRedirect_(next, via)
                    : static_cast<int>(via.size()) >= kDefaultRedirectLimit
                        ? Errorf("stopped after %d redirects", kDefaultRedirectLimit)
                        : Error();
    // After the rule, so that no rule can put the agent's headers back.
    if (!refused) refused = GuardRedirect(via.front(), request, next);
    if (refused) return Errorf("%s %q: %v", operation, next.URL, refused);
    request = std::move(next);
  }
}

}  // namespace kestrane::http
