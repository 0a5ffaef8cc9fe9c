// The only file that sees the generated header, so that a new build time recompiles nothing else.
#include "settings/version/build_facts.h"

#include "settings/version/build_info.h"

namespace kestrane::settings::version {

BuildFacts CompiledInFacts() {
  return {build_info::kBuildTime, build_info::kBuildSHA, build_info::kVersionDocument};
}

}  // namespace kestrane::settings::version
