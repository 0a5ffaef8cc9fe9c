// The profile pass against a real status database (profile rows written as the agent core
// writes them), real package archives and real configuration files in a temporary agent tree.
#include "profiles/installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/seam.h"
#include "store/core_files.h"
#include "store/run_status.h"
#include "store/sqlite_service.h"
#include "tests/files/support.h"
#include "tests/files/zip_builder.h"
#include "support/agent_core_db.h"
#include "tests/support/check_error.h"
#include "tests/support/sleep_recorder.h"

namespace kestrane::profiles {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// The manifest version given to both package records and profile rows. The drop-table test expects
// the fetch log to name it.
constexpr const char* kVersion = "2.0.0";
// The configuration every test archive ships as monitor/cfg.json. Its compact form lets the
// uninstall test tell a rewrite from the shipped file from a reformatted one.
constexpr const char* kShippedConfig = R"({"plugins": [{"name": "cpu", "on": true}], "level": 1})";

// The local file system, counting the files written.
class CountingWrites : public files::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Counts every atomic write, so a test can check that a file patched by several profiles is
  // written only once.
  Error WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode) override {
    ++writes;
    return FileSystemWrapper::WriteFileAtomically(path, bytes, createMode);
  }
  int writes = 0;
};

// The local file system, but no file can be written.
class FullDisk : public files::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  Error WriteFileAtomically(const std::string& path, std::string_view, mode_t) override {
    // Every write fails with this text. Its "FileSystem" and "Diskfull" parts reappear in the
    // status row as Err_Kestrane_FileSystem and Err_Kestrane_Diskfull.
    return Errorf("FileSystem | Diskfull | write %s: no space left on device", path);
  }
};

// Each test gets a status database with the agent core's tables at dbPath_, and an agent tree at
// root_. NewStatusDBService is overridden so that the installer opens that same file.
class ProfileInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Create(dbPath_);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    // agent_ is optional so that it can be filled here, once Create has been checked.
    agent_.emplace(std::move(db).value());
    // The status row whose in_progress field the agent-core test reads. It starts at 1.
    ASSERT_NO_ERROR(agent_->Insert(store::KestraneStatus{"Kestrane", 1}));
    std::filesystem::create_directories(root_);
  }

  // A package of the manifest version whose archive ships monitor/cfg.json.
  store::PackageInstallationStatus Package(const std::string& name, const std::string& config = kShippedConfig) {
    store::PackageInstallationStatus record;
    record.ManifestVersion = kVersion;
    record.Name = name;
    record.Status = store::Status(store::kInstallSuccess);
    record.InstallerPath = tmp_.File(name + ".zip");
    // The archive holds monitor/cfg.json, which deltas reach as /plugin/monitor/cfg.json once the
    // plugin prefix is dropped.
    EXPECT_TRUE(testing::ZipBuilder().File("manifest.json", "{}").File("monitor/cfg.json", config).Write(record.InstallerPath));
    return record;
  }

  // A profile row as the agent core writes it; `deltas` is the "configurations" list.
  void AddProfile(const std::string& id, const std::string& targets, const std::string& modified,
                  const std::string& deltas, const std::string& operation = "install") {
    store::ProfileInstallationStatuses row;
    row.ManifestVersion = kVersion;
    row.ProfileID = id;
    // The details text is built by pasting targets and deltas in as raw JSON. Callers must
    // therefore pass well-formed JSON fragments.
    row.ProfileDetails = R"({"id": ")" + id + R"(", "targets": )" + targets + R"(, "modifiedTime": ")" + modified +
                         R"(", "configurations": )" + deltas + "}";
    row.Operation = operation;
    ASSERT_NO_ERROR(agent_->Insert(row));
  }

  static std::string Delta(const std::string& package, const std::string& file, const std::string& patch) {
    // A patch is pasted in unquoted, so it may be any JSON value. One test passes an object to get
    // a refusal.
    return R"({"packageName": ")" + package + R"(", "fileName": ")" + file + R"(", "patch": )" + patch + "}";
  }

  // status|error_code|sub_error_code|stack_trace of a profile's row.
  std::string StatusOf(const std::string& id) {
    // ifnull turns NULL columns into empty text, so a row the installer never wrote reads "|||".
    return agent_->Scalar("SELECT ifnull(status, '') || '|' || ifnull(error_code, '') || '|' || ifnull(sub_error_code, '') || '|' || "
                          "ifnull(stack_trace, '') FROM profile_installation_statuses WHERE profile_id = '" + id + "'");
  }

  static settings::RunValues RunAt(const std::string& root) {
    settings::RunValues run;
    run.agentRoot = root;
    return run;
  }

  Error Run(const std::vector<store::PackageInstallationStatus>& packages) {
    // A new installer on each call picks up fileSystem_ as it is at that moment. Tests that swap
    // in a wrapper assign fileSystem_ before calling Run.
    ProfileInstaller installer(kVersion, RunAt(root_), packages, *fileSystem_);
    return installer.ProcessProfile("tx");
  }

  testing::ScopedTempDir tmp_;
  // Extractions go to tmp_/<package>, outside this root. That is why tests look for
  // tmp_.File("monitor") to check that an extraction was removed.
  const std::string root_ = tmp_.File("Ovandrelith");
  const std::string dbPath_ = tmp_.File("agent_packages_status.db");
  std::optional<testing::AgentCoreDB> agent_;
  testing::LogCapture log_{kestrane::log::kTrace};
  testing::SleepRecorder sleeps_;
  files::LocalFileSystem local_;
  files::FileSystem* fileSystem_ = &local_;
  ScopedOverride<decltype(store::NewStatusDBService)> database_{
      store::NewStatusDBService, [this]() -> std::unique_ptr<store::Service> {
        return std::make_unique<store::SqliteService>(std::make_shared<const store::Config>(store::Config{dbPath_}),
                                                std::chrono::milliseconds(100));
      }};
};

