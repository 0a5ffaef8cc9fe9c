/*
 * Builds and parses the HTTP/1.1 framing of the plugin protocol. FormatRequest and WriteResponse
 * assemble a whole message in one string, computing Content-Length from the body, and hand it to a
 * ByteSink in one Write. ReadResponse and ReadRequest first take the first line, then the header
 * block through ReadHeaders from a BufferedReader. BodyKindOf then chooses how the body ends and
 * ReadBody reads it, each step enforcing the header's size limits. ClientHTTP keeps one
 * BufferedReader as a member, so bytes buffered past one response stay for the next
 * ReceiveResponse.
 */
#include "common/plugin/protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "common/json/encode.h"
#include "common/records/json.h"

namespace kestrane::plugin {

namespace {

// RFC 9110 token characters: what a header name may hold.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // With letters and digits these make up the whole token alphabet, so blanks, ':' and controls
  // make IsToken false.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // An empty name is refused too.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts keep a negative char value out of tolower.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header value as one line: CR and LF would end the header early.
std::string OneLine(std::string_view value) {
  std::string out(value);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  // Only the value is made safe here; callers check names with IsToken before passing them.
  out.append(name).append(": ").append(OneLine(value)).append("\r\n");
}

// The request line carries the path between blanks: it must be visible ASCII.
bool IsValidPath(std::string_view path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Blank, control bytes, DEL and every non-ASCII byte fail, so nothing can split the request
    // line.
    return u > 0x20 && u < 0x7f;
  });
}

Result<int> ParseStatusLine(std::string_view line) {
  const std::size_t blank = line.find(' ');
  // With no blank, substr(0, npos) takes the whole line, and the npos test below then rejects it.
  const std::string_view proto = line.substr(0, blank);
  // The protocol must be exactly eight characters shaped like "HTTP/1.1": "HTTP/", digit, '.',
  // digit.
  if (blank == std::string_view::npos || proto.size() != 8 || proto.substr(0, 5) != "HTTP/" ||
      !std::isdigit(static_cast<unsigned char>(proto[5])) || proto[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(proto[7]))) {
    return Errorf("malformed HTTP response %q", line);
  }
  std::string_view rest = line.substr(blank + 1);
  // The code runs to the next blank or to the end, so "HTTP/1.1 204" without a reason phrase is
  // accepted.
  const std::string_view code = rest.substr(0, rest.find(' '));
  int status = 0;
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return Errorf("malformed HTTP status code %q", code);
  }
  // Three checked digits always parse, so the result needs no check; "099" gives 99 and is refused
  // below.
  std::from_chars(code.data(), code.data() + code.size(), status);
  if (status < 100) return Errorf("malformed HTTP status code %q", code);
  return status;
}

Error ReadHeaders(BufferedReader& reader, Headers& headers) {
  // Sums the lengths of the header lines without their line endings, across one header block.
  std::size_t total = 0;
  while (true) {
    Result<std::string> line = reader.ReadLine(kMaxHeaderLine);
    if (!line.ok()) return line.error();
    if (line->empty()) return nullptr;
    total += line->size();
    // Checked after adding, so many lines that each fit kMaxHeaderLine still fail once their sum
    // passes the limit.
    if (total > kMaxHeaderBytes) return Errorf("response headers exceed %d bytes", kMaxHeaderBytes);
    const std::size_t colon = line->find(':');
    const std::string_view name = std::string_view(*line).substr(0, colon);
    // A line without a colon, or with a blank before it, fails the whole message.
    if (colon == std::string::npos || !IsToken(name)) {
      return Errorf("malformed MIME header line: %s", *line);
    }
    // Repeated names append to one entry under the canonical key in arrival order; the value loses
    // blanks and tabs at both ends.
    headers[CanonicalHeaderKey(name)].emplace_back(TrimBlanks(std::string_view(*line).substr(colon + 1)));
  }
}

// Reads a chunked body; trailers are read and dropped.
Error ReadChunked(BufferedReader& reader, std::string& body) {
  while (true) {
    Result<std::string> line = reader.ReadLine(kMaxHeaderLine);
    if (!line.ok()) return line.error();
    // Extensions after ';' are ignored and the size is parsed as hexadecimal: "1a;x=y" gives 26.
    const std::string_view sizeText = TrimBlanks(std::string_view(*line).substr(0, line->find(';')));
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    // An empty size, a non-hex character, trailing text or a value too big for size_t is refused.
    if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size()) {
      return Errorf("invalid chunk size line %q", *line);
    }
    if (size == 0) break;
    // Written as a subtraction so the sum cannot overflow. body.size() stays within the limit
    // because every earlier chunk passed this check.
    if (size > kMaxBodyBytes - body.size()) return Errorf("body exceeds %d bytes", kMaxBodyBytes);
    if (Error err = reader.ReadExactly(size, body)) return err;
    // Consumes the line ending after the chunk data. With limit 0, only "\r\n" or "\n" passes; any
    // other byte there is "too long".
    Result<std::string> crlf = reader.ReadLine(0);
    if (!crlf.ok()) return Errorf("malformed chunked encoding: %v", crlf.error());
  }
  // Trailer fields go through the same parsing and byte limits as headers, then are discarded.
  Headers trailers;
  return ReadHeaders(reader, trailers);
}

