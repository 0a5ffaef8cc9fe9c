/*
 * Checks a package manifest against this endpoint before it runs. ValidateManifest takes three
 * tests in order and returns the first failure: every path through files::CheckPath, the endpoint
 * against the manifest's UnsupportedOS entries (matched by Matches), then the installed agent
 * core's version against the manifest's minimum, both turned into one comparable integer by
 * normalize. ReadOSInfo builds the endpoint description those OS tests receive. Both turn any
 * exception into a logged result instead of letting it escape.
 */
#include "engine/validator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include "common/errors/caught.h"
#include "common/log/log.h"
#include "common/sysinfo/os_release.h"
#include "common/os/error.h"
#include "files/path.h"
#include "settings/version/reader.h"

namespace kestrane::engine {
namespace {

constexpr std::string_view kCode = "KSValidateManifestError";
// Digits per dot-separated part in normalize; a part already this long or longer is appended as it
// stands.
constexpr int kVersionPartWidth = 4;

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// An entry matches when its type equals the endpoint's and its name is contained in the
// endpoint's name, both ignoring case; the entry's version takes no part.
bool Matches(const OS& entry, const OS& endpoint) {
  // Type "Linux" with name "ubuntu" matches an endpoint of type "linux" named "Ubuntu Server"; an
  // entry with an empty name matches every endpoint of its type, since find of "" returns 0.
  return Upper(entry.Type) == Upper(endpoint.Type) &&
         Upper(endpoint.Name).find(Upper(entry.Name)) != std::string::npos;
}

bool MatchesAny(const std::vector<OS>& entries, const OS& endpoint) {
  // An empty list matches nothing.
  return std::any_of(entries.begin(), entries.end(), [&](const OS& e) { return Matches(e, endpoint); });
}

// The paths an operation hands to the file system or to a child process.
Error CheckOperationPaths(const Operation& operation) {
  // The first path that files::CheckPath refuses ends the check; later paths are not looked at.
  for (const std::string* path : {&operation.Name, &operation.NewFileName, &operation.InstallationPath,
                                  &operation.LogFile, &operation.VeskBrokerPath,
                                  &operation.WebFunction.InstallationPath}) {
    if (Error err = files::CheckPath(*path)) return err;
  }
  return nullptr;
}

}  // namespace

Error ValidateOperatingSystem(const OS& endpoint, const std::vector<OS>& unsupported) {
  if (!MatchesAny(unsupported, endpoint)) return nullptr;
  // Reported as an internal, operational error under kCode, unlike ValidateOnlyOnOS's plain error.
  return errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational, kCode,
                             "%s | %s | %s : Package not supported for this OS %+v", endpoint);
}

Error ValidateOnlyOnOS(const OS& endpoint, const std::vector<OS>& supportedOnly) {
  // An empty list puts no restriction on the operating system.
  if (supportedOnly.empty()) return nullptr;
  if (MatchesAny(supportedOnly, endpoint)) return nullptr;
  return Errorf("Package not supported for this OS %+v", endpoint);
}