// An endpoint target is more specific than a site target, which is more specific than the empty
// list "[]".
constexpr const char* kEndpointTarget =
    R"([{"partnerID": "P", "clientID": "C", "siteID": "S", "endpointID": "0f8fad5b-d9cb-469f-a165-70867728950e"}])";
constexpr const char* kSiteTarget = R"([{"partnerID": "P", "clientID": "C", "siteID": "S"}])";

// A one-operation JSON patch replacing /level with the given number.
std::string SetLevel(int level) { return R"([{"op": "replace", "path": "/level", "value": )" + std::to_string(level) + "}]"; }

TEST_F(ProfileInstallerTest, MoreSpecificProfilesWinAndEachFileIsWrittenOnce) {
  const char* id1 = "11111111-1111-1111-1111-111111111111";
  const char* id2 = "22222222-2222-2222-2222-222222222222";
  const char* id3 = "33333333-3333-3333-3333-333333333333";
  // Rows in an order that is not the order of application.
  AddProfile(id3, kEndpointTarget, "2026-12-01T08:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(3)) + "]");
  AddProfile(id1, "[]", "2026-12-01T10:00:00Z",
             "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(1)) + "," +
                 Delta("monitor", "/plugin/monitor/cfg.json",
                       R"([{"op": "replace", "path": "/plugins/{'name':'cpu'}/on", "value": false}])") + "]");
  AddProfile(id2, kSiteTarget, "2026-12-01T09:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(2)) + "]");
  CountingWrites counting(local_);
  fileSystem_ = &counting;

  // All four deltas are merged into one write. The output is reindented by four spaces with
  // "level" ahead of "plugins", and the endpoint profile's level 3 is applied last.
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_EQ(counting.writes, 1);
  EXPECT_EQ(ReadFile(root_ + "/plugin/monitor/cfg.json"),
            "{\n    \"level\": 3,\n    \"plugins\": [\n        {\n            \"name\": \"cpu\",\n"
            "            \"on\": false\n        }\n    ]\n}");
  for (const char* id : {id1, id2, id3}) EXPECT_EQ(StatusOf(id), "SUCCESS|||") << id;
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("monitor"))) << "the extraction is removed";
}

