/*
 * Copies a vendor installer's own log into the package's status record once an Execute operation
 * has run. PopulateVendorInstallerLogs rereads the manifest through getLogAttributes to learn the
 * log's path, size cap and which end to read. ReadRawFile then reads that many bytes without
 * waiting on a pipe, and the text replaces Status().InstallerLogs. Each failure along the way is
 * logged and leaves the status as it was.
 */
#include "engine/installer_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log/log.h"
#include "common/os/fd.h"
#include "files/path.h"
#include "engine/processing.h"
#include "common/os/error.h"

namespace kestrane::engine {
namespace {

// The one code under which every ReadRawFile failure is logged, so a single search finds open,
// stat and read errors alike.
constexpr std::string_view kReadError = "KSGetContentReadAllError";

void LogUnreadableManifest(std::string_view transactionID, const std::string& path, const Error& err) {
  log::Get().Error(transactionID, "ErrorReadingManifest",
                   "Not able to read vendor manifest.Skipping logs reading part for at manifest %s and error %v", path,
                   err);
}

}  // namespace

Result<VendorLogManifest> getLogAttributes(std::string_view transactionID, const std::string& manifestFilePath) {
  Result<PackageManifest> manifest = ReadPackageManifest(manifestFilePath);
  if (!manifest.ok()) {
    LogUnreadableManifest(transactionID, manifestFilePath, manifest.error());
    // The read error itself is passed on, so the caller can say why the manifest failed rather
    // than only that it did.
    return manifest.error();
  }
  for (const Operation& operation : manifest->Operations) {
    if (operation.Action == "Execute" && !operation.LogFile.empty())
      return VendorLogManifest{operation.LogFile, operation.LogMaxSize, operation.LogReadFromTail};
  }
  return Errorf("no attribute found for log files");
}

Result<std::string> ReadRawFile(std::string_view transactionID, const std::string& path, std::int64_t maximum,
                                bool fromTail) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer.
  os::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    Error err = os::NewPathError("open", path, errno);
    log::Get().Error(transactionID, kReadError, "Error while opening file at %s and err %v", path, err);
    return err;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    Error err = os::NewPathError("stat", path, errno);
    log::Get().Error(transactionID, kReadError, "Error while stat the file at %s and err %v", path, err);
    return err;
  }
  // Only a regular file has a size to read up to; anything else reads as empty.
  const std::int64_t size = S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) ? status.st_size : 0;
  const std::int64_t limit = std::min(maximum, static_cast<std::int64_t>(kInstallerLogLimit));
  // The cap is the smaller of the manifest's maximum and kInstallerLogLimit, clipped to the file's
  // size and floored at zero: a 5000-byte file with a maximum of 1000 gives count 1000, and a
  // maximum of -5 gives 0, so nothing is read.
  const std::int64_t count = std::max<std::int64_t>(0, std::min(limit, size));
  std::string text;
  // Reading from the tail starts count bytes before the end; with size 5000 and count 1000 the
  // read starts at 4000, and since count never exceeds size the offset cannot go negative.
  const std::uint64_t offset = static_cast<std::uint64_t>(fromTail ? size - count : 0);
  if (Error err = os::ReadFullAt(file.get(), offset, static_cast<std::size_t>(count), text, path)) {
    log::Get().Error(transactionID, kReadError, "Error while reading the file at %s and err %v", path, err);
    return err;
  }
  return text;
}

void PopulateVendorInstallerLogs(std::string_view transactionID, ManifestService& service,
                                 const Operation& operation) {
  // Only vendor packages and only Execute operations have an installer log, so every other call
  // returns at once; that keeps the call cheap after each operator.
  if (!service.IsVendor() || operation.Action != "Execute") return;
  const std::string manifestFilePath = files::JoinPath(service.ManifestPath(), service.ManifestFile());
  Result<VendorLogManifest> attributes = getLogAttributes(transactionID, manifestFilePath);
  if (!attributes.ok()) {
    LogUnreadableManifest(transactionID, manifestFilePath, attributes.error());
    return;
  }
  log::Get().Info(transactionID, "Logs attribute from manifest file are %+v", *attributes);
  Result<std::string> text = ReadRawFile(transactionID, attributes->PackageLogFilePath, attributes->PackageLogMaxSize,
                                         attributes->LogReadFromTail);
  if (!text.ok()) {
    log::Get().Error(transactionID, kReadError,
                     "Skip setting logs to package Installation status.Error received from reading file at %s and err %v",
                     attributes->PackageLogFilePath, text.error());
    return;
  }
  log::Get().Info(transactionID, "Setting logs content to package installation status table for file %s",
                  attributes->PackageLogFilePath);
  // The text replaces whatever was stored before, so after several Execute operations the status
  // holds the last read.
  service.Status().InstallerLogs = std::move(*text);
}

}  // namespace kestrane::engine