Result<std::int64_t> normalize(std::string_view version, int width) {
  std::string digits;
  for (size_t start = 0;;) {
    const size_t dot = version.find('.', start);
    // When no dot is left, a count of npos takes the rest of the string as the last part.
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // With width 4, "1.2" becomes "0001" + "0002", read as 10002; an empty version becomes "0000",
    // read as 0.
    if (static_cast<int>(part.size()) < width) digits.append(width - part.size(), '0');
    digits += part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A leading "v" or a suffix such as "-beta" leaves a non-digit in the string and is refused
  // here.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return Errorf("parsing %q: invalid syntax", digits);
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Padding zeros don't count against the range; only the value read must fit in std::int64_t.
  if (ec == std::errc::result_out_of_range) return Errorf("parsing %q: value out of range", digits);
  if (ec != std::errc() || end != digits.data() + digits.size()) return Errorf("parsing %q: invalid syntax", digits);
  return value;
}

Error CheckManifestPaths(const PackageManifest& manifest) {
  // Backup entries are checked first, then install operations, then uninstall operations.
  for (const std::string& entry : manifest.Backup) {
    if (Error err = files::CheckPath(entry)) return err;
  }
  for (const std::vector<Operation>* operations : {&manifest.Operations, &manifest.UninstallOperations}) {
    for (const Operation& operation : *operations) {
      if (Error err = CheckOperationPaths(operation)) return err;
    }
  }
  return nullptr;
}

Error validateAgentVersion(std::string_view transactionID, const std::string& agentRoot, const std::string& minimum) {
  // A blank minimum refuses the package, while an unreadable installed version below accepts it.
  if (minimum.empty()) return Errorf("%s : Minimum agent version blank", kCode);
  const Result<std::int64_t> required = normalize(minimum, kVersionPartWidth);
  if (!required.ok()) {
    return Errorf("%s : Unable to normalize request Agent version %s; Error %+v", kCode, minimum, required.error());
  }

  const Result<std::string> current = settings::version::GetExecutableVersion(transactionID, files::JoinPath(agentRoot, kAgentCoreProgram));
  const std::string currentText = current.ok() ? *current : std::string();
  // A failed read and an empty version both accept the package.
  if (!current.ok() || currentText.empty()) {
    // Not knowing the installed version must never block a package.
    log::Get().Error(transactionID, kCode, "%s : Unable to retrieve Agent version %s: Error : %v", kCode, currentText,
                     current.error());
    return nullptr;
  }
  const Result<std::int64_t> installed = normalize(currentText, kVersionPartWidth);
  if (!installed.ok()) {
    log::Get().Error(transactionID, kCode, "%s : Unable to normalize current Agent version %s: Error : %v", kCode,
                     currentText, installed.error());
    // An installed version that does not normalize accepts the package too; only the minimum must
    // normalize.
    return nullptr;
  }
  log::Get().Info(transactionID, "current Agent Version %s -> %d, minimum required Agent Version %s -> %d", currentText,
                  *installed, minimum, *required);
  if (*installed < *required) {
    return Errorf("%s : current Agent Version %s less than minimum required Agent Version %s", kCode, currentText,
                  minimum);
  }
  return nullptr;
}

Error ValidateManifest(std::string_view transactionID, const std::string& agentRoot, const OS& endpoint,
                       const PackageManifest& manifest) {
  // Any exception thrown by the three checks becomes an error carrying the call stack, so callers
  // see a failure.
  try {
    if (Error err = CheckManifestPaths(manifest)) return Errorf("%s : %v", kCode, err);
    if (Error err = ValidateOperatingSystem(endpoint, manifest.UnsupportedOS)) {
      return Errorf("%s : OS Error: %+v", kCode, err);
    }
    // Runs only after the path and OS checks have passed.
    return validateAgentVersion(transactionID, agentRoot, manifest.MinimumAgentVersion);
  } catch (...) {
    const std::string failure = errors::CaughtValue();
    const std::string stack = errors::CallStack();
    log::Get().Error(transactionID, kCode, "%s : Recovered Error : %v - Stack Trace : %v", kCode, failure, stack);
    return Errorf("Error : %v, StackTrace : %s", failure, stack);
  }
}

OS ReadOSInfo(const std::function<Result<sysinfo::OSRelease>()>& readRelease) {
  try {
    // Type is set to "linux" before the release is read, so it stays even when reading fails.
    OS endpoint{.Name = "", .Type = "linux", .Version = ""};
    const Result<sysinfo::OSRelease> release = readRelease();
    if (release.ok()) {
      endpoint.Name = release->PrettyName;
      endpoint.Version = release->VersionID;
    } else {
      log::Get().Debug("", "Unable to read the operating system description: %v", release.error());
    }
    return endpoint;
  } catch (...) {
    const std::string failure = errors::CaughtValue();
    log::Get().Error("", "GetOSInfo errpr", "%s : Recovered Error : %v - Stack Trace : %v", "GetOSInfo errpr", failure,
                     errors::CallStack());
    // Unlike the failed-read path above, this result has an empty type as well.
    return OS{};
  }
}

}  // namespace kestrane::engine