TEST_F(ProfileInstallerTest, AFailingDeltaFailsItsProfileAndTheOthersGoOn) {
  const char* bad = "44444444-4444-4444-4444-444444444444";
  const char* good = "55555555-5555-5555-5555-555555555555";
  WriteFile(root_ + "/other/cfg.json", R"({"a": 1})");
  // The first delta removes a path that does not exist. The second patches a file of a package
  // missing from the list, so it is read from the agent tree.
  AddProfile(bad, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("monitor", "/plugin/monitor/cfg.json", R"([{"op": "remove", "path": "/nothing/here"}])") + "," +
                 Delta("other", "other/cfg.json", R"([{"op": "add", "path": "/b", "value": 2}])") + "]");
  AddProfile(good, "[]", "2026-12-01T09:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(5)) + "]");

  EXPECT_NO_ERROR(Run({Package("monitor")}));
  // The bad profile's second delta still applied; the shared file has the good profile's change.
  EXPECT_EQ(ReadFile(root_ + "/other/cfg.json"), "{\n    \"a\": 1,\n    \"b\": 2\n}");
  // The good profile's change still lands in the file the bad profile's first delta failed on.
  EXPECT_NE(ReadFile(root_ + "/plugin/monitor/cfg.json").find("\"level\": 5"), std::string::npos);
  EXPECT_EQ(StatusOf(good), "SUCCESS|||");
  const std::string failed = StatusOf(bad);
  EXPECT_TRUE(failed.starts_with("FAILURE|Err_Kestrane_")) << failed;
  // The expected text is matched exactly, including the double space before "remove".
  EXPECT_NE(failed.find("|fail to patch profile profileId: " + std::string(bad) +
                        ", err: patchConfig: applying patch [{\"op\": \"remove\", \"path\": \"/nothing/here\"}]  remove "
                        "operation does not apply: doc is missing path: \"/nothing/here\": missing value"),
            std::string::npos)
      << failed;
}

