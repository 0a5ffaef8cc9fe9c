/*
 * Maps each failure category and sub-category to the exact name the texts and status rows use.
 */
#include "common/errors/category.h"

namespace kestrane::errors {

std::string_view NameOf(Category category) {
  switch (category) {
    case Category::kFileSystem: return "FileSystem";
    case Category::kNetwork: return "Network";
    case Category::kDownload: return "Download";
    case Category::kInternal: return "Internal";
  }
  // Reached only for a value outside the enumerators, such as a cast integer, which is reported as
  // "Internal".
  return "Internal";
}

std::string_view NameOf(SubCategory sub) {
  switch (sub) {
    case SubCategory::kDatabase: return "Database";
    case SubCategory::kAccessDenied: return "AccessDenied";
    // The lower-case "f" is part of the name as the header lists it, so it must stay as spelled.
    case SubCategory::kDiskFull: return "Diskfull";
    case SubCategory::kFileNotFound: return "FileNotFound";
    case SubCategory::kConnection: return "Connection";
    case SubCategory::kProxy: return "Proxy";
    case SubCategory::kChecksumValidationFailed: return "ChecksumValidationFailed";
    case SubCategory::kFalseAlarm: return "FalseAlarm";
    case SubCategory::kProcessRunning: return "ProcessRunning";
    case SubCategory::kInstallFailure: return "InstallFailure";
    case SubCategory::kOperational: return "Operational";
  }
  // An unlisted sub-category value falls back to "Operational", the fallback of every category.
  return "Operational";
}

}  // namespace kestrane::errors
