// The categories of a failure that the status rows report: a main category, a sub-category and
// the program's error code, carried by an error as a value (errors::Categorized) so that the
// classification never has to find them in a text.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::errors {

enum class Category { kFileSystem, kNetwork, kDownload, kInternal };

// Each belongs to one category (listed in that order); kOperational is the fallback of them all.
enum class SubCategory {
  kDatabase,
  kAccessDenied,
  kDiskFull,
  kFileNotFound,
  kConnection,
  kProxy,
  kChecksumValidationFailed,
  kFalseAlarm,
  kProcessRunning,
  kInstallFailure,
  kOperational,
};

// The names the texts and the status rows use: "FileSystem", "Network", "Download", "Internal";
// "Database", "AccessDenied", "Diskfull", "FileNotFound", "Connection", "Proxy",
// "ChecksumValidationFailed", "FalseAlarm", "ProcessRunning", "InstallFailure", "Operational".
std::string_view NameOf(Category category);
std::string_view NameOf(SubCategory sub);

// What one categorized failure says of itself; `code` is the program's error code, such as
// "KSFileCopyError", empty for the few texts that carry none.
struct Classification {
  Category category;
  SubCategory sub;
  std::string code;
  bool operator==(const Classification&) const = default;
};

}  // namespace kestrane::errors
