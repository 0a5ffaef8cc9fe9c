// Whether a package, or one operation of it, may run on this endpoint: the operating-system
// tests and the minimum agent version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/sysinfo/os_release.h"
#include "engine/model_names.h"

namespace kestrane::engine {

// The agent core executable whose version a package's minimum agent version is compared with,
// below the agent root.
inline constexpr std::string_view kAgentCoreProgram = "agentcore/platform-agent-core";

// Refuses a package that has a NUL byte in a path (CheckManifestPaths), whose "unsupportedOS"
// matches `endpoint`, or whose minimum agent version is blank, malformed or above the
// installed agent core's version (the agent core below `agentRoot`). A version that cannot be
// learnt from the agent core accepts the package (it is only logged). Never throws.
Error ValidateManifest(std::string_view transactionID, const std::string& agentRoot, const OS& endpoint,
                       const PackageManifest& manifest);

// The first path of the backup list or of an operation that holds a NUL byte, as an error.
Error CheckManifestPaths(const PackageManifest& manifest);

// An error when `endpoint` matches an entry of `unsupported`, else none.
Error ValidateOperatingSystem(const OS& endpoint, const std::vector<OS>& unsupported);

// None when `supportedOnly` is empty or `endpoint` matches one of its entries, else an error.
Error ValidateOnlyOnOS(const OS& endpoint, const std::vector<OS>& supportedOnly);

// Compares the version of the agent core below `agentRoot`, read with
// settings::version::GetExecutableVersion, with `minimum` (see ValidateManifest).
Error validateAgentVersion(std::string_view transactionID, const std::string& agentRoot, const std::string& minimum);

// The version's dot-separated parts, each left-padded with zeros to `width` digits, read as
// one decimal number: "2.12.0.1" with width 4 is 0002001200000001. Fails when the result holds
// anything but digits or does not fit in 64 bits.
Result<std::int64_t> normalize(std::string_view version, int width);

// The endpoint's operating system: PRETTY_NAME, "linux" and VERSION_ID, read from its
// description with `readRelease`; when that cannot be read, name and version are empty. Never
// throws.
OS ReadOSInfo(const std::function<Result<sysinfo::OSRelease>()>& readRelease = sysinfo::ReadOSRelease);

}  // namespace kestrane::engine