// Every bad input of one pass: each profile gets its own status and message, the good profile
// beside them still succeeds, and nothing outside the agent tree is read or written.
TEST_F(ProfileInstallerTest, BadProfilesAndDeltasGetTheirStatusAndTouchNothingOutsideTheTree) {
  WriteFile(tmp_.File("secret.json"), R"({"secret": 1})");
  // Two levels above the agent root. It must not exist before the pass, and must still not exist
  // after it.
  const std::filesystem::path passwd = std::filesystem::weakly_canonical(root_ + "/../../etc/passwd");
  ASSERT_FALSE(std::filesystem::exists(passwd)) << passwd;
  const std::string addX = R"([{"op": "add", "path": "/x", "value": 1}])";
  store::PackageInstallationStatus missingArchive = Package("unshipped");
  std::filesystem::remove(missingArchive.InstallerPath);
  store::PackageInstallationStatus corruptArchive = Package("corrupt");
  // Same record, but the archive bytes are overwritten, so extraction fails instead of finding no
  // file.
  WriteFile(corruptArchive.InstallerPath, "PK\x03\x04 not a zip archive");
  std::string targets = "[";
  // Ten thousand targets: a large target list must still parse. This profile's level 7 is the one
  // value expected in monitor's file.
  for (int i = 0; i < 10000; ++i) targets += std::string(i ? "," : "") + R"({"partnerID": "P", "clientID": "C)" + std::to_string(i) + R"("})";
  targets += "]";
  const auto profile = [](const std::string& id, const std::string& fields) {
    return R"({"id": ")" + id + R"(", "modifiedTime": "2026-12-01T08:00:00Z")" + fields + "}";
  };
  const auto deltas = [](const std::string& list) { return R"(, "configurations": [)" + list + "]"; };

  struct Case {
    std::string id;       // the row's profile identifier
    std::string details;  // the row's profile text
    std::string status;   // what its row ends with: status, error code and sub code
    std::string message;  // a part of the row's stack trace
  } cases[] = {
      {"empty", "", "FAILURE|Err_Kestrane_Internal|Err_Kestrane_Operational", "ErrUnmarshling, reason : "},
      {"not-json", "{not json", "FAILURE|", "ErrUnmarshling, reason : "},
      {"long-id", profile(std::string(40, 'a'), ""), "FAILURE|",
       "ErrUnmarshling, reason : invalid JSON UUID \"" + std::string(40, 'a') + "\""},
      {"bad-time", R"({"id": "a1000000-0000-0000-0000-000000000001", "modifiedTime": "yesterday"})", "FAILURE|",
       "ErrUnmarshling, reason : "},
      {"targets-object", profile("a2000000-0000-0000-0000-000000000002", R"(, "targets": {"partnerID": "P"})"),
       "FAILURE|", "ErrUnmarshling, reason : "},
      {"a3000000-0000-0000-0000-000000000003",
       profile("a3000000-0000-0000-0000-000000000003",
               ", \"targets\": " + targets + deltas(Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(7)))),
       "SUCCESS|||", ""},
      {"a4000000-0000-0000-0000-000000000004",
       profile("a4000000-0000-0000-0000-000000000004", deltas(Delta("monitor", "/plugin/monitor/cfg.json", "{}"))),
       "FAILURE|", "a patch is a list of operations, not a JSON object"},
      {"a5000000-0000-0000-0000-000000000005",
       profile("a5000000-0000-0000-0000-000000000005", deltas(Delta("ghost", "ghost/cfg.json", addX))), "FAILURE|",
       "ghost/cfg.json: no such file or directory"},
      {"a6000000-0000-0000-0000-000000000006",
       profile("a6000000-0000-0000-0000-000000000006", deltas(Delta("ghost", "../../etc/passwd", addX))), "FAILURE|",
       "../../etc/passwd leads outside " + root_},
      {"a7000000-0000-0000-0000-000000000007",
       profile("a7000000-0000-0000-0000-000000000007", deltas(Delta("ghost", "../secret.json", addX))), "FAILURE|",
       "../secret.json leads outside " + root_},
      {"a8000000-0000-0000-0000-000000000008",
       profile("a8000000-0000-0000-0000-000000000008", deltas(Delta("unshipped", "/plugin/monitor/cfg.json", addX))),
       "FAILURE|", "KSFailedToUnzipError : failed to unzip " + missingArchive.InstallerPath},
      {"a9000000-0000-0000-0000-000000000009",
       profile("a9000000-0000-0000-0000-000000000009", deltas(Delta("corrupt", "/plugin/monitor/cfg.json", addX))),
       "FAILURE|", "KSFailedToUnzipError : failed to unzip " + corruptArchive.InstallerPath},
      // Cut at the NUL the name would be another file; the package is not even extracted.
      {"aa000000-0000-0000-0000-00000000000a",
       profile("aa000000-0000-0000-0000-00000000000a", deltas(Delta("nul", R"(victim\u0000/cfg.json)", addX))),
       "FAILURE|Err_Kestrane_Internal|Err_Kestrane_Operational",
       "KSInvalidPathError : Refusing the path \"victim\\x00/cfg.json\", it holds a NUL byte"},
  };
  for (const Case& c : cases) {
    store::ProfileInstallationStatuses row;
    row.ManifestVersion = kVersion;
    row.ProfileID = c.id;
    row.ProfileDetails = c.details;
    ASSERT_NO_ERROR(agent_->Insert(row));
  }

  // The package "nul" is listed, so only the path check can keep it from being extracted.
  EXPECT_NO_ERROR(Run({Package("monitor"), Package("nul"), missingArchive, corruptArchive}));
  for (const Case& c : cases) {
    const std::string status = StatusOf(c.id);
    EXPECT_TRUE(status.starts_with(c.status)) << c.id << ": " << status;
    EXPECT_NE(status.find(c.message), std::string::npos) << c.id << ": " << status;
  }
  // Only the large-target profile patches monitor's file successfully. Every other delta names
  // another file or fails.
  EXPECT_NE(ReadFile(root_ + "/plugin/monitor/cfg.json").find("\"level\": 7"), std::string::npos);
  EXPECT_EQ(ReadFile(tmp_.File("secret.json")), R"({"secret": 1})");
  EXPECT_FALSE(std::filesystem::exists(passwd));
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("nul"))) << "nothing was extracted for the path with a NUL";
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("corrupt"))) << "a failed extraction leaves nothing behind";
}

// Files of one name in two folders of one package are two files, each patched by its own delta.
TEST_F(ProfileInstallerTest, FilesOfOneNameInTwoFoldersAreTwoFiles) {
  const char* id = "12121212-1212-1212-1212-121212121212";
  WriteFile(root_ + "/plugin/agent/a/settings.json", R"({"level": 1})");
  WriteFile(root_ + "/plugin/agent/b/settings.json", R"({"level": 1})");
  AddProfile(id, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("agent", "plugin/agent/a/settings.json", SetLevel(2)) + "," +
                 Delta("agent", "/plugin/agent/b/settings.json", SetLevel(3)) + "]");
  // No packages are given, so the "agent" deltas are read from and written to the installed tree.
  // The leading slash on the second path does not change which file it names.
  EXPECT_NO_ERROR(Run({}));
  EXPECT_EQ(ReadFile(root_ + "/plugin/agent/a/settings.json"), "{\n    \"level\": 2\n}");
  EXPECT_EQ(ReadFile(root_ + "/plugin/agent/b/settings.json"), "{\n    \"level\": 3\n}");
  EXPECT_EQ(StatusOf(id), "SUCCESS|||");
}

