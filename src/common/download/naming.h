// How a downloaded file is named when its request names none.
#pragma once

#include <string>
#include <string_view>

#include "common/http/message.h"

namespace kestrane::download {

// The "filename" parameter of a "content-disposition" value that parses as a media type;
// empty when there is none.
std::string DispositionFileName(std::string_view contentDisposition);

// The local name of a file fetched from `finalURL` with the response headers `headers`:
//   keepOriginalName: the last path element of the server's name ("content-disposition"
//   filename, else the address without its query);
//   otherwise: the lower-case MD5 of the whole address, query included, followed by the
//   extension of that name ("agent.zip" gives ".zip").
// A "content-disposition" name that is empty, ".", "..", or holds a path separator or a NUL is
// not used, so a server cannot steer the file out of its folder.
std::string LocalFileName(const std::string& finalURL, const http::HeaderList& headers, bool keepOriginalName);

}  // namespace kestrane::download
