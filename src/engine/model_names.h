// The manifest records, which the engine works on throughout, under their own names here.
#pragma once

#include "model/manifest.h"

namespace kestrane::engine {

using model::OS;
using model::Operation;
using model::PackageManifest;
using model::WebFunction;

}  // namespace kestrane::engine