// The guard that keeps profiles inside the agent tree looks at the file a path reaches: a link
// inside the tree that leads out of it is refused, one that stays inside is followed.
TEST_F(ProfileInstallerTest, LinksAreFollowedOnlyWhileTheyStayInsideTheTree) {
  namespace fs = std::filesystem;
  const char* outward = "13131313-1313-1313-1313-131313131313";
  const char* inward = "14141414-1414-1414-1414-141414141414";
  WriteFile(tmp_.File("secret.json"), R"({"secret": 1})");
  WriteFile(tmp_.File("outside/cfg.json"), R"({"secret": 2})");
  WriteFile(root_ + "/plugin/real/cfg.json", R"({"level": 1})");
  fs::create_directories(root_ + "/plugin/evil");
  // Three links inside the tree lead out: one to a file, one to a directory, and below the monitor
  // link to a file. The relative alias.json link stays inside at plugin/real/cfg.json.
  fs::create_symlink(tmp_.File("secret.json"), root_ + "/plugin/evil/cfg.json");
  fs::create_symlink(tmp_.File("outside"), root_ + "/plugin/linked");
  fs::create_symlink("real/cfg.json", root_ + "/plugin/alias.json");
  // The archive of a package of the version ships a file that is a link where it is installed.
  fs::create_directories(root_ + "/plugin/monitor");
  fs::create_symlink(tmp_.File("secret.json"), root_ + "/plugin/monitor/cfg.json");
  AddProfile(outward, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("evil", "plugin/evil/cfg.json", SetLevel(2)) + "," +
                 Delta("linked", "plugin/linked/cfg.json", SetLevel(2)) + "," +
                 Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(2)) + "]");
  AddProfile(inward, "[]", "2026-12-01T09:00:00Z", "[" + Delta("real", "plugin/alias.json", SetLevel(3)) + "]");

  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_EQ(ReadFile(tmp_.File("secret.json")), R"({"secret": 1})");
  EXPECT_EQ(ReadFile(tmp_.File("outside/cfg.json")), R"({"secret": 2})");
  EXPECT_TRUE(StatusOf(outward).starts_with("FAILURE|")) << StatusOf(outward);
  for (const char* file : {"plugin/evil/cfg.json", "plugin/linked/cfg.json", "/plugin/monitor/cfg.json"})
    EXPECT_NE(log_.Text().find(std::string(file) + " leads outside " + root_), std::string::npos) << file;
  EXPECT_EQ(ReadFile(root_ + "/plugin/real/cfg.json"), "{\n    \"level\": 3\n}");
  // The patch went to the link's target. The link itself was not replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(root_ + "/plugin/alias.json"));
  EXPECT_EQ(StatusOf(inward), "SUCCESS|||");
}

