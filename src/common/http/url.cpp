#include "common/http/url.h"

#include <curl/curl.h>

#include <memory>

namespace kestrane::http {

Result<URLParts> ParseURL(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  const std::string text(url);
  if (!handle) return Errorf("parse %q: out of memory", text);
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK)
    return Errorf("parse %q: %s", text, curl_url_strerror(code));
  URLParts parts;
  const auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, flags) != CURLUE_OK) return;
    out = value;
    curl_free(value);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  get(CURLUPART_PATH, parts.path, 0);
  get(CURLUPART_QUERY, parts.query, 0);
  if (parts.host.empty()) return Errorf("parse %q: missing host", text);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

}  // namespace kestrane::http
