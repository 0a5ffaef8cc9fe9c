// The profile pass against a real status database (profile rows written as the agent core
// writes them), real package archives and real configuration files in a temporary agent tree.
#include "profiles/installer.h"

#include <gtest/gtest.h>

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

using testing::ReadText;
using testing::WriteText;

constexpr const char* kVersion = "2.0.0";
constexpr const char* kShippedConfig = R"({"plugins": [{"name": "cpu", "on": true}], "level": 1})";

class ProfileInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::ResetCoreFileMarkedForTest();
    Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Create(dbPath_);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    agent_.emplace(std::move(db).value());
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
    EXPECT_TRUE(testing::ZipBuilder().File("manifest.json", "{}").File("monitor/cfg.json", config).Write(record.InstallerPath));
    return record;
  }

  // A profile row as the agent core writes it; `deltas` is the "configurations" list.
  void AddProfile(const std::string& id, const std::string& targets, const std::string& modified,
                  const std::string& deltas, const std::string& operation = "install") {
    store::ProfileInstallationStatuses row;
    row.ManifestVersion = kVersion;
    row.ProfileID = id;
    row.ProfileDetails = R"({"id": ")" + id + R"(", "targets": )" + targets + R"(, "modifiedTime": ")" + modified +
                         R"(", "configurations": )" + deltas + "}";
    row.Operation = operation;
    ASSERT_NO_ERROR(agent_->Insert(row));
  }

  static std::string Delta(const std::string& package, const std::string& file, const std::string& patch) {
    return R"({"packageName": ")" + package + R"(", "fileName": ")" + file + R"(", "patch": )" + patch + "}";
  }

  // status|error_code|sub_error_code|stack_trace of a profile's row.
  std::string StatusOf(const std::string& id) {
    return agent_->Scalar("SELECT status || '|' || ifnull(error_code, '') || '|' || ifnull(sub_error_code, '') || '|' || "
                          "ifnull(stack_trace, '') FROM profile_installation_statuses WHERE profile_id = '" + id + "'");
  }

  Error Run(const std::vector<store::PackageInstallationStatus>& packages) {
    ProfileInstaller installer(kVersion, root_, packages);
    return installer.ProcessProfile("tx");
  }

  testing::ScopedTempDir tmp_;
  const std::string root_ = tmp_.File("Ovandrelith");
  const std::string dbPath_ = tmp_.File("agent_packages_status.db");
  std::optional<testing::AgentCoreDB> agent_;
  testing::LogCapture log_;
  testing::SleepRecorder sleeps_;
  ScopedOverride<decltype(store::NewStatusDBService)> database_{
      store::NewStatusDBService, [this]() -> std::unique_ptr<store::Service> {
        return std::make_unique<store::SqliteService>(std::make_shared<const store::Config>(store::Config{dbPath_}),
                                                std::chrono::milliseconds(100));
      }};
};

constexpr const char* kEndpointTarget =
    R"([{"partnerID": "P", "clientID": "C", "siteID": "S", "endpointID": "0f8fad5b-d9cb-469f-a165-70867728950e"}])";
constexpr const char* kSiteTarget = R"([{"partnerID": "P", "clientID": "C", "siteID": "S"}])";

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
  int writes = 0;
  ScopedOverride counting(WriteConfigFile, [&](const std::string& path, std::string_view bytes) {
    ++writes;
    return writeConfigFileImpl(path, bytes);
  });

  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(ReadText(root_ + "/plugin/monitor/cfg.json"),
            "{\n    \"level\": 3,\n    \"plugins\": [\n        {\n            \"name\": \"cpu\",\n"
            "            \"on\": false\n        }\n    ]\n}");
  for (const char* id : {id1, id2, id3}) EXPECT_EQ(StatusOf(id), "SUCCESS|||") << id;
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("monitor"))) << "the extraction is removed";
}

TEST_F(ProfileInstallerTest, AFailingDeltaFailsItsProfileAndTheOthersGoOn) {
  const char* bad = "44444444-4444-4444-4444-444444444444";
  const char* good = "55555555-5555-5555-5555-555555555555";
  WriteText(root_ + "/other/cfg.json", R"({"a": 1})");
  AddProfile(bad, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("monitor", "/plugin/monitor/cfg.json", R"([{"op": "remove", "path": "/nothing/here"}])") + "," +
                 Delta("other", "other/cfg.json", R"([{"op": "add", "path": "/b", "value": 2}])") + "]");
  AddProfile(good, "[]", "2026-12-01T09:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(5)) + "]");

  EXPECT_NO_ERROR(Run({Package("monitor")}));
  // The bad profile's second delta still applied; the shared file has the good profile's change.
  EXPECT_EQ(ReadText(root_ + "/other/cfg.json"), "{\n    \"a\": 1,\n    \"b\": 2\n}");
  EXPECT_NE(ReadText(root_ + "/plugin/monitor/cfg.json").find("\"level\": 5"), std::string::npos);
  EXPECT_EQ(StatusOf(good), "SUCCESS|||");
  const std::string failed = StatusOf(bad);
  EXPECT_TRUE(failed.starts_with("FAILURE|Err_Kestrane_")) << failed;
  EXPECT_NE(failed.find("|fail to patch profile profileId: " + std::string(bad) +
                        ", err: patchConfig: applying patch [{\"op\": \"remove\", \"path\": \"/nothing/here\"}]  remove "
                        "operation does not apply: doc is missing path: \"/nothing/here\": missing value"),
            std::string::npos)
      << failed;
}

