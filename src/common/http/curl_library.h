// libcurl, opened when the first HTTP client is built or the first address parsed, not at
// program start. With the TLS, SSH, LDAP and Kerberos libraries it pulls in, loading it costs
// every run about 4.5 MB of resident memory and the start-up work of those libraries, while
// most runs download nothing.
#pragma once

#include <curl/curl.h>

#include "common/errors/error.h"

namespace kestrane::http {

// The libcurl functions the clients call, bound by name in the opened library. Calls through
// easySetopt and easyGetinfo go without libcurl's compile-time type check: pass long values
// as long (1L), sizes as curl_off_t, and everything else as a pointer.
struct CurlLibrary {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_reset) easyReset = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) urlCleanup = nullptr;
  decltype(&::curl_url_set) urlSet = nullptr;
  decltype(&::curl_url_get) urlGet = nullptr;
  decltype(&::curl_url_strerror) urlStrerror = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The soname of the libcurl the program is built against.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Opens the shared library `fileName` (a soname or a path) and binds every function above;
// nothing is initialised. The library stays loaded. Errors: "load libcurl: <the loader's
// reason>", or "load libcurl: <fileName> has no curl_easy_init" for a library without one.
Result<CurlLibrary> OpenCurlLibrary(const char* fileName);

// The process's libcurl: opened (kCurlSoname) and initialised (curl_global_init) by the first
// call, kept to the end of the process; every later call returns the first outcome.
// Thread-safe.
Result<const CurlLibrary*> Curl();

}  // namespace kestrane::http
