// The manifest as package authors write it: every key by its exact name, so that renaming a
// key in the record's field table fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/processing.h"
#include "tests/support/scoped_temp_dir.h"

namespace kestrane::engine {
namespace {

// The manifest carries every key, and the %+v text of the read struct is compared whole, so a key
// that is no longer mapped shows up as an empty, false or 0 field.
TEST(ManifestKeys, EveryKeyIsReadByItsName) {
  testing::ScopedTempDir dir;
  const std::string path = dir.File("manifest.json");
  // Several keys differ from their field names ("manifest_version", "supportedArch",
  // "invironmentVariable"), and webFunction's keys are capitalised; the expected text pins each
  // mapping as written.
  std::ofstream(path) << R"({
    "manifest_version": "2.0", "name": "pkg", "type": "agent", "version": "7.1",
    "minimumAgentVersion": "2.5", "supportedArch": ["x86_64"], "backup": ["config"],
    "stallInstallation": true, "skipRestart": true,
    "unsupportedOS": [{"name": "CentOS", "type": "linux", "version": "6"}],
    "uninstallOperations": [{"name": "undo"}],
    "operations": [{
      "type": "File", "baseService": true, "action": "Add", "name": "a.txt", "newFileName": "b.txt",
      "assertSrcFileExist": true, "restoreOnFailure": true, "installationPath": "bin",
      "invironmentVariable": "ENV_X", "fileHash": "abc", "url": "https://x", "arguments": ["-q"],
      "readResult": true, "input": "in", "fileHashType": "SHA256", "fileExecutionTimeoutinSeconds": 9,
      "integrityCheckIgnore": true, "unsupportedOS": [{"name": "u"}], "supportedOnlyForOS": [{"name": "s"}],
      "veskBrokerPath": "broker", "templateFields": {"Input": "IN"}, "logFile": "install.log",
      "logMaxSize": 4096, "logReadFromTail": true,
      "webFunction": {"Name": "wf", "Provider": "prov", "ValueAs": "file", "EnvironmentVariable": "WF_ENV",
                      "InstallationPath": "wfdir"}}]})";

  Result<PackageManifest> read = ReadPackageManifest(path);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const PackageManifest& m = *read;
  // The uninstall operation sets only name, so its line shows every default: empty strings, false,
  // 0, [] for lists and map[] for templateFields; the nested OS entries show empty Type and
  // Version. The fields print in struct order, not in key order, e.g. WebFunction before
  // TemplateFields.
  EXPECT_EQ(Sprintf("%+v", m),
            "{ManifestVersion:2.0 Name:pkg Type:agent Version:7.1 MinimumAgentVersion:2.5 "
            "Operations:[{Type:File BaseService:true Action:Add Name:a.txt NewFileName:b.txt AssertSrcFileExist:true "
            "RestoreOnFailure:true InstallationPath:bin EnvironmentVariable:ENV_X FileHash:abc URL:https://x "
            "Arguments:[-q] ReadResult:true Input:in FileHashType:SHA256 FileExecutionTimeoutinSeconds:9 "
            "IntegrityCheckIgnore:true UnsupportedOS:[{Name:u Type: Version:}] SupportedOnlyForOS:[{Name:s Type: "
            "Version:}] VeskBrokerPath:broker WebFunction:{Name:wf Provider:prov ValueAs:file "
            "EnvironmentVariable:WF_ENV InstallationPath:wfdir} TemplateFields:map[Input:IN] LogFile:install.log "
            "LogMaxSize:4096 LogReadFromTail:true}] "
            "UninstallOperations:[{Type: BaseService:false Action: Name:undo NewFileName: AssertSrcFileExist:false "
            "RestoreOnFailure:false InstallationPath: EnvironmentVariable: FileHash: URL: Arguments:[] "
            "ReadResult:false Input: FileHashType: FileExecutionTimeoutinSeconds:0 IntegrityCheckIgnore:false "
            "UnsupportedOS:[] SupportedOnlyForOS:[] VeskBrokerPath: WebFunction:{Name: Provider: ValueAs: "
            "EnvironmentVariable: InstallationPath:} TemplateFields:map[] LogFile: LogMaxSize:0 "
            "LogReadFromTail:false}] "
            "UnsupportedOS:[{Name:CentOS Type:linux Version:6}] Arch:[x86_64] Backup:[config] "
            "StallInstallation:true SkipRestart:true}");
}

}  // namespace
}  // namespace kestrane::engine
