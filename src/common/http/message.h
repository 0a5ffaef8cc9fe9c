// Requests and responses of the outbound HTTP clients.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace kestrane::http {

// Header names to their values, as callers hand them over; only the first value of a name is
// sent.
using Headers = std::map<std::string, std::vector<std::string>>;

// Header lines in the order they are sent or were received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (letter case ignored); empty when there is none.
std::string HeaderValue(const HeaderList& headers, std::string_view name);

// Header lines as log lines and error texts show them: map[Name:[value] ...], the values of
// credentials (Authorization, Proxy-Authorization, Vorantium-Agent-Payload-Sign) left out.
std::string ShowHeaders(const HeaderList& headers);

// Replaces every header named `name` (letter case ignored) with one line.
void SetHeader(HeaderList& headers, std::string_view name, std::string value);

// True for the headers that speak for the agent: "endpointID", every "Vorantium-Agent-..."
// header (its version, operating system and signature) and the usual credentials
// (Authorization, Cookie). They are meant for the server the request was made for only.
bool IsAgentHeader(std::string_view name);

struct Response;

// Receives the body of the final response piece by piece; an error stops the transfer.
using BodyWriter = std::function<Error(const Response& head, std::string_view chunk)>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  HeaderList Header;
  std::string Body;
  // Where the body of the final response goes; none: into Response::Body.
  BodyWriter Writer;
  // Without a Writer, the most bytes of a body kept in Response::Body; a longer body stops the
  // transfer with a BodyError. 0: no limit.
  std::size_t BodyLimit = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // the status line without the protocol, such as "200 OK"
  HeaderList Header;
  std::string URL;     // the address that answered, after redirects
  std::string Body;    // the body, when the request named no writer
  // The body could not be read to its end, or the writer refused it.
  Error BodyError;
  // The proxy answered a tunnel request itself (with StatusCode): the server was never reached.
  bool ProxyRefused = false;

  // "%v": {404 Not Found 404 URL map[Name:[value] ...]}; "%+v" names the fields. The body is
  // not shown.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

// A redirect rule: may refuse the redirect to `next` (which it may change) with an error.
// `via` holds the requests sent so far, the first one first.
using CheckRedirect = std::function<Error(Request& next, const std::vector<Request>& via)>;

// The phrases of a network failure that mean the endpoint is offline; every one after the
// first starts with a blank.
inline constexpr std::string_view kOfflinePhrases =
    "timeout, connection refused, connection was aborted, no such host, connection was forcibly closed";

// The error text of an offline failure: "ErrClientOffline : <error>".
inline constexpr std::string_view kErrClientOffline = "ErrClientOffline";

// True when `text` holds one of the offline phrases.
bool IsOfflineText(std::string_view text);

}  // namespace kestrane::http
