/*
 * Splits an absolute address into its parts with libcurl's URL API, reached through Curl(). A
 * failure to load the library, set the address or find a host each becomes an error that quotes
 * the address.
 */
#include "common/http/url.h"

#include <memory>

#include "common/http/curl_library.h"

namespace kestrane::http {

Result<URLParts> ParseURL(std::string_view url) {
  const std::string text(url);
  Result<const CurlLibrary*> loaded = Curl();
  if (!loaded.ok()) return Errorf("parse %q: %v", text, loaded.error());
  const CurlLibrary& curl = **loaded;
  // The unique_ptr frees the handle through the library's own cleanup on every return below.
  std::unique_ptr<CURLU, decltype(curl.urlCleanup)> handle(curl.url(), curl.urlCleanup);
  if (!handle) return Errorf("parse %q: out of memory", text);
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch still parse.
  if (const CURLUcode code = curl.urlSet(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK)
    return Errorf("parse %q: %s", text, curl.urlStrerror(code));
  URLParts parts;
  const auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* value = nullptr;
    // A part that libcurl does not hold, such as an absent query, leaves its field empty. Returned
    // strings are released with curl's own free.
    if (curl.urlGet(handle.get(), part, &value, flags) != CURLUE_OK) return;
    out = value;
    curl.free(value);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  get(CURLUPART_PATH, parts.path, 0);
  get(CURLUPART_QUERY, parts.query, 0);
  // An address without a host is rejected even when libcurl accepted it.
  if (parts.host.empty()) return Errorf("parse %q: missing host", text);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

}  // namespace kestrane::http
