// Reading the version of another executable of the agent (the agent core) by running it with
// the single argument `Version`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/fields/fields.h"
#include "settings/version/metadata.h"

namespace kestrane::settings::version {

// How long an executable may take to answer `Version`; then it is killed.
inline constexpr std::chrono::seconds kVersionCommandLimit{1};

// What is known of an executable file.
struct FileInfo {
  std::string Name;  // last path element
  clock::Time ModTime;
  bool IsDir = false;
};

// An executable and its version.
struct Component {
  std::string Name;
  std::string Version;
  bool IsVendorComponent = false;
  std::string Status;
  clock::Time LastModifiedOn;
};

constexpr auto FieldTable(const Component*) {
  using records::Field;
  return records::Table("Component", Field{"Name", "Name", &Component::Name},
                        Field{"Version", "Version", &Component::Version},
                        Field{"IsVendorComponent", "IsVendorComponent", &Component::IsVendorComponent},
                        Field{"Status", "Status", &Component::Status},
                        Field{"LastModifiedOn", "LastModifiedOn", &Component::LastModifiedOn});
}

// Runs `path Version` (killed after kVersionCommandLimit) and decodes the first JSON value it
// prints. Failures: "InvocationFailed for Application : <path>: <cause>" when it cannot start,
// exits non-zero or is killed; "DeserializationFailed for : <output>: <cause>" when the output
// is no version record (long output is shortened in the message). Never throws: a failure
// that unwinds is logged with its trace and returned.
Result<Version> readApplicationVersion(const std::string& path, const FileInfo& info,
                                       std::string_view context);

// The executable's component record: its version is the product version it reports, or
// "MissingVersionImplementation for Application : <path>" when it reports none.
Component ExecutableVersion(const std::string& path, const FileInfo& info, std::string_view context);

// The product version of the executable at `path` (made absolute and cleaned). Errors only
// when the file cannot be opened or examined; a version command that fails yields the
// MissingVersionImplementation text and no error.
Result<std::string> getExecutableVersionImpl(std::string_view context, const std::string& path);
inline std::function<decltype(getExecutableVersionImpl)> GetExecutableVersion = getExecutableVersionImpl;

}  // namespace kestrane::settings::version
