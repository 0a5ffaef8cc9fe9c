// Absolute addresses as the clients read them.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::http {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;
  std::string port;    // the scheme's default port when the address names none
  std::string path;    // "/" at least
  std::string query;   // without the "?", empty when there is none
};

// The parts of an absolute address with a host; otherwise the error
// `parse "<url>": <reason>`.
Result<URLParts> ParseURL(std::string_view url);

}  // namespace kestrane::http
