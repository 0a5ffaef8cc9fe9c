// The four status records of the database the program shares with the agent core, and the two
// column types with conversions of their own.
//
// Table and column names come from the field tables through the naming rule (store/naming.h):
// InstallationStatus -> installation_statuses, AgentTimestampUTC -> agent_timestamp_utc.
// The agent core creates the tables and rows; this program reads them and updates statuses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/fields/fields.h"
#include "store/columns.h"

namespace kestrane::store {

// Status texts of package rows.
inline constexpr std::string_view kDownloadSuccess = "DOWNLOAD_SUCCESS";
inline constexpr std::string_view kInstallSuccess = "INSTALL_SUCCESS";
inline constexpr std::string_view kUninstallSuccess = "UNINSTALL_SUCCESS";
inline constexpr std::string_view kInstallFailure = "INSTALL_FAILURE";
inline constexpr std::string_view kUninstallFailure = "UNINSTALL_FAILURE";
inline constexpr std::string_view kRestoreFailure = "RESTORE_FAILURE";
inline constexpr std::string_view kInvalid = "INVALID";
inline constexpr std::string_view kFailure = "FAILURE";
// Status of the installation row the agent core wants installed.
inline constexpr std::string_view kInProgress = "INPROGRESS";

// The package type of other makers' software; every other type is a platform package.
inline constexpr std::string_view kVendorPackageType = "package-vendor";

// A status text. A NULL column reads as "FAILURE"; a value stored as a number fails the read.
class Status {
 public:
  Status() = default;
  Status(std::string text) : text_(std::move(text)) {}
  Status(std::string_view text) : text_(text) {}
  Status(const char* text) : text_(text) {}

  const std::string& Text() const { return text_; }
  bool empty() const { return text_.empty(); }

  bool operator==(const Status&) const = default;
  friend bool operator==(const Status& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const Status& a, const std::string& b) { return a.text_ == b; }
  friend bool operator==(const Status& a, const char* b) { return a.text_ == b; }

  void FormatTo(std::string& out, const FormatSpec& spec) const;

 private:
  std::string text_;
};

store::Value ToValue(const Status& status);
// NULL gives "FAILURE"; text or bytes give that text; anything else "Failed to scan Status".
Error ScanColumn(const store::Column& column, Status& out);

// JSON: a status is a JSON text.
Error JsonDecode(const nlohmann::json& j, Status& out);
void JsonEncode(nlohmann::ordered_json& j, const Status& status);

// Variables collected from installers, stored as the bytes of a JSON object.
class InstallVariables : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
};

store::Value ToValue(const InstallVariables& variables);
// NULL (or no bytes) gives an empty map; bytes are decoded as a JSON object of texts into a
// fresh map; anything else fails with "Failed to scan Install Variables".
Error ScanColumn(const store::Column& column, InstallVariables& out);

// JSON: an object of texts, as in the database column.
Error JsonDecode(const nlohmann::json& j, InstallVariables& out);
void JsonEncode(nlohmann::ordered_json& j, const InstallVariables& variables);

struct PackageInstallationStatus {
  std::string ManifestVersion;
  std::string Name;
  std::string Type;
  store::Status Status;
  bool SkipRestart = false;
  std::string Version;
  std::string ErrorCode;
  std::string SubErrorCode;
  std::string StackTrace;
  InstallVariables InstallationVariables;
  clock::Time TimestampUTC{};
  std::string InstallerPath;
  std::string SourceURL;
  std::string AvailableURLs;
  std::string Operation;
  std::int64_t DownloadRetryCount = 0;
  std::string ChecksumType;
  std::string ChecksumValue;
  std::string InstallerLogs;
};

constexpr auto FieldTable(const PackageInstallationStatus*) {
  using records::Field;
  using P = PackageInstallationStatus;
  return records::Table(
      "PackageInstallationStatus", Field{"ManifestVersion", "ManifestVersion", &P::ManifestVersion},
      Field{"Name", "Name", &P::Name}, Field{"Type", "Type", &P::Type}, Field{"Status", "Status", &P::Status},
      Field{"SkipRestart", "SkipRestart", &P::SkipRestart}, Field{"Version", "Version", &P::Version},
      Field{"ErrorCode", "ErrorCode", &P::ErrorCode}, Field{"SubErrorCode", "SubErrorCode", &P::SubErrorCode},
      Field{"StackTrace", "StackTrace", &P::StackTrace},
      Field{"InstallationVariables", "InstallationVariables", &P::InstallationVariables},
      Field{"TimestampUTC", "TimestampUTC", &P::TimestampUTC},
      Field{"InstallerPath", "InstallerPath", &P::InstallerPath}, Field{"SourceURL", "SourceURL", &P::SourceURL},
      Field{"AvailableURLs", "AvailableURLs", &P::AvailableURLs}, Field{"Operation", "Operation", &P::Operation},
      Field{"DownloadRetryCount", "DownloadRetryCount", &P::DownloadRetryCount},
      Field{"ChecksumType", "ChecksumType", &P::ChecksumType},
      Field{"ChecksumValue", "ChecksumValue", &P::ChecksumValue},
      Field{"InstallerLogs", "InstallerLogs", &P::InstallerLogs});
}

