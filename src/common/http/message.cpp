/*
 * Looks up and replaces headers by case-insensitive name, tells which headers speak for the agent,
 * and prints header lists and responses with credential values blanked. IsCredential feeds both
 * IsAgentHeader and ShowHeaders, so every credential header is also an agent header. IsOfflineText
 * tests an error's text against the comma-separated kOfflinePhrases.
 */
#include "common/http/message.h"

#include <algorithm>
#include <cctype>

#include "common/text/text.h"

namespace kestrane::http {

// The first match wins; an absent header and one with an empty value both give "".
std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (text::EqualFold(key, name)) return value;
  return "";
}

// Every entry of that name, in any case, is removed, and the new one goes last with the name as
// given.
void SetHeader(HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return text::EqualFold(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

namespace {

constexpr std::string_view kAgentPrefix = "Vorantium-Agent-";

// Headers whose values are credentials: the agent's signature over the empty text never
// changes, so whoever read it could sign as the agent.
bool IsCredential(std::string_view name) {
  return text::EqualFold(name, "Authorization") || text::EqualFold(name, "Proxy-Authorization") ||
         text::EqualFold(name, "Vorantium-Agent-Payload-Sign");
}

}  // namespace

// A name that is only the prefix itself does not count, since the name must be longer than the
// prefix.
bool IsAgentHeader(std::string_view name) {
  return IsCredential(name) || text::EqualFold(name, "Cookie") || text::EqualFold(name, "endpointID") ||
         (name.size() > kAgentPrefix.size() && text::EqualFold(name.substr(0, kAgentPrefix.size()), kAgentPrefix));
}

std::string ShowHeaders(const HeaderList& headers) {
  std::string out = "map[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view value = IsCredential(headers[i].first) ? std::string_view() : headers[i].second;
    out += Sprintf("%s%s:[%s]", i == 0 ? "" : " ", headers[i].first, value);
  }
  return out + "]";
}

void Response::FormatTo(std::string& out, const FormatSpec& spec) const {
  const std::string headers = ShowHeaders(Header);
  if (spec.plus)
    out += Sprintf("{Status:%s StatusCode:%d URL:%s Header:%s}", Status, StatusCode, URL, headers);
  else
    out += Sprintf("{%s %d %s %s}", Status, StatusCode, URL, headers);
}

// For phrases "a,b" it looks for "a", then "b"; an empty phrase would match any text, since
// find("") gives 0.
bool IsOfflineText(std::string_view text) {
  // The phrases are split at the commas and deliberately not trimmed.
  std::string_view phrases = kOfflinePhrases;
  while (true) {
    const std::size_t comma = phrases.find(',');
    // On the last phrase comma is npos, so substr takes the rest of the list.
    if (text.find(phrases.substr(0, comma)) != std::string_view::npos) return true;
    if (comma == std::string_view::npos) return false;
    phrases.remove_prefix(comma + 1);
  }
}

}  // namespace kestrane::http