// How the body of a message ends.
enum class BodyKind { kNone, kChunked, kLength, kToClose };

// The body kind of a message by its headers; `ifNoLength` when it names neither a transfer
// encoding nor a length.
Result<BodyKind> BodyKindOf(const Headers& headers, BodyKind ifNoLength, std::size_t& length) {
  if (auto te = headers.find("Transfer-Encoding"); te != headers.end()) {
    // Only a single value equal to "chunked" in any case is accepted. A list such as "gzip,
    // chunked", or a repeated header, is an error.
    if (te->second.size() != 1 || !EqualsFold(te->second.front(), "chunked")) {
      return Errorf("unsupported transfer encoding: %q", te->second.back());
    }
    return BodyKind::kChunked;
  }
  auto cl = headers.find("Content-Length");
  // Without either header the caller's default decides: a response reads to the end of the stream,
  // a request has no body.
  if (cl == headers.end()) return ifNoLength;
  const std::string& first = cl->second.front();
  // Repeated Content-Length headers pass only when every value is the identical text.
  for (const std::string& value : cl->second) {
    if (value != first) return Errorf("message cannot contain multiple Content-Length headers");
  }
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), length);
  // A leading sign or blank, or trailing text, fails because from_chars must consume the whole
  // value.
  if (first.empty() || ec != std::errc() || end != first.data() + first.size()) {
    return Errorf("bad Content-Length %q", first);
  }
  // Refused before any body byte is read.
  if (length > kMaxBodyBytes) return Errorf("body exceeds %d bytes", kMaxBodyBytes);
  return BodyKind::kLength;
}

Error ReadBody(BufferedReader& reader, BodyKind kind, std::size_t length, std::string& body) {
  switch (kind) {
    case BodyKind::kNone: return nullptr;
    case BodyKind::kChunked: return ReadChunked(reader, body);
    case BodyKind::kLength: return reader.ReadExactly(length, body);
    case BodyKind::kToClose: return reader.ReadToEnd(kMaxBodyBytes, body);
  }
  // Reached only for a value outside the enumerators, which is read as no body.
  return nullptr;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // ParseStatusLine ignores the phrase, so this placeholder is harmless to this framing.
    default: return "Status";
  }
}

}  // namespace

