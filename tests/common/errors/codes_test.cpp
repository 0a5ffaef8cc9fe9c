#include "common/errors/codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrane::errors {
namespace {

TEST(DetermineErrorCodePair, ClassifiesByCategoryThenSubCodeInTableOrder) {
  struct Case {
    std::string message;
    CodePair want;
  };
  const std::vector<Case> cases = {
      {"FileSystem | Database | KSStoreError : database is locked", {"FileSystem", "Database"}},
      {"FileSystem | AccessDenied | KSFileCopyError : open /x: permission denied", {"FileSystem", "AccessDenied"}},
      {"FileSystem|Diskfull|KSFileCopyError: write failed", {"FileSystem", "Diskfull"}},
      {"FileSystem | FileNotFound |KSFileCopyError : Unable to open source file /a", {"FileSystem", "FileNotFound"}},
      {"Network | Connection | KSDownloadError : dial tcp: refused", {"Network", "Connection"}},
      {"Network | Proxy | KSDownloadError : proxy said 407", {"Network", "Proxy"}},
      {"Download | ChecksumValidationFailed | KSChecksumError : mismatch", {"Download", "ChecksumValidationFailed"}},
      {"Internal | FalseAlarm | KSInstallError : nothing to do", {"Internal", "FalseAlarm"}},
      {"Internal | ProcessRunning | KSInstallError : busy", {"Internal", "ProcessRunning"}},
      {"Internal | InstallFailure | KSInstallError : exit status 1", {"Internal", "InstallFailure"}},
      // Sub codes in table order, wherever they stand.
      {"FileSystem | FileNotFound | KSX : while reading Database", {"FileSystem", "Database"}},
      {"Network | Proxy | KSX : Connection reset", {"Network", "Connection"}},
      {"Internal | InstallFailure | KSX : ProcessRunning", {"Internal", "ProcessRunning"}},
      // The categories are searched anywhere, "FileSystem" first.
      {"Internal | Operational | KSRestoreError : Error : FileSystem | AccessDenied | KSFileCopyError : denied",
       {"FileSystem", "AccessDenied"}},
      {"Download | ChecksumValidationFailed | KSX : Network | Proxy | KSY", {"Network", "Proxy"}},
      // A matched category ends the search even without a sub code of its own.
      {"FileSystem | Unknown | KSX : Download | ChecksumValidationFailed", {"Internal", "Operational"}},
      {"Network | Timeout | KSX : Internal | FalseAlarm", {"Internal", "Operational"}},
      {"Download | Truncated | KSX", {"Internal", "Operational"}},
      {"Internal | Operational | KSX", {"Internal", "Operational"}},
      // Case-sensitive, and no categories at all.
      {"filesystem | filenotfound | KSX : lower case", {"Internal", "Operational"}},
      {"FILESYSTEM | FILENOTFOUND | KSX", {"Internal", "Operational"}},
      {"KSRestoreError : Failed to restore", {"Internal", "Operational"}},
      {"", {"Internal", "Operational"}},
  };
  for (const Case& c : cases) {
    const CodePair got = DetermineErrorCodePair(c.message);
    EXPECT_EQ(got.main, c.want.main) << c.message;
    EXPECT_EQ(got.sub, c.want.sub) << c.message;
  }
}

TEST(GetStatusErrorDetails, CodesDependOnTheStatus) {
  const std::string fileNotFound = "FileSystem | FileNotFound | KSManifestDeserializeError : no manifest";
  const std::string installed = "Internal | Operational | KSInstallError : exit status 3";
  struct Case {
    std::string message;
    std::string status;
    std::string code;
    std::string subCode;
  };
  const std::vector<Case> cases = {
      {installed, "INSTALL_FAILURE", "Err_Kestrane_Internal", "Err_Kestrane_InstallFailure"},
      {fileNotFound, "UNINSTALL_FAILURE", "Err_Kestrane_Internal", "Err_Kestrane_InstallFailure"},
      {fileNotFound, "INVALID", "Err_Kestrane_FileSystem", "Err_Kestrane_FileNotFound"},
      {fileNotFound, "FAILURE", "Err_Kestrane_FileSystem", "Err_Kestrane_FileNotFound"},
      {fileNotFound, "RESTORE_FAILURE", "Err_Kestrane_FileSystem", "Err_Kestrane_FileNotFound"},
      {"KSRestoreError : plain", "FAILURE", "Err_Kestrane_Internal", "Err_Kestrane_Operational"},
      {fileNotFound, "SUCCESS", "", ""},
      {fileNotFound, "", "", ""},
      {fileNotFound, "failure", "", ""},
      {"", "FAILURE", "Err_Kestrane_Internal", "Err_Kestrane_Operational"},
  };
  for (const Case& c : cases) {
    const ErrorDetails got = GetStatusErrorDetails(c.message, c.status);
    EXPECT_EQ(got.errorCode, c.code) << c.status << ": " << c.message;
    EXPECT_EQ(got.subErrorCode, c.subCode) << c.status << ": " << c.message;
    EXPECT_EQ(got.message, c.message) << c.status;  // the stack trace is the message unchanged
  }
}

TEST(ErrorCode, TextJoinsTheThreePartsWithUnderscores) {
  EXPECT_EQ((errorCode{"Err", "Kestrane", "Proxy"}).Text(), "Err_Kestrane_Proxy");
  EXPECT_EQ((errorCode{"", "", ""}).Text(), "__");

  ErrorCodePair pair("the message");
  EXPECT_EQ(pair.GetErrorDetails().errorCode, "Err_Kestrane_Internal");
  EXPECT_EQ(pair.GetErrorDetails().subErrorCode, "Err_Kestrane_Operational");
  pair.SetErrorCodes("Network", "Proxy");
  const ErrorDetails details = pair.GetErrorDetails();
  EXPECT_EQ(details.errorCode, "Err_Kestrane_Network");
  EXPECT_EQ(details.subErrorCode, "Err_Kestrane_Proxy");
  EXPECT_EQ(details.message, "the message");
}

}  // namespace
}  // namespace kestrane::errors
