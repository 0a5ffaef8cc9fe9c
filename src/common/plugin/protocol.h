// The plugin protocol: one HTTP/1.1 request and one HTTP/1.1 response over a byte stream. The
// agent core's done message and an installer's "/install" exchange both speak it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/fields/fields.h"
#include "common/plugin/stream.h"

namespace kestrane::plugin {

// Header name to its values. Names of received headers are in canonical form ("X-Request-Id").
using Headers = std::map<std::string, std::vector<std::string>>;

// The body of the agent core's messages.
struct PluginInfo {
  std::string Name;
  std::string Type;
};

constexpr auto FieldTable(const PluginInfo*) {
  using records::Field;
  return records::Table("PluginInfo", Field{"Name", "Name", &PluginInfo::Name},
                        Field{"Type", "Type", &PluginInfo::Type});
}

// Compact JSON of `info`: {"Name":"...","Type":"..."}.
std::string EncodePluginInfo(const PluginInfo& info);

// A request; always sent as a POST.
struct Request {
  std::string Path;
  plugin::Headers Headers;
  std::string Body;
};

// A response, its body held whole.
struct Response {
  plugin::Headers Headers;
  std::string Body;
  int Status = 200;
  std::string TransactionID;  // the "X-Request-Id" header; empty when absent
};

// The limits a received response must keep. A peer that sends more is refused, not followed.
inline constexpr std::size_t kMaxHeaderLine = 64 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// The user agent sent when the request does not name one.
inline constexpr std::string_view kDefaultUserAgent = "Kestrane-http-client/1.1";

// The bytes of `request`: the request line "POST <path> HTTP/1.1", "Host:" with an empty value,
// the user agent (the request's own "User-Agent" header when it has one), "Content-Length", the
// other headers sorted by name, an empty line and the body. Header values have CR and LF
// replaced by blanks. A path or header name that would break the framing is an error.
Result<std::string> FormatRequest(const Request& request);

// Writes the bytes of FormatRequest(request) to `sink`.
Error WriteRequest(ByteSink& sink, const Request& request);

// Reads one response from `reader`: status line, headers, then a body delimited by
// "Transfer-Encoding: chunked", by "Content-Length", or by the end of the stream. Statuses 1xx,
// 204 and 304 have no body. A malformed head is an error with `response` untouched; a failure
// while reading the body is an error with `response` filled as far as it got.
Error ReadResponse(BufferedReader& reader, Response& response);

// The other side of the exchange, for stand-ins of the agent core and of installers.
//
// ReadRequest reads one request (a body by "Content-Length" or "Transfer-Encoding: chunked", none
// without either) into `request` and returns its method. WriteResponse writes `response` with a
// "Content-Length" body and, when `TransactionID` is set, an "X-Request-Id" header.
Result<std::string> ReadRequest(BufferedReader& reader, Request& request);
Error WriteResponse(ByteSink& sink, const Response& response);

// The canonical form of a header name: first letter and every letter after "-" upper case,
// the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

// A request/response channel.
class ProtocolClient {
 public:
  virtual ~ProtocolClient() = default;
  virtual Error SendRequest(const Request& request) = 0;
  // Fills `response`; on a read error it holds what was received before it.
  virtual Error ReceiveResponse(Response& response) = 0;
};

// The plugin protocol over a stream pair: requests go to `reqStream`, responses come from
// `resStream` (one socket may be both). Keeps its read buffer between responses.
class ClientHTTP final : public ProtocolClient {
 public:
  ClientHTTP(std::shared_ptr<ByteSink> reqStream, std::shared_ptr<ByteSource> resStream);

  Error SendRequest(const Request& request) override;
  Error ReceiveResponse(Response& response) override;

 private:
  std::shared_ptr<ByteSink> reqStream_;
  std::shared_ptr<ByteSource> resStream_;
  BufferedReader reader_;
};

}  // namespace kestrane::plugin