TEST_F(ProfileInstallerTest, BadProfilesAndDeltasGetTheirStatusAndTouchNothingOutsideTheTree) {
  const char* outside = "66666666-6666-6666-6666-666666666666";
  const char* missingPackage = "77777777-7777-7777-7777-777777777777";
  const char* notAList = "88888888-8888-8888-8888-888888888888";
  WriteText(tmp_.File("secret.json"), R"({"secret": 1})");
  AddProfile(outside, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("ghost", "../secret.json", R"([{"op": "add", "path": "/x", "value": 1}])") + "]");
  AddProfile(missingPackage, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("ghost", "ghost/cfg.json", R"([{"op": "add", "path": "/x", "value": 1}])") + "]");
  AddProfile(notAList, "[]", "2026-12-01T08:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", "{}") + "]");
  store::ProfileInstallationStatuses unreadable;
  unreadable.ManifestVersion = kVersion;
  unreadable.ProfileID = "unreadable";
  unreadable.ProfileDetails = "{not json";
  ASSERT_NO_ERROR(agent_->Insert(unreadable));

  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_EQ(ReadText(tmp_.File("secret.json")), R"({"secret": 1})");
  EXPECT_NE(StatusOf(outside).find("../secret.json leads outside " + root_), std::string::npos) << StatusOf(outside);
  EXPECT_NE(StatusOf(missingPackage).find("no such file or directory"), std::string::npos) << StatusOf(missingPackage);
  EXPECT_NE(StatusOf(notAList).find("a patch is a list of operations, not a JSON object"), std::string::npos);
  EXPECT_TRUE(StatusOf("unreadable").starts_with("FAILURE|")) << StatusOf("unreadable");
  EXPECT_NE(StatusOf("unreadable").find("ErrUnmarshling, reason : "), std::string::npos);
}

TEST_F(ProfileInstallerTest, AnUninstallRowPutsTheShippedFileBackAndToleratesAMissingOne) {
  const char* id = "99999999-9999-9999-9999-999999999999";
  WriteText(root_ + "/plugin/monitor/cfg.json", R"({"level": 9})");
  AddProfile(id, "[]", "2026-12-01T08:00:00Z",
             "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(4)) + "," +
                 Delta("gone", "gone/cfg.json", SetLevel(4)) + "]",
             "uninstall");
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_EQ(ReadText(root_ + "/plugin/monitor/cfg.json"), kShippedConfig) << "written back as shipped, unpatched";
  EXPECT_EQ(StatusOf(id), "SUCCESS|||");
}

TEST_F(ProfileInstallerTest, AFailedWriteFailsEveryProfileOfThatFile) {
  const char* a = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
  const char* b = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
  AddProfile(a, "[]", "2026-12-01T08:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(2)) + "]");
  AddProfile(b, "[]", "2026-12-01T09:00:00Z", "[" + Delta("monitor", "/plugin/monitor/cfg.json", SetLevel(3)) + "]");
  ScopedOverride failing(WriteConfigFile, [](const std::string& path, std::string_view) {
    return Errorf("FileSystem | Diskfull | write %s: no space left on device", path);
  });
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  for (const char* id : {a, b}) {
    EXPECT_TRUE(StatusOf(id).starts_with("FAILURE|Err_Kestrane_FileSystem|Err_Kestrane_Diskfull|error while writing "
                                         "modified JSON to file: " + root_ + "/plugin/monitor/cfg.json"))
        << StatusOf(id);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("monitor"))) << "the extraction is removed after a failed write too";
}

TEST_F(ProfileInstallerTest, NoRowsTouchNothingAndUnreadableRowsAreReturned) {
  EXPECT_NO_ERROR(Run({Package("monitor")}));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/plugin"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("monitor")));

  ScopedOverride broken(GetProfileRecords, [](std::string_view, std::string_view) -> Result<ProfilesByID> {
    return Errorf("KSReadRecordsError : Connection to sqlite failed. disk I/O error");
  });
  EXPECT_EQ(Run({}).Text(), "KSReadRecordsError : Connection to sqlite failed. disk I/O error");
  EXPECT_NE(log_.Text().find("unable to fetch profiles for the manifest_version : 2.0.0"), std::string::npos);
}

TEST_F(ProfileInstallerTest, AFailureIsNeverOverwrittenByASuccess) {
  ProfileInstaller installer(kVersion, root_, {});
  installer.setProfileStatus("SUCCESS", "", {"x"});
  installer.setProfileStatus("FAILURE", "first", {"x", "y"});
  installer.setProfileStatus("SUCCESS", "", {"z", "x", "y"});
  installer.setProfileStatus("FAILURE", "later", {"y"});
  EXPECT_EQ(installer.Statuses().at("x").ErrorMessage, "first");
  EXPECT_EQ(installer.Statuses().at("y").ErrorMessage, "later");
  EXPECT_EQ(installer.Statuses().at("z").Status, "SUCCESS");
}

}  // namespace
}  // namespace kestrane::profiles