// A path that the file system cannot look at (a link to itself, a name too long) fails its delta
// alone: the pass goes on, and every profile gets its status.
TEST_F(ProfileInstallerTest, AFileSystemErrorFailsOnlyItsDelta) {
  namespace fs = std::filesystem;
  const char* bad = "15151515-1515-1515-1515-151515151515";
  const char* good = "16161616-1616-1616-1616-161616161616";
  store::PackageInstallationStatus loop = Package("loop");
  // A relative link named "loop" pointing at itself, in the place where the loop package's archive
  // would be extracted.
  fs::create_symlink("loop", tmp_.File("loop"));  // where its archive would be extracted
  store::PackageInstallationStatus longName = Package("long");
  // An archive name of 300 characters, longer than a file name may be on common file systems.
  longName.InstallerPath = tmp_.File(std::string(300, 'n') + ".zip");
  WriteFile(root_ + "/plugin/x/cfg.json", R"({"level": 1})");
  AddProfile(bad, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("loop", "/plugin/monitor/cfg.json", SetLevel(2)) + "," +
                 Delta("long", "/plugin/monitor/cfg.json", SetLevel(2)) + "," +
                 Delta("x", "plugin/" + std::string(300, 'x') + "/cfg.json", SetLevel(2)) + "," +
                 Delta("x", "plugin/x/cfg.json", SetLevel(2)) + "]");
  AddProfile(good, "[]", "2026-12-01T09:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(3)) + "]");

  EXPECT_NO_ERROR(Run({Package("monitor"), loop, longName}));
  const std::string failed = StatusOf(bad);
  EXPECT_TRUE(failed.starts_with("FAILURE|")) << failed;
  EXPECT_NE(log_.Text().find("too many levels of symbolic links"), std::string::npos);
  EXPECT_NE(log_.Text().find("file name too long"), std::string::npos);
  // No KSProcessProfileError may be logged, so none of these file system errors ended the pass.
  EXPECT_EQ(log_.Text().find("KSProcessProfileError"), std::string::npos) << log_.Text();
  EXPECT_EQ(ReadFile(root_ + "/plugin/x/cfg.json"), "{\n    \"level\": 2\n}") << "the profile's other delta";
  EXPECT_NE(ReadFile(root_ + "/plugin/monitor/cfg.json").find("\"level\": 3"), std::string::npos);
  EXPECT_EQ(StatusOf(good), "SUCCESS|||");
}

TEST_F(ProfileInstallerTest, ADeltaOfAnAgentCoreFileIsTheAgentCoresAndRaisesTheRunFlag) {
  const char* id = "cccccccc-cccc-cccc-cccc-cccccccccccc";
  WriteFile(root_ + "/config/platform_agent_core_cfg.json", R"({"EndpointID": "e"})");
  // The delta names a package of the version, whose archive holds no such file: the agent
  // core's installed file is the one patched.
  AddProfile(id, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("monitor", "/config/platform_agent_core_cfg.json", R"([{"op": "add", "path": "/SelfID", "value": "s"}])") +
                 "]");
  // Reads in_progress from the one status row. Going from 1 to 2 is how this test sees the agent
  // core being told.
  const auto runFlag = [&] { return agent_->Scalar("SELECT in_progress FROM kestrane_statuses"); };
  ASSERT_EQ(runFlag(), "1");

  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_EQ(StatusOf(id), "SUCCESS|||");
  EXPECT_EQ(ReadFile(root_ + "/config/platform_agent_core_cfg.json"),
            "{\n    \"EndpointID\": \"e\",\n    \"SelfID\": \"s\"\n}");
  EXPECT_EQ(runFlag(), "2") << "the agent core is told that its files are being changed";
}

TEST_F(ProfileInstallerTest, AReinstallRowSkipsDeltasOfPackagesOutsideTheVersionAndEmptyPatches) {
  const char* id = "dddddddd-dddd-dddd-dddd-dddddddddddd";
  AddProfile(id, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(6)) + "," +
                 Delta("ghost", "ghost/cfg.json", SetLevel(6)) + R"(, {"packageName": "monitor", "fileName": "other.json"}])",
             "reinstall");
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_EQ(StatusOf(id), "SUCCESS|||");
  EXPECT_NE(ReadFile(root_ + "/plugin/monitor/cfg.json").find("\"level\": 6"), std::string::npos);
  // Skipped deltas create nothing in the tree.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/ghost"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/other.json"));
}

// The agent core holds a write lock on the status database while the rows are updated.
TEST_F(ProfileInstallerTest, ALockedDatabaseIsWaitedForAndNeverFailsTheFiles) {
  const char* a = "eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee";
  const char* b = "ffffffff-ffff-ffff-ffff-ffffffffffff";
  AddProfile(a, "[]", "2026-12-01T08:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(2)) + "]");
  AddProfile(b, "[]", "2026-12-01T09:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(3)) + "]");
  // A second connection standing in for the agent core. BEGIN IMMEDIATE takes the database's write
  // lock and keeps it until COMMIT.
  Result<testing::AgentCoreDB> core = testing::AgentCoreDB::Open(dbPath_);
  ASSERT_TRUE(core.ok()) << core.error().Text();
  ASSERT_NO_ERROR(core->Exec("BEGIN IMMEDIATE"));

  // Held throughout: the statuses cannot be written, which is logged, and the file is written.
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_NE(ReadFile(root_ + "/plugin/monitor/cfg.json").find("\"level\": 3"), std::string::npos);
  // The rows stay as they were, since no status could be written, while the file change above
  // still happened.
  for (const char* id : {a, b}) EXPECT_EQ(StatusOf(id), "|||") << id;
  EXPECT_NE(log_.Text().find("KSReadRecordsError unable to write the profile statuses: database is locked"),
            std::string::npos)
      << log_.Text();

  // Released while the first update waits to try again: both rows are written.
  testing::SleepRecorder waits([&](clock::Duration wait) {
    // Commits when the installer asks to wait seven seconds, releasing the lock before its retry.
    if (wait == std::chrono::seconds(7)) core->Exec("COMMIT").Ignore();
  });
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  for (const char* id : {a, b}) EXPECT_EQ(StatusOf(id), "SUCCESS|||") << id;
  // Exactly one seven-second wait was recorded, so the first retry after the release wrote both
  // rows.
  EXPECT_EQ(std::count(waits.Waits().begin(), waits.Waits().end(), 7), 1) << "one retry";
}