std::string EncodePluginInfo(const PluginInfo& info) {
  // Compact output (indent -1) with non-ASCII left unescaped; invalid UTF-8 is replaced rather
  // than raising an exception.
  const std::string compact =
      records::ToJson(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Escaped the way the agent core's own encoder escapes them, for HTML safety.
  std::string out;
  out.reserve(compact.size());
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    // A byte with a non-empty HtmlEscape is replaced. The two three-byte sequences are written as
    // the escapes shown, and i skips their remaining two bytes; other bytes pass through.
    if (const std::string_view escape = json::HtmlEscape(c); !escape.empty()) out += escape;
    else if (compact.compare(i, 3, "\xe2\x80\xa8") == 0) out += "\\u2028", i += 2;
    else if (compact.compare(i, 3, "\xe2\x80\xa9") == 0) out += "\\u2029", i += 2;
    else out += c;
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // upper starts true and becomes true again only after '-': "x-request-id" gives "X-Request-Id",
  // "CONTENT-type" gives "Content-Type".
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

Result<std::string> FormatRequest(const Request& request) {
  if (!IsValidPath(request.Path)) return Errorf("invalid request path %q", request.Path);
  std::string userAgent(kDefaultUserAgent);
  for (const auto& [name, values] : request.Headers) {
    if (!IsToken(name)) return Errorf("invalid header field name %q", name);
    // The first value of a User-Agent header in any casing replaces the default; its other values
    // are lost, since the header is skipped below.
    if (EqualsFold(name, "User-Agent") && !values.empty()) userAgent = values.front();
  }
  std::string out = "POST " + request.Path + " HTTP/1.1\r\n";
  AppendHeader(out, "Host", "");
  AppendHeader(out, "User-Agent", userAgent);
  // Always present, "0" for an empty body, so the peer never has to read to the end of the stream.
  AppendHeader(out, "Content-Length", std::to_string(request.Body.size()));
  // Names are compared case-insensitively, so a "content-length" in the request cannot add a
  // second framing length.
  for (const auto& [name, values] : request.Headers) {
    // The framing writes these itself.
    if (EqualsFold(name, "User-Agent") || EqualsFold(name, "Host") ||
        EqualsFold(name, "Content-Length") || EqualsFold(name, "Transfer-Encoding")) {
      continue;
    }
    for (const std::string& value : values) AppendHeader(out, name, value);
  }
  out += "\r\n";
  out += request.Body;
  return out;
}

Error WriteRequest(ByteSink& sink, const Request& request) {
  Result<std::string> bytes = FormatRequest(request);
  if (!bytes.ok()) return bytes.error();
  return sink.Write(*bytes);
}

Error ReadResponse(BufferedReader& reader, Response& response) {
  Result<std::string> statusLine = reader.ReadLine(kMaxHeaderLine);
  if (!statusLine.ok()) return statusLine.error();
  Result<int> status = ParseStatusLine(*statusLine);
  if (!status.ok()) return status.error();
  Headers headers;
  if (Error err = ReadHeaders(reader, headers)) return err;
  std::size_t length = 0;
  // Statuses below 200, 204 and 304 take no body whatever their headers say, so their length and
  // encoding headers are not checked at all.
  const bool bodiless = *status < 200 || *status == 204 || *status == 304;
  Result<BodyKind> kind = bodiless ? BodyKind::kNone : BodyKindOf(headers, BodyKind::kToClose, length);
  if (!kind.ok()) return kind.error();

  // Nothing is stored until the head has parsed, so a malformed head leaves `response` as it was.
  response.Status = *status;
  response.Headers = std::move(headers);
  auto requestID = response.Headers.find("X-Request-Id");
  // Keys are canonical, so a peer's "x-request-id" is found; of several values the first wins.
  response.TransactionID = requestID == response.Headers.end() ? "" : requestID->second.front();
  // Cleared so a reused Response does not keep an old body; on a body error the part read so far
  // stays.
  response.Body.clear();
  return ReadBody(reader, *kind, length, response.Body);
}

Result<std::string> ReadRequest(BufferedReader& reader, Request& request) {
  Result<std::string> requestLine = reader.ReadLine(kMaxHeaderLine);
  if (!requestLine.ok()) return requestLine.error();
  const std::string_view line = *requestLine;
  const std::size_t first = line.find(' ');
  // second stays npos when there is no first blank, so the single npos test below covers both
  // cases.
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // The method must be a token and the protocol must start with "HTTP/". The path between the
  // blanks is taken as is and may be empty when the blanks are adjacent.
  if (second == std::string_view::npos || !IsToken(line.substr(0, first)) ||
      line.substr(second + 1).substr(0, 5) != "HTTP/") {
    return Errorf("malformed HTTP request %q", line);
  }
  Headers headers;
  if (Error err = ReadHeaders(reader, headers)) return err;
  std::size_t length = 0;
  // A request with neither length nor chunked encoding has no body, unlike a response, which would
  // read to the end.
  Result<BodyKind> kind = BodyKindOf(headers, BodyKind::kNone, length);
  if (!kind.ok()) return kind.error();
  request.Path = std::string(line.substr(first + 1, second - first - 1));
  request.Headers = std::move(headers);
  request.Body.clear();
  if (Error err = ReadBody(reader, *kind, length, request.Body)) return err;
  // The method is the text before the first blank, e.g. "POST".
  return std::string(line.substr(0, first));
}

Error WriteResponse(ByteSink& sink, const Response& response) {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", response.Status, ReasonPhrase(response.Status));
  for (const auto& [name, values] : response.Headers) {
    if (!IsToken(name)) return Errorf("invalid header field name %q", name);
    if (EqualsFold(name, "Content-Length") || EqualsFold(name, "Transfer-Encoding") ||
        (EqualsFold(name, "X-Request-Id") && !response.TransactionID.empty())) {
      continue;
    }
    for (const std::string& value : values) AppendHeader(out, name, value);
  }
  if (!response.TransactionID.empty()) AppendHeader(out, "X-Request-Id", response.TransactionID);
  // Written last, after every other header, from the actual body size.
  AppendHeader(out, "Content-Length", std::to_string(response.Body.size()));
  out += "\r\n";
  out += response.Body;
  return sink.Write(out);
}

ClientHTTP::ClientHTTP(std::shared_ptr<ByteSink> reqStream, std::shared_ptr<ByteSource> resStream)
    : reqStream_(std::move(reqStream)), resStream_(std::move(resStream)), reader_(*resStream_) {}

Error ClientHTTP::SendRequest(const Request& request) { return WriteRequest(*reqStream_, request); }

Error ClientHTTP::ReceiveResponse(Response& response) { return ReadResponse(reader_, response); }

}  // namespace kestrane::plugin
