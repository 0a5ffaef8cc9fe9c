/*
 * Works out a local file name for a download from the final address and the response headers.
 * DispositionFileName walks a "content-disposition" value with the small scanners below (blanks,
 * tokens, quoted strings) and gives up with an empty name on any malformed part. It prefers a
 * decoded "filename*" over "filename". LocalFileName uses that name only when SafeName accepts it,
 * else the address without query or fragment. It then either keeps the last path element or uses
 * the MD5 of the full address plus that element's extension.
 */
#include "common/download/naming.h"

#include <cctype>

#include "common/checksum/checksum.h"

namespace kestrane::download {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

bool IsTokenChar(char c) {
  // Token characters are printable ASCII above space minus the separators, so a token stops at
  // ';', '=', '"', a blank or a control byte.
  return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view Token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && IsTokenChar(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A quoted string after its opening quote; false when it never closes.
bool Quoted(std::string_view& text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash takes the next character literally; a lone backslash at the very end is kept,
    // and the string still counts as unclosed.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return true;
    } else {
      out += text[i];
    }
  }
  return false;
}

// An extended value (RFC 5987): charset'language'percent-encoded; UTF-8 and ASCII only.
std::string Extended(std::string_view value) {
  const std::size_t first = value.find('\'');
  // For "UTF-8''na%20me.zip", first is 5 and second is 6; the charset "utf-8" passes, the language
  // between the quotes is ignored, and the result is "na me.zip".
  const std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return "";
  const std::string charset = Lower(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return "";
  std::string out;
  for (std::size_t i = second + 1; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // A '%' needs two hex digits after it; "%2" at the end or "%zz" empties the whole value, so
    // the plain filename is used instead.
    if (i + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(value[i + 2])))
      return "";
    out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

bool SafeName(std::string_view name) {
  // The view has length 3 so that the NUL byte is part of the searched set.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The last element of a slash-separated path, as path.Base names it.
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  // "a/b/" gives "b", "/" and "///" give "/", and a name without a slash is returned whole.
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string_view Extension(std::string_view name) {
  // Only the last element's final dot counts: "agent.tar.gz" gives ".gz", "archive" gives nothing,
  // ".bashrc" gives ".bashrc".
  const std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

std::string Md5Hex(std::string_view text) {
  checksum::StringReader reader(text);
  Result<std::string> digest = checksum::GetService(checksum::kMD5)->Calculate(reader);
  // When hashing fails, the name is reduced to the extension alone.
  return digest.ok() ? *digest : std::string();
}

}  // namespace

std::string DispositionFileName(std::string_view value) {
  SkipBlanks(value);
  // The first token is the disposition type, such as "attachment"; without one the value gives no
  // name.
  if (Token(value).empty()) return "";
  std::string plain, extended;
  while (true) {
    SkipBlanks(value);
    if (value.empty()) break;
    // Anything but ';' between parameters rejects the whole value.
    if (value.front() != ';') return "";
    value.remove_prefix(1);
    SkipBlanks(value);
    if (value.empty()) break;  // a trailing semicolon is tolerated
    const std::string key = Lower(Token(value));
    SkipBlanks(value);
    if (key.empty() || value.empty() || value.front() != '=') return "";
    value.remove_prefix(1);
    SkipBlanks(value);
    std::string parameter;
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      if (!Quoted(value, parameter)) return "";
    } else {
      parameter = std::string(Token(value));
      if (parameter.empty()) return "";
    }
    // A repeated key keeps its last occurrence.
    if (key == "filename") plain = parameter;
    if (key == "filename*") extended = Extended(parameter);
  }
  return extended.empty() ? plain : extended;
}

std::string LocalFileName(const std::string& finalURL, const http::HeaderList& headers, bool keepOriginalName) {
  std::string_view name = finalURL;
  name = name.substr(0, name.find_first_of("?#"));
  const std::string disposition = DispositionFileName(http::HeaderValue(headers, "content-disposition"));
  if (SafeName(disposition)) name = disposition;
  if (keepOriginalName) {
    const std::string_view last = LastElement(name);
    if (SafeName(last)) return std::string(last);
  }
  return Md5Hex(finalURL) + std::string(Extension(LastElement(name)));
}

}  // namespace kestrane::download
