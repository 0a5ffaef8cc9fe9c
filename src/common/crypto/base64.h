// Standard Base64 (RFC 4648, with padding), as signatures, cipher texts, proxy credentials and
// web-function values carry it.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::crypto {

// The Base64 text of `bytes`.
std::string Base64Encode(std::string_view bytes);

// The bytes of a Base64 text. Line breaks are skipped; any other character outside the
// alphabet, a missing or misplaced padding, or a length that is not a multiple of four is an
// error naming the offset of the first bad input byte.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kestrane::crypto
