// Installer logs of vendor packages: after a vendor installer has run, the head or tail of its
// own log file is copied into the package's status record, so that the agent core can report
// why an installation failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/fields/fields.h"

namespace kestrane::engine {

// The installer-log attributes of a vendor package's manifest.
struct VendorLogManifest {
  std::string PackageLogFilePath;
  std::int64_t PackageLogMaxSize = 0;
  bool LogReadFromTail = false;
};

constexpr auto FieldTable(const VendorLogManifest*) {
  using records::Field;
  using V = VendorLogManifest;
  return records::Table("VendorLogManifest", Field{"PackageLogFilePath", "logFile", &V::PackageLogFilePath},
                        Field{"PackageLogMaxSize", "logMaxSize", &V::PackageLogMaxSize},
                        Field{"LogReadFromTail", "logReadFromTail", &V::LogReadFromTail});
}

// Reads the manifest at `manifestFilePath` again and returns the log attributes ("logFile",
// "logMaxSize", "logReadFromTail") of the first of its "operations" whose action is "Execute"
// and whose "logFile" is not empty, whichever Execute has just run. Fails with "no attribute
// found for log files" when there is none; a manifest that cannot be read is logged at ERROR
// ("ErrorReadingManifest") and its error returned.
Result<VendorLogManifest> getLogAttributes(std::string_view transactionID, const std::string& manifestFilePath);

// The most of an installer's log that is read, whatever the manifest's "logMaxSize": the text
// travels in memory and into the shared status row.
inline constexpr std::size_t kInstallerLogLimit = std::size_t{1} << 20;

// The first `maximum` bytes of the file at `path` (its last ones `fromTail`), or the whole file
// when it is smaller; never more than `maximum` bytes, nor more than kInstallerLogLimit, are
// read, and a maximum of zero or less gives an empty text. A file that cannot be opened, measured or read (a directory, a file that
// shrinks meanwhile) is logged at ERROR ("KSGetContentReadAllError") and its error returned. A
// named pipe is not waited on: it reads as empty.
Result<std::string> ReadRawFile(std::string_view transactionID, const std::string& path, std::int64_t maximum,
                                bool fromTail);

}  // namespace kestrane::engine