constexpr std::array<std::string_view, 2> PrimaryKey(const PackageInstallationStatus*) {
  return {"ManifestVersion", "Name"};
}

struct InstallationStatus {
  std::string Version;
  store::Status Status;
  std::string ErrorCode;
  std::string SubErrorCode;
  std::string StatusMessage;
  std::string MessageID;
  std::string Originator;
  // The package rows of this version; a relation the program never fills through this record.
  std::vector<PackageInstallationStatus> PackageStatus;
  clock::Time AgentTimestampUTC{};
  std::int64_t InstallRetryCount = 0;
  std::string TransactionID;
  bool ForceUpdate = false;
  std::string ManifestTypeVersion;
};

constexpr auto FieldTable(const InstallationStatus*) {
  using records::Field;
  using I = InstallationStatus;
  return records::Table(
      "InstallationStatus", Field{"Version", "Version", &I::Version}, Field{"Status", "Status", &I::Status},
      Field{"ErrorCode", "ErrorCode", &I::ErrorCode}, Field{"SubErrorCode", "SubErrorCode", &I::SubErrorCode},
      Field{"StatusMessage", "StatusMessage", &I::StatusMessage}, Field{"MessageID", "MessageID", &I::MessageID},
      Field{"Originator", "Originator", &I::Originator},
      Field{"PackageStatus", "PackageStatus", &I::PackageStatus, records::kNoColumn},
      Field{"AgentTimestampUTC", "AgentTimestampUTC", &I::AgentTimestampUTC},
      Field{"InstallRetryCount", "InstallRetryCount", &I::InstallRetryCount},
      Field{"TransactionID", "TransactionID", &I::TransactionID}, Field{"ForceUpdate", "ForceUpdate", &I::ForceUpdate},
      Field{"ManifestTypeVersion", "ManifestTypeVersion", &I::ManifestTypeVersion});
}

constexpr std::array<std::string_view, 1> PrimaryKey(const InstallationStatus*) { return {"Version"}; }

struct ProfileInstallationStatuses {
  std::string ManifestVersion;
  std::string ProfileID;
  std::string ProfileDetails;
  std::string Status;
  std::string ErrorCode;
  std::string SubErrorCode;
  std::string StackTrace;
  clock::Time TimestampUTC{};
  std::string Operation;
  // In memory only: the profile ordering sorts on it.
  clock::Time ModifiedTime{};
};

constexpr auto FieldTable(const ProfileInstallationStatuses*) {
  using records::Field;
  using P = ProfileInstallationStatuses;
  return records::Table(
      "ProfileInstallationStatuses", Field{"ManifestVersion", "ManifestVersion", &P::ManifestVersion},
      Field{"ProfileID", "ProfileID", &P::ProfileID}, Field{"ProfileDetails", "ProfileDetails", &P::ProfileDetails},
      Field{"Status", "Status", &P::Status}, Field{"ErrorCode", "ErrorCode", &P::ErrorCode},
      Field{"SubErrorCode", "SubErrorCode", &P::SubErrorCode}, Field{"StackTrace", "StackTrace", &P::StackTrace},
      Field{"TimestampUTC", "TimestampUTC", &P::TimestampUTC}, Field{"Operation", "Operation", &P::Operation},
      Field{"ModifiedTime", "ModifiedTime", &P::ModifiedTime, records::kNoColumn});
}

constexpr std::array<std::string_view, 2> PrimaryKey(const ProfileInstallationStatuses*) {
  return {"ManifestVersion", "ProfileID"};
}

// The program's run flag, read by the agent core.
struct KestraneStatus {
  std::string ApplicationName;
  std::int64_t InProgress = 0;
};

constexpr auto FieldTable(const KestraneStatus*) {
  using records::Field;
  return records::Table("KestraneStatus", Field{"ApplicationName", "ApplicationName", &KestraneStatus::ApplicationName},
                        Field{"InProgress", "InProgress", &KestraneStatus::InProgress});
}

constexpr std::array<std::string_view, 1> PrimaryKey(const KestraneStatus*) { return {"ApplicationName"}; }

}  // namespace kestrane::store
