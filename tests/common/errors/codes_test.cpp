/*
 * Tests how failures are turned into a category and a sub code. DetermineErrorCodePair searches
 * the message text. GetStatusErrorDetails prefixes the codes with "Err_Kestrane_" and decides by a
 * status string whether they apply. Categorized builds errors whose text and carried
 * classification agree. Classify reads those carried classifications through wrapping, and falls
 * back to the text search only when nothing is carried. Internal/Operational is the result
 * whenever nothing matches.
 */
#include "common/errors/codes.h"

#include "common/errors/exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrane::errors {
namespace {

// Case-sensitive substring search over the whole message. FileSystem is tried before Network, and
// Network before Download or Internal. The first category found decides, and its sub codes are
// then tried in a fixed table order, not by where they stand. For example, "Network | Proxy | KSX
// : Connection reset" gives Connection because Connection comes before Proxy. A category with none
// of its sub codes present gives Internal/Operational rather than trying the next category.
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
  // The two halves are compared separately, so a failure shows which of them went wrong.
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
  // INSTALL_FAILURE and UNINSTALL_FAILURE force Internal/InstallFailure whatever the message says.
  // INVALID, FAILURE and RESTORE_FAILURE classify the text. Any other status gives empty codes,
  // including SUCCESS, the empty string and lower-case "failure".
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
    // NewError wraps the plain message, so only the text search can classify it.
    const ErrorDetails got = GetStatusErrorDetails(NewError(c.message), c.status);
    EXPECT_EQ(got.errorCode, c.code) << c.status << ": " << c.message;
    EXPECT_EQ(got.subErrorCode, c.subCode) << c.status << ": " << c.message;
    EXPECT_EQ(got.message, c.message) << c.status;  // the stack trace is the message unchanged
  }
}

// A categorized failure renders the text that a message with the categories written into it
// would have.
TEST(Categorized, RendersTheCategoriesAndTheCodeIntoItsText) {
  const Error cause = NewError("open /x: no such file or directory");
  // The first "%s" slots take the category name, the sub-category name and the code, in that
  // order, and the caller's arguments fill the rest. "%v" prints the cause's text.
  EXPECT_EQ(Categorized(Category::kFileSystem, SubCategory::kDiskFull, "KSFileCopyError", "%s | %s | %s : Copying %s, %v",
                        "/x", cause)
                .Text(),
            "FileSystem | Diskfull | KSFileCopyError : Copying /x, open /x: no such file or directory");
  // With an empty code only two slots are taken, so "f" fills the third "%s".
  EXPECT_EQ(Categorized(Category::kNetwork, SubCategory::kProxy, "", "%s | %s | Unable to Download %s", "f").Text(),
            "Network | Proxy | Unable to Download f");
  EXPECT_EQ(Categorized(Category::kDownload, SubCategory::kChecksumValidationFailed, "KSX", "%s | %s |%s: %d", 7).Text(),
            "Download | ChecksumValidationFailed |KSX: 7");
  // The classification is kept on the error as well as written into its text.
  EXPECT_EQ(Categorized(Category::kInternal, SubCategory::kOperational, "KSX", "%s | %s | %s : x").Classifications(),
            (std::vector<Classification>{{Category::kInternal, SubCategory::kOperational, "KSX"}}));
}

// The classification reads what the failures carry, through every wrapping, by the rule of
// the text search; words that merely stand in the text (a path, a service name, an operating
// system's message) no longer count.
TEST(Classify, ReadsTheCarriedCategoriesByTheRuleOfTheTextSearch) {
  // These texts hold words the text search would pick up: "Database" in a path, "Connection" in a
  // library message, "Download" in a service name. Classify must ignore them.
  const Error notFound = Categorized(Category::kFileSystem, SubCategory::kFileNotFound, "KSFileCopyError",
                                     "%s | %s | %s : Unable to open source file /srv/Database/f");
  const Error denied =
      Categorized(Category::kFileSystem, SubCategory::kAccessDenied, "KSFileCopyError", "%s | %s | %s : denied");
  const Error proxy = Categorized(Category::kNetwork, SubCategory::kProxy, "", "%s | %s | Unable to Download: Connection reset");
  const Error checksum =
      Categorized(Category::kDownload, SubCategory::kChecksumValidationFailed, "KSX", "%s | %s | %s : mismatch");
  const Error running = Categorized(Category::kInternal, SubCategory::kProcessRunning, "KSServiceOperationStartError",
                                    "%s | %s | %s : Failed to Start Service DownloadManager");
  // Classifications are found through Errorf's %v, through %+v, and through a coded error's inner
  // error. Sub-categories from every carrier are pooled and taken in table order, so an outer
  // DiskFull beats an inner FileNotFound. The category order is the same as in the text search.
  struct Case {
    const char* name;
    Error failure;
    CodePair want;
  } cases[] = {
      {"own categories", denied, {"FileSystem", "AccessDenied"}},
      {"a category word in a path", notFound, {"FileSystem", "FileNotFound"}},
      {"a sub-category word in a library's text", proxy, {"Network", "Proxy"}},
      {"a category word in a service's name", running, {"Internal", "ProcessRunning"}},
      {"quoted with %v", Errorf("%s : Restoring : %v", "KSRestoreError", denied), {"FileSystem", "AccessDenied"}},
      {"an inner FileSystem beneath an outer Internal",
       Categorized(Category::kInternal, SubCategory::kOperational, "KSX", "%s | %s | %s : %+v",
                   Errorf("wrapped: %v", denied)),
       {"FileSystem", "AccessDenied"}},
      {"sub-categories in table order, whoever carries them",
       Categorized(Category::kFileSystem, SubCategory::kDiskFull, "", "%s | %s | Failed to copy : %v", notFound),
       {"FileSystem", "Diskfull"}},
      {"FileSystem before Network", Errorf("%v and %v", proxy, notFound), {"FileSystem", "FileNotFound"}},
      {"Network before Download", Errorf("%v and %v", checksum, proxy), {"Network", "Proxy"}},
      {"a category without its sub-category ends the search",
       Errorf("%v and %v", Categorized(Category::kFileSystem, SubCategory::kOperational, "KSX", "%s | %s | %s"),
              checksum),
       {"Internal", "Operational"}},
      {"the inner error of a coded error", New("KSRestoreError", denied), {"FileSystem", "AccessDenied"}},
      {"nothing carried: the text", NewError("Recovered Error : Network | Proxy | from a library"), {"Network", "Proxy"}},
      {"nothing carried, nothing named", NewError("database is locked"), {"Internal", "Operational"}},
      {"no error", Error(), {"Internal", "Operational"}},
  };
  // The failure's text is printed with each mismatch so the carried classification can be compared
  // with what the text alone would give.
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(c.failure), c.want) << c.name << ": " << c.failure.Text();
  }
}

TEST(ErrorCode, TextJoinsTheThreePartsWithUnderscores) {
  EXPECT_EQ((ErrorCode{"Err", "Kestrane", "Proxy"}).Text(), "Err_Kestrane_Proxy");
  // Empty parts are still joined, leaving two underscores.
  EXPECT_EQ((ErrorCode{"", "", ""}).Text(), "__");

  // A new pair starts at Internal/Operational. SetErrorCodes replaces both codes but keeps the
  // message.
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