TEST_F(ProfileInstallerTest, AnUninstallRowPutsTheShippedFileBackAndToleratesAMissingOne) {
  const char* id = "99999999-9999-9999-9999-999999999999";
  // The installed file holds level 9. The uninstall row must replace it with the archive's text,
  // not patch it.
  WriteFile(root_ + "/plugin/monitor/cfg.json", R"({"level": 9})");
  AddProfile(id, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(4)) + "," +
                 Delta("gone", "gone/cfg.json", SetLevel(4)) + "]",
             "uninstall");
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_EQ(ReadFile(root_ + "/plugin/monitor/cfg.json"), kShippedConfig) << "written back as shipped, unpatched";
  EXPECT_EQ(StatusOf(id), "SUCCESS|||");
}

TEST_F(ProfileInstallerTest, AFailedWriteFailsEveryProfileOfThatFile) {
  const char* a = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
  const char* b = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
  AddProfile(a, "[]", "2026-12-01T08:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(2)) + "]");
  AddProfile(b, "[]", "2026-12-01T09:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(3)) + "]");
  FullDisk full(local_);
  fileSystem_ = &full;
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  for (const char* id : {a, b}) {
    // Both profiles share the one write of monitor's file, so its failure is recorded on each of
    // them.
    EXPECT_TRUE(StatusOf(id).starts_with("FAILURE|Err_Kestrane_FileSystem|Err_Kestrane_Diskfull|error while writing "
                                         "modified JSON to file: " + root_ + "/plugin/monitor/cfg.json"))
        << StatusOf(id);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("monitor"))) << "the extraction is removed after a failed write too";
}

TEST_F(ProfileInstallerTest, NoRowsTouchNothingAndUnreadableRowsAreReturned) {
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  // With no rows, neither a plugin folder nor an extraction is created.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/plugin"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("monitor")));

  // With the table dropped, reading the rows fails. The error is returned instead of being
  // recorded per profile.
  ASSERT_NO_ERROR(agent_->Exec("DROP TABLE profile_installation_statuses"));
  EXPECT_TRUE(Run({}).Text().starts_with("KSReadRecordsError : Could not get packages to install. Err: "));
  EXPECT_NE(log_.Text().find("unable to fetch profiles for the manifest_version : 2.0.0"), std::string::npos);
}

TEST_F(ProfileInstallerTest, AFailureIsNeverOverwrittenByASuccess) {
  ProfileInstaller installer(kVersion, RunAt(root_), {}, local_);
  // Success never replaces a failure: x keeps "first" through the later SUCCESS. A later failure
  // replaces an earlier one, so y ends with "later", and z, seen only once, is SUCCESS.
  installer.setProfileStatus("SUCCESS", nullptr, {"x"});
  installer.setProfileStatus("FAILURE", NewError("first"), {"x", "y"});
  installer.setProfileStatus("SUCCESS", nullptr, {"z", "x", "y"});
  installer.setProfileStatus("FAILURE", NewError("later"), {"y"});
  EXPECT_EQ(installer.Statuses().at("x").ErrorMessage.Text(), "first");
  EXPECT_EQ(installer.Statuses().at("y").ErrorMessage.Text(), "later");
  EXPECT_EQ(installer.Statuses().at("z").Status, "SUCCESS");
}

}  // namespace
}  // namespace kestrane::profiles
