// The file downloader: fetches one file over HTTP(S) into a local folder and checks it against
// an expected checksum, trying mirror sites first, falling back from a failing proxy to a
// direct connection, and fetching the expected checksum from a side file when none is given.
//
// Nothing half-written ever sits at the destination: the body goes into a temporary file in
// the destination folder, which replaces the destination only once it is complete and its
// checksum holds. A replaced file keeps its permission bits and owner, and a destination that
// is a symbolic link is replaced where the link points. A body may fill the destination's file
// system only up to the reserve the program always keeps free (os::kSpaceReserve): one that
// declares more is refused, one that grows past it is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/checksum/checksum.h"
#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/http/client_config.h"
#include "common/log/log.h"
#include "common/os/space.h"
#include "common/fields/fields.h"

namespace kestrane::download {

// Error codes of a failed download.
inline constexpr std::string_view kRequestCreationFailed = "RequestCreationFailed";
inline constexpr std::string_view kRequestExecutionFailed = "RequestExecutionFailed";
inline constexpr std::string_view kWithoutProxyRequestExecutionFailed = "WithoutProxyRequestExecutionFailed";
inline constexpr std::string_view kHandleResponseFailed = "HandleResponseFailed";
inline constexpr std::string_view kFileReadingFailed = "FileReadingFailed";
inline constexpr std::string_view kChecksumServiceCreationFailed = "ChecksumServiceCreationFailed";
inline constexpr std::string_view kChecksumValidationFailed = "ChecksumValidationFailed";

// The largest checksum side file read; no digest is longer.
inline constexpr std::size_t kMaxSideFileSize = 4096;

struct MirrorSites {
  std::string MirrorURL;
};

constexpr auto FieldTable(const MirrorSites*) {
  return records::Table("MirrorSites", records::Field{"MirrorURL", "MirrorURL", &MirrorSites::MirrorURL});
}

// One download request; the downloader writes into it while it works (mirror address,
// headers, the file name it works out).
struct Config {
  std::string URL;               // the main address
  std::string FileName;          // local name; empty: worked out from the response
  std::string DownloadLocation;  // local folder, created when missing
  std::string TransactionID;     // marks the log lines
  std::string CheckSum;          // expected hexadecimal digest; empty: from the side file
  bool KeepOriginalName = false;  // name the file after the server's name, not a digest
  checksum::Type CheckSumType;
  std::string UserAgent;         // carried, not read here
  int BufferSize = 0;            // carried, not read here
  std::map<std::string, std::string> Header;  // set on the request and on every redirect
  std::function<log::Log&()> LoggerFunc;       // none: a logger that discards
  int DownloadRetryCount = 0;    // attempts per mirror site; 0 means 1
  clock::Duration DownloadRetryDelay{0};
  std::vector<download::MirrorSites> MirrorSites;  // tried in order before the main address
  std::vector<int> RetryableStatuses;  // repeat an attempt on these; none given: 404 and 429

  // DownloadLocation + "/" + the local name: FileName when set, else a name made once and
  // kept ("platform" and the time in nanoseconds, or "." with KeepOriginalName).
  std::string Destination();

  std::string generatedName;     // the cached local name of Destination
  std::size_t maxSize = 0;       // the largest body accepted; 0: no limit
  // The bytes free on the file system of an open file.
  Result<std::uint64_t> (*FreeSpace)(int fd) = os::FreeSpace;
};

constexpr auto FieldTable(const Config*) {
  using records::Field;
  return records::Table(
      "Config", Field{"URL", "URL", &Config::URL}, Field{"FileName", "FileName", &Config::FileName},
      Field{"DownloadLocation", "DownloadLocation", &Config::DownloadLocation},
      Field{"TransactionID", "TransactionID", &Config::TransactionID},
      Field{"CheckSum", "CheckSum", &Config::CheckSum},
      Field{"KeepOriginalName", "KeepOriginalName", &Config::KeepOriginalName},
      Field{"CheckSumType", "CheckSumType", &Config::CheckSumType},
      Field{"UserAgent", "UserAgent", &Config::UserAgent}, Field{"BufferSize", "BufferSize", &Config::BufferSize},
      Field{"Header", "Header", &Config::Header},
      Field{"DownloadRetryCount", "DownloadRetryCount", &Config::DownloadRetryCount},
      Field{"DownloadRetryDelay", "DownloadRetryDelay", &Config::DownloadRetryDelay},
      Field{"MirrorSites", "MirrorSites", &Config::MirrorSites},
      Field{"RetryableStatuses", "RetryableStatuses", &Config::RetryableStatuses});
}

// The outcome of a download; a failure has an Error and an ErrorCode.
struct Response {
  kestrane::Error Error;
  std::string ErrorCode;
  std::string Destination;
  std::int64_t Size = 0;  // the file's size, with ChecksumValidationFailed only
  int StatusCode = 0;     // the last status the server answered, when one did
  bool MirrorFailure = false;  // the last mirror site failed at the network level
  kestrane::Error MirrorFailureError;
};

class DownloadService {
 public:
  virtual ~DownloadService() = default;
  // Downloads `request` and validates the file. Never fails in any other way than through the
  // response. Runs on the caller's thread; a Config must not be shared by two downloads.
  virtual Response Download(Config& request) = 0;
};

// A download service over a client of `clientType` (20: TLS) with `config`; the service
// builds its client on first use and keeps it.
std::unique_ptr<DownloadService> NewDownloadService(int clientType, const http::ClientConfig& config);

}  // namespace kestrane::download
