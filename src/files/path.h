// The file utilities speak of paths through the common lexical path helpers.
#pragma once

#include "common/path/path.h"

namespace kestrane::files {

using path::BaseName;
using path::CleanPath;
using path::DirName;
using path::IsWithin;
using path::JoinPath;

}  // namespace kestrane::files
