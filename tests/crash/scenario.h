// The packages every crash run installs: one manifest version whose packages between them add
// files over saved ones, rename, merge a configuration, apply a JSON patch, run an installer,
// stop and start a service, and fail and roll back.
#pragma once

#include "tests/support/sandbox/sandbox.h"

namespace kestrane::crash {

// The service that the packages stop and start, besides the platform service.
inline constexpr const char* kPackageService = "monitor-agent";

// Writes the agent files the packages change and queues the manifest version.
void Arrange(testing::Sandbox& box);

}  // namespace kestrane::crash
