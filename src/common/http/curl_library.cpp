/*
 * Loads libcurl at run time with dlopen, binds each function of CurlLibrary by name with dlsym,
 * and initialises the library once per process. Curl keeps the outcome in a function-local static
 * built by InitialisedCurl, so the first call opens and initialises the library and every later
 * call returns that same pointer or error. OpenCurlLibrary on its own only binds the functions and
 * calls nothing in the library.
 */
#include "common/http/curl_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace kestrane::http {
namespace {

Result<CurlLibrary> InitialisedCurl() {
  Result<CurlLibrary> curl = OpenCurlLibrary(kCurlSoname);
  if (!curl.ok()) return curl.error();
  // Initialisation comes only after every function is bound, so easyStrerror is there to word its
  // failure.
  if (const CURLcode code = curl->globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return Errorf("initialise libcurl: %s", curl->easyStrerror(code));
  return curl;
}

}  // namespace

Result<CurlLibrary> OpenCurlLibrary(const char* fileName) {
  // RTLD_LOCAL: the library's names stay out of the process's global scope, so nothing else
  // binds to them by accident. Never closed: libcurl and OpenSSL keep state to the end.
  void* library = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return Errorf("load libcurl: %s", reason != nullptr ? reason : fileName);
  }
  CurlLibrary curl;
  const char* missing = nullptr;
  // Only the first name that dlsym cannot find is kept, so the error names one function even when
  // several are missing; the cast gives dlsym's result the slot's own function-pointer type.
  const auto bind = [&](const char* name, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
    if (slot == nullptr && missing == nullptr) missing = name;
  };
  bind("curl_global_init", curl.globalInit);
  bind("curl_easy_init", curl.easyInit);
  bind("curl_easy_cleanup", curl.easyCleanup);
  bind("curl_easy_reset", curl.easyReset);
  bind("curl_easy_setopt", curl.easySetopt);
  bind("curl_easy_perform", curl.easyPerform);
  bind("curl_easy_getinfo", curl.easyGetinfo);
  bind("curl_easy_strerror", curl.easyStrerror);
  bind("curl_slist_append", curl.slistAppend);
  bind("curl_slist_free_all", curl.slistFreeAll);
  bind("curl_url", curl.url);
  bind("curl_url_cleanup", curl.urlCleanup);
  bind("curl_url_set", curl.urlSet);
  bind("curl_url_get", curl.urlGet);
  bind("curl_url_strerror", curl.urlStrerror);
  bind("curl_free", curl.free);
  // One unbound function fails the whole load, so a returned CurlLibrary has every slot set.
  if (missing != nullptr) return Errorf("load libcurl: %s has no %s", fileName, missing);
  return curl;
}

Result<const CurlLibrary*> Curl() {
  // The static is built once, so a failed load or initialisation is never retried.
  static const Result<CurlLibrary> loaded = InitialisedCurl();
  if (!loaded.ok()) return loaded.error();
  // The pointer points into the static and stays valid to the end of the process.
  return &*loaded;
}

}  // namespace kestrane::http
